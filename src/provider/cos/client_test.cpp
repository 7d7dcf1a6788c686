/*
 * Checks the COS signature against fixed vectors, then the client's CORS calls against a loopback
 * server that records what it receives. The signature tests call the free functions directly with
 * a given key time and need no network. The client tests build a Client on the server's base URL,
 * and one of them pins the clock so that the expected Authorization value can be recomputed from
 * the recorded request. The last test covers error answers and a bucket URL that does not parse.
 */
#include "provider/cos/client.h"

#include <gtest/gtest.h>

#include "provider/s3/sigv4.h"
#include "provider/testing.h"

namespace moku::cos {
namespace {

using namespace std::chrono;
using provider::testing::Answer;
using provider::testing::LoopbackServer;
using provider::testing::SeenRequest;

constexpr std::string_view kSecretId = "AKYIRah5evwswVqWfp9EegxTZOmAqdwp6J4c";
constexpr std::string_view kSecretKey = "BQVER16l1b9kFNSQOitCOgVbedMXGSyi";

// Tencent's "Request Signature" examples, byte for byte.
TEST(CosSignature, PublishedExamples) {
  // Besides the inputs, a case holds each intermediate result, so a mismatch shows which stage
  // broke: formatting, key derivation or the final signature.
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    Pairs query;
    Pairs headers;
    std::string key_time;
    std::string sign_key;
    std::string header_list;
    std::string param_list;
    std::string http_string_sha1;
    std::string signature;
  };
  const std::string host = "examplebucket-1250000000.cos.ap-beijing.myqcloud.com";
  // Both windows span 7200 seconds rather than the client's 3600, which works because the signing
  // functions take the key time as given. The first case has no query, so its parameter list is
  // empty; the second lists its parameters out of order to exercise the sort.
  const Case cases[] = {
      {"PUT",
       "PUT",
       "/exampleobject(\xE8\x85\xBE\xE8\xAE\xAF\xE4\xBA\x91)",
       {},
       {{"Date", "Thu, 16 May 2019 06:45:51 GMT"},
        {"Host", host},
        {"Content-Type", "text/plain"},
        {"Content-Length", "13"},
        {"Content-MD5", "mQ/fVh815F3k6TAUm8m0eg=="},
        {"x-cos-acl", "private"},
        {"x-cos-grant-read", "uin=\"100000000011\""}},
       "1557989151;1557996351",
       "eb2519b498b02ac213cb1f3d1a3d27a3b3c9bc5f",
       "content-length;content-md5;content-type;date;host;x-cos-acl;x-cos-grant-read",
       "",
       "8b2751e77f43a0995d6e9eb9477f4b685cca4172",
       "3b8851a11a569213c17ba8fa7dcf2abec6935172"},
      {"GET",
       "GET",
       "/exampleobject(\xE8\x85\xBE\xE8\xAE\xAF\xE4\xBA\x91)",
       {{"response-content-type", "application/octet-stream"},
        {"response-cache-control", "max-age=600"}},
       {{"Date", "Thu, 16 May 2019 06:55:53 GMT"}, {"Host", host}},
       "1557989753;1557996953",
       "937914bf490e9e8c189836aad2052e4feeb35eaf",
       "date;host",
       "response-cache-control;response-content-type",
       "54ecfe22f59d3514fdc764b87a32d8133ea611e6",
       "01681b8c9d798a678e43b685a9f1bba0f6c0e012"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message message{.method = c.method, .path = c.path, .query = &c.query, .headers = &c.headers};
    Formatted formatted = FormatRequest(message);
    EXPECT_EQ(formatted.header_list, c.header_list);
    EXPECT_EQ(formatted.url_param_list, c.param_list);
    // Compared by digest, since that is the form in which the HTTP string enters the string to
    // sign.
    EXPECT_EQ(vendor::Sha1Hex(formatted.http_string), c.http_string_sha1);
    EXPECT_EQ(SignKey(kSecretKey, c.key_time), c.sign_key);
    EXPECT_EQ(
        Authorization(kSecretId, kSecretKey, c.key_time, message),
        fmt::format("q-sign-algorithm=sha1&q-ak={}&q-sign-time={}&q-key-time={}"
                    "&q-header-list={}&q-url-param-list={}&q-signature={}",
                    kSecretId, c.key_time, c.key_time, c.header_list, c.param_list, c.signature));
  }
}

// Shows which parts are escaped: the path keeps its space and slash, while in the query value "a
// b/c" they become %20 and %2F. The header value covers the marks '()!*, which some URI encoders
// leave alone but which must be escaped here.
TEST(CosSignature, HttpStringEncodesKeysAndValues) {
  Pairs query{{"cors", ""}, {"Prefix", "a b/c"}};
  Pairs headers{{"X-Cos-Meta-Name", "it's (1)!*"}};
  Formatted formatted =
      FormatRequest({.method = "PUT", .path = "/dir/a b", .query = &query, .headers = &headers});
  EXPECT_EQ(formatted.http_string,
            "put\n/dir/a b\ncors=&prefix=a%20b%2Fc\nx-cos-meta-name=it%27s%20%281%29%21%2A\n");
  EXPECT_EQ(formatted.url_param_list, "cors;prefix");
}

TEST(CosClient, BucketCorsCallsAreSignedAndShaped) {
  const std::string stored =
      "<CORSConfiguration><CORSRule><ID>keep</ID><AllowedOrigin>https://a.example</AllowedOrigin>"
      "<AllowedMethod>HEAD</AllowedMethod><AllowedHeader>x-cos-meta-a</AllowedHeader>"
      "<MaxAgeSeconds>60</MaxAgeSeconds><ExposeHeader>ETag</ExposeHeader></CORSRule>"
      "<CORSRule><AllowedOrigin>*</AllowedOrigin><AllowedMethod>GET</AllowedMethod></CORSRule>"
      "</CORSConfiguration>";
  // The handler answers by method alone; the test inspects the request details afterwards through
  // Seen().
  LoopbackServer server([&](const SeenRequest& request) {
    return request.method == "GET" ? Answer{200, "Content-Type: application/xml\r\n", stored}
                                   : Answer{200, "", ""};
  });
  // This instant is 1557989151 in Unix seconds, the start of the key time expected below.
  const auto now = sys_days{2019y / May / 16} + 6h + 45min + 51s;
  auto client = Client::Make(server.Base(), std::string(kSecretId), std::string(kSecretKey), {},
                             [now] { return now; });
  ASSERT_TRUE(client.has_value()) << client.error().Message();

  auto rules = client->GetBucketCors();
  ASSERT_TRUE(rules.has_value()) << rules.error().Text();
  // The second rule sets only method and origin, so the comparison also checks that elements
  // missing from the XML leave the fields at their defaults.
  const std::vector<CorsRule> expected = {
      {.id = "keep",
       .allowed_headers = {"x-cos-meta-a"},
       .allowed_methods = {"HEAD"},
       .allowed_origins = {"https://a.example"},
       .expose_headers = {"ETag"},
       .max_age_seconds = 60},
      {.allowed_methods = {"GET"}, .allowed_origins = {"*"}},
  };
  EXPECT_EQ(*rules, expected);
  // Writes back the rules just read, so one set of data covers both parsing and building.
  ASSERT_TRUE(client->PutBucketCors(*rules).has_value());

  auto seen = server.Seen();
  ASSERT_EQ(seen.size(), 2u);
  // The end is the start plus the client's lifetime of 3600 seconds: 1557989151 + 3600 =
  // 1557992751.
  const std::string key_time = "1557989151;1557992751";
  for (const SeenRequest& request : seen) {
    SCOPED_TRACE(request.method);
    // An empty value is sent as a bare "cors" without "=", although the signed text has "cors=".
    EXPECT_EQ(request.target, "/?cors");
    EXPECT_EQ(request.headers.Get("Host"), server.HostPort());
    // Starts with what a GET signs; a PUT adds its two content headers. Order is irrelevant
    // because signing sorts them. A header signed by the client but absent here would change the
    // header list and fail the comparison.
    Pairs signed_headers{{"Host", server.HostPort()}};
    if (request.method == "PUT") {
      EXPECT_EQ(request.body, s3::BuildCorsConfiguration(expected, CorsStyle()));
      EXPECT_EQ(request.headers.Get("Content-Type"), "application/xml");
      EXPECT_EQ(request.headers.Get("Content-MD5"), s3::Base64Md5(request.body));
      signed_headers.emplace_back("Content-Type", "application/xml");
      signed_headers.emplace_back("Content-MD5", s3::Base64Md5(request.body));
    }
    Pairs query{{"cors", ""}};
    EXPECT_EQ(
        request.headers.Get("Authorization"),
        Authorization(
            kSecretId, kSecretKey, key_time,
            {.method = request.method, .path = "/", .query = &query, .headers = &signed_headers}));
  }
  // The check in the loop uses the same builder as the client, so it would miss a mistake in the
  // builder itself. This literal fixes the element order, with origin before method, and shows
  // that unset fields of the second rule produce no elements. Index 1 is the PUT, as the calls ran
  // one after the other.
  EXPECT_EQ(seen[1].body,
            "<CORSConfiguration><CORSRule><ID>keep</ID><AllowedOrigin>https://a.example"
            "</AllowedOrigin><AllowedMethod>HEAD</AllowedMethod><AllowedHeader>x-cos-meta-a"
            "</AllowedHeader><MaxAgeSeconds>60</MaxAgeSeconds><ExposeHeader>ETag</ExposeHeader>"
            "</CORSRule><CORSRule><AllowedOrigin>*</AllowedOrigin><AllowedMethod>GET"
            "</AllowedMethod></CORSRule></CORSConfiguration>");
}

TEST(CosClient, FailuresCarryTheServicesCode) {
  LoopbackServer server([](const SeenRequest& request) {
    // The request id is only in the response header here, and only in the XML body of the 403
    // below, so both places it can come from are tested.
    if (request.method == "GET") {
      return Answer{404, "x-cos-request-id: req-1\r\n",
                    "<Error><Code>NoSuchCORSConfiguration</Code><Message>The CORS configuration "
                    "does not exist</Message></Error>"};
    }
    return Answer{403, "",
                  "<Error><Code>AccessDenied</Code><Message>Access Denied."
                  "</Message><RequestId>req-2</RequestId></Error>"};
  });
  auto client = Client::Make(server.Base(), "id", "key");
  ASSERT_TRUE(client.has_value());
  auto read = client->GetBucketCors();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Text(),
            "NoSuchCORSConfiguration: The CORS configuration does not exist (status 404)");
  EXPECT_EQ(read.error().request_id, "req-1");
  // An empty rule list is still sent, so the server's refusal is what comes back.
  auto write = client->PutBucketCors({});
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().Text(), "AccessDenied: Access Denied. (status 403)");
  EXPECT_EQ(write.error().request_id, "req-2");

  // The space makes the host invalid, so Make fails while parsing and no client exists to send
  // anything.
  auto bad = Client::Make("https://bucket.cos host", "id", "key");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            R"(parse "https://bucket.cos host": invalid character " " in host name)");
}

}  // namespace
}  // namespace moku::cos
