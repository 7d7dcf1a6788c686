#include "provider/s3/sigv4.h"
#include "util/url.h"

#include <thread>

#include <gtest/gtest.h>

namespace moku::s3 {
namespace {

using std::chrono::sys_days;
using namespace std::chrono;

// The credentials of AWS's S3 documentation examples and of its SigV4 test suite.
const Credentials kDocs{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
const Credentials kSuite{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
const system_clock::time_point kDocsTime = sys_days{2013y / May / 24};
const system_clock::time_point kSuiteTime = sys_days{2015y / August / 30} + 12h + 36min;

std::string AuthorizationOf(const Pairs& added) {
  for (const auto& [name, value] : added) {
    if (name == "Authorization") return value;
  }
  return "";
}

TEST(SigV4, PublishedPresignVector) {
  // "Authenticating Requests: Using Query Parameters" in the S3 API reference.
  Scope scope{&kDocs, "us-east-1", "s3", kDocsTime};
  Message message{.method = "GET", .host = "examplebucket.s3.amazonaws.com", .path = "/test.txt"};
  EXPECT_EQ(PresignQuery(scope, message, seconds(86400)),
            "X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(SigV4, CanonicalRequestAndStringToSignOfTheGetObjectExample) {
  // The header-signed GET of the S3 documentation's signature examples.
  Pairs headers{{"Range", "bytes=0-9"},
                {"x-amz-content-sha256", std::string(kEmptyPayloadHash)},
                {"x-amz-date", "20130524T000000Z"}};
  Message message{.method = "GET",
                  .host = "examplebucket.s3.amazonaws.com",
                  .path = "/test.txt",
                  .headers = &headers};
  std::string canonical = CanonicalRequest(message, kEmptyPayloadHash);
  EXPECT_EQ(canonical,
            "GET\n/test.txt\n\n"
            "host:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "x-amz-date:20130524T000000Z\n\n"
            "host;range;x-amz-content-sha256;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Scope scope{&kDocs, "us-east-1", "s3", kDocsTime};
  EXPECT_EQ(StringToSign(scope, canonical),
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
}

TEST(SigV4, HeaderSignedS3Examples) {
  // The S3 documentation's header-signing examples (single-chunk payloads).
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    Pairs query;
    Pairs headers;
    std::string body;
    std::string signed_headers;
    std::string signature;
  };
  const Case cases[] = {
      {"GET object",
       "GET",
       "/test.txt",
       {},
       {{"Range", "bytes=0-9"}},
       "",
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT object",
       "PUT",
       "/test%24file.text",
       {},
       {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
       "Welcome to Amazon S3.",
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET bucket lifecycle",
       "GET",
       "/",
       {{"lifecycle", ""}},
       {},
       "",
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"GET bucket (list objects)",
       "GET",
       "/",
       {{"max-keys", "2"}, {"prefix", "J"}},
       {},
       "",
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  Scope scope{&kDocs, "us-east-1", "s3", kDocsTime};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string payload_hash = HexSha256(c.body);
    Pairs headers = c.headers;
    headers.emplace_back("x-amz-content-sha256", payload_hash);
    Message message{.method = c.method,
                    .host = "examplebucket.s3.amazonaws.com",
                    .path = c.path,
                    .query = &c.query,
                    .headers = &headers};
    Pairs added = SignHeaders(scope, message, payload_hash);
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0], (std::pair<std::string, std::string>("X-Amz-Date", "20130524T000000Z")));
    EXPECT_EQ(AuthorizationOf(added),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
              "aws4_request, SignedHeaders=" +
                  c.signed_headers + ", Signature=" + c.signature);
  }
}

TEST(SigV4, AwsTestSuiteVectors) {
  // AWS's SigV4 test suite: service "service", empty payload, paths as sent
  // and never normalised (the "-unnormalized" cases are S3's rule).
  struct Case {
    std::string name;
    std::string path;
    Pairs query;
    std::string signature;
  };
  const std::string unreserved =
      "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  const Case cases[] = {
      {"get-vanilla", "/", {}, "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case",
       "/",
       {{"Param2", "value2"}, {"Param1", "value1"}},
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-vanilla-query-unreserved",
       "/",
       {{unreserved, unreserved}},
       "9c3e54bfcdf0b19771a7f523ee5669cdf59bc7cc0884027167c21bb143a40197"},
      {"get-vanilla-utf8-query",
       "/",
       {{"\xE1\x88\xB4", "bar"}},
       "2cdec8eed098649ff3a119c94853b13c643bcf08f8b0a1d91e12c9027818dd04"},
      {"get-utf8",
       UriEncode("/\xE1\x88\xB4", true),
       {},
       "8318018e0b0f223aa2bbf98705b62bb787dc9c0e678f255a891fd03141be5d85"},
      {"get-space-unnormalized",
       UriEncode("/example space/", true),
       {},
       "652487583200325589f1fba4c7e578f72c47cb61beeca81406b39ddec1366741"},
      {"get-slashes-unnormalized",
       UriEncode("//example//", true),
       {},
       "87cca117541a147f6df867677d98a7d80dff226d2bfca9e4ffa899665623c7e5"},
  };
  Scope scope{&kSuite, "us-east-1", "service", kSuiteTime};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message message{
        .method = "GET", .host = "example.amazonaws.com", .path = c.path, .query = &c.query};
    Pairs added = SignHeaders(scope, message, kEmptyPayloadHash);
    EXPECT_EQ(added[0].second, "20150830T123600Z");
    EXPECT_EQ(AuthorizationOf(added),
              "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
              "SignedHeaders=host;x-amz-date, Signature=" +
                  c.signature);
  }
}

TEST(SigV4, PresignSignsExtraHeadersAndQuery) {
  // Reference values from botocore's S3 query signer with the same clock.
  struct Case {
    std::string name;
    const Credentials* credentials;
    std::string region;
    std::string method;
    std::string host;
    std::string path;
    Pairs query;
    Pairs headers;
    seconds expires;
    std::string expected;
  };
  const Credentials with_token{kDocs.access_key, kDocs.secret_key, "token/with+chars="};
  const Case cases[] = {
      {"upload signing its type, ACL and size",
       &kDocs,
       "us-east-1",
       "PUT",
       "examplebucket.s3.amazonaws.com",
       UriEncode("/photos/2024/a b.jpg", true),
       {},
       {{"Content-Type", "image/jpeg"}, {"x-amz-acl", "private"}, {"Content-Length", "1048576"}},
       seconds(3600),
       "X-Amz-Algorithm=AWS4-HMAC-SHA256"
       "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
       "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=3600"
       "&X-Amz-SignedHeaders=content-length%3Bcontent-type%3Bhost%3Bx-amz-acl"
       "&X-Amz-Signature=0c11b4369bf1fd0a5d770da34ae99160f0fcfcb9882dc71d7cbd9cef7739cfa6"},
      {"download with a disposition and a session token",
       &with_token,
       "auto",
       "GET",
       "127.0.0.1:9000",
       UriEncode("/moku-test/dir/\xE6\x96\x87\xE4\xBB\xB6 (1).txt", true),
       {{"response-content-disposition",
         "attachment;filename=\"" + util::QueryEscape("a b.txt") + "\""}},
       {},
       seconds(86400),
       "X-Amz-Algorithm=AWS4-HMAC-SHA256"
       "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fauto%2Fs3%2Faws4_request"
       "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400"
       "&X-Amz-Security-Token=token%2Fwith%2Bchars%3D&X-Amz-SignedHeaders=host"
       "&response-content-disposition=attachment%3Bfilename%3D%22a%2Bb.txt%22"
       "&X-Amz-Signature=feda1c0030626338df75cdb09e733c197d6e4c1f27fbc52157d8d9eba6590c13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scope scope{c.credentials, c.region, "s3", kDocsTime};
    Message message{.method = c.method,
                    .host = c.host,
                    .path = c.path,
                    .query = &c.query,
                    .headers = &c.headers};
    EXPECT_EQ(PresignQuery(scope, message, c.expires), c.expected);
  }
}

TEST(SigV4, CanonicalHeadersAreTrimmedFoldedAndJoined) {
  Pairs headers{{"X-Amz-Meta-B", "  two   words  "},
                {"x-amz-meta-a", "1"},
                {"X-AMZ-META-A", "2"},
                {"Host", "ignored.example"}};
  Message message{.method = "PUT", .host = "h:8080", .path = "", .headers = &headers};
  EXPECT_EQ(CanonicalRequest(message, kUnsignedPayload),
            "PUT\n/\n\nhost:h:8080\nx-amz-meta-a:1,2\nx-amz-meta-b:two words\n\n"
            "host;x-amz-meta-a;x-amz-meta-b\nUNSIGNED-PAYLOAD");
}

TEST(SigV4, Encodings) {
  struct Case {
    std::string input;
    std::string path;   // UriEncode keeping "/"
    std::string value;  // UriEncode
    std::string form;   // QueryEscape
  };
  const Case cases[] = {
      {"a b.txt", "a%20b.txt", "a%20b.txt", "a+b.txt"},
      {"dir//./../x", "dir//./../x", "dir%2F%2F.%2F..%2Fx", "dir%2F%2F.%2F..%2Fx"},
      {"-_.~AZaz09", "-_.~AZaz09", "-_.~AZaz09", "-_.~AZaz09"},
      {"it's (1)!*+=&?#%", "it%27s%20%281%29%21%2A%2B%3D%26%3F%23%25",
       "it%27s%20%281%29%21%2A%2B%3D%26%3F%23%25", "it%27s+%281%29%21%2A%2B%3D%26%3F%23%25"},
      {"\xE6\x96\x87/\xC3\xA9", "%E6%96%87/%C3%A9", "%E6%96%87%2F%C3%A9", "%E6%96%87%2F%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(UriEncode(c.input, true), c.path);
    EXPECT_EQ(UriEncode(c.input), c.value);
    EXPECT_EQ(util::QueryEscape(c.input), c.form);
  }
}

TEST(SigV4, DigestsAndDates) {
  EXPECT_EQ(HexSha256(""), kEmptyPayloadHash);
  EXPECT_EQ(HexSha256("Welcome to Amazon S3."),
            "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  EXPECT_EQ(Base64Md5(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_EQ(Base64Md5("<Delete/>"), "ePbrFwvNFIRnzBrIv+T8Ag==");
  EXPECT_EQ(AmzDate(kSuiteTime + 999ms), "20150830T123600Z");
  EXPECT_EQ(AmzDate(sys_days{1999y / December / 31} + 23h + 59min + 59s), "19991231T235959Z");
}

TEST(SigV4, SigningKeyMatchesTheDocumentedDerivationFromEveryThread) {
  // "Examples of how to derive a signing key" in the AWS documentation.
  const std::string expected = "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9";
  auto hex = [](const Key& key) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : key) {
      out += digits[b >> 4];
      out += digits[b & 0xf];
    }
    return out;
  };
  EXPECT_EQ(hex(SigningKey(kSuite.secret_key, "20150830", "us-east-1", "iam")), expected);
  EXPECT_NE(hex(SigningKey(kSuite.secret_key, "20150831", "us-east-1", "iam")), expected);
  EXPECT_NE(hex(SigningKey(kSuite.secret_key, "20150830", "auto", "iam")), expected);

  // Concurrent presigning over many days (so the cache fills and clears)
  // still gives the published signature.
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Message message{
          .method = "GET", .host = "examplebucket.s3.amazonaws.com", .path = "/test.txt"};
      for (int i = 0; i < 200; ++i) {
        Scope other{&kDocs, "us-east-1", "s3", kDocsTime + days(1 + t * 200 + i)};
        PresignQuery(other, message, seconds(60));
        Scope scope{&kDocs, "us-east-1", "s3", kDocsTime};
        if (!PresignQuery(scope, message, seconds(86400))
                 .ends_with("aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404")) {
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace moku::s3
