/*
 * Checks the OSS V4 signature functions against fixed texts, then the choice of region, then the
 * CORS calls over a loopback server. The signature tests pin each stage, from canonical request to
 * Authorization value. The last test relies on them: it calls Authorization again with the fields
 * the server saw, and so checks that the client signs what it really sends. A fixed clock makes
 * the two results comparable.
 */
#include "provider/oss/client.h"

#include <gtest/gtest.h>

#include "provider/s3/sigv4.h"
#include "provider/testing.h"

namespace moku::oss {
namespace {

using namespace std::chrono;
using provider::testing::Answer;
using provider::testing::LoopbackServer;
using provider::testing::SeenRequest;

// The SignerV4 vector of Alibaba's C++ SDK tests, byte for byte.
TEST(OssSignature, PublishedV4Vector) {
  // The parameters are out of order on purpose. Encoded, '+' becomes %2B and '|' becomes %7C, so
  // those names sort before the plain ones; the three with empty values appear without "=".
  Pairs query{{"param1", "value1"}, {"+param1", "value3"}, {"|param1", "value4"},
              {"+param2", ""},      {"|param2", ""},       {"param2", ""}};
  // User-Agent is neither an x-oss-* field nor listed as additional, so it must be missing from
  // the canonical text.
  Pairs headers{{"x-oss-head1", "value"},
                {"Content-Type", "text/plain"},
                {"x-oss-content-sha256", "UNSIGNED-PAYLOAD"},
                {"x-oss-date", "20231216T162057Z"},
                {"User-Agent", "not signed"}};
  Message message{.method = "PUT",
                  .bucket = "bucket",
                  .key = "1234+-/123/1.txt",
                  .query = &query,
                  .headers = &headers,
                  .additional_headers = nullptr};
  std::string canonical = CanonicalRequest(message, kUnsignedPayload);
  // The key's '+' is encoded but its slashes are kept. After the last field come two empty lines:
  // one closes the field block, the other is the empty additional list.
  EXPECT_EQ(canonical,
            "PUT\n/bucket/1234%2B-/123/1.txt\n"
            "%2Bparam1=value3&%2Bparam2&%7Cparam1=value4&%7Cparam2&param1=value1&param2\n"
            "content-type:text/plain\nx-oss-content-sha256:UNSIGNED-PAYLOAD\n"
            "x-oss-date:20231216T162057Z\nx-oss-head1:value\n\n\nUNSIGNED-PAYLOAD");
  EXPECT_EQ(Signature("sk", "20231216T162057Z", "cn-hangzhou", canonical),
            "e21d18daa82167720f9b1047ae7e7f1ce7cb77a31e8203a7d5f4624fa0284afe");
  // The same message goes in again, so this must end in the signature above, with no
  // AdditionalHeaders part.
  EXPECT_EQ(Authorization("ak", "sk", "20231216T162057Z", "cn-hangzhou", message, kUnsignedPayload),
            "OSS4-HMAC-SHA256 Credential=ak/20231216/cn-hangzhou/oss/aliyun_v4_request,"
            "Signature=e21d18daa82167720f9b1047ae7e7f1ce7cb77a31e8203a7d5f4624fa0284afe");
}

TEST(OssSignature, AdditionalHeadersAreSignedAndNamed) {
  Pairs headers{{"Host", "bucket.oss-cn-hangzhou.aliyuncs.com"},
                {"x-oss-date", "20231216T162057Z"}};
  // Given as "Host" but expected as "host", both in the field line and in the list.
  std::vector<std::string> additional{"Host"};
  Message message{.method = "GET",
                  .bucket = "bucket",
                  .key = {},
                  .query = nullptr,
                  .headers = &headers,
                  .additional_headers = &additional};
  // The null query leaves an empty line after the path, and the empty key leaves "/bucket/".
  EXPECT_EQ(CanonicalRequest(message, kUnsignedPayload),
            "GET\n/bucket/\n\nhost:bucket.oss-cn-hangzhou.aliyuncs.com\n"
            "x-oss-date:20231216T162057Z\n\nhost\nUNSIGNED-PAYLOAD");
  // Only the start is compared: the point is where the AdditionalHeaders part goes, between scope
  // and signature.
  EXPECT_TRUE(
      Authorization("ak", "sk", "20231216T162057Z", "cn-hangzhou", message, kUnsignedPayload)
          .starts_with("OSS4-HMAC-SHA256 Credential=ak/20231216/cn-hangzhou/oss/"
                       "aliyun_v4_request,AdditionalHeaders=host,Signature="));
}

TEST(OssClient, RegionComesFromTheEndpointElseTheConfiguredOne) {
  struct Case {
    std::string endpoint;
    std::string region;
    std::string expected;
  };
  // In the first three cases the endpoint names the region and wins, even over a different
  // configured one. The loopback and acceleration hosts name none, so the configured region is
  // used, less any "oss-" prefix. With "auto" as well, none is left, yet Make still succeeds.
  const Case cases[] = {
      {"oss-cn-hangzhou.aliyuncs.com", "auto", "cn-hangzhou"},
      {"https://oss-cn-beijing-internal.aliyuncs.com", "", "cn-beijing"},
      {"oss-ap-southeast-1.aliyuncs.com", "cn-hangzhou", "ap-southeast-1"},
      {"http://127.0.0.1:9000", "oss-cn-shanghai", "cn-shanghai"},
      {"http://127.0.0.1:9000", "cn-shenzhen", "cn-shenzhen"},
      {"oss-accelerate.aliyuncs.com", "cn-qingdao", "cn-qingdao"},
      {"http://127.0.0.1:9000", "auto", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint + " " + c.region);
    auto client = Client::Make(c.endpoint, "ak", "sk", c.region);
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    EXPECT_EQ(client->region(), c.expected);
  }
  // Send gives up before any request, so nothing has to listen on this port. The message shows the
  // host with its port, as the endpoint stores it.
  auto unsigned_call = Client::Make("http://127.0.0.1:1", "ak", "sk", "auto")->GetBucketCors("b");
  ASSERT_FALSE(unsigned_call.has_value());
  EXPECT_EQ(unsigned_call.error().Text(),
            "InvalidArgument: OSS endpoint \"127.0.0.1:1\" names no region: set the storage's "
            "region (e.g. cn-hangzhou)");
}

TEST(OssClient, BucketCorsCallsAreSignedAndShaped) {
  // ResponseVary is no part of a CorsRule; the parser must pass over it and still return the rule.
  // The handler below captures this string by reference, so it is declared before the server.
  const std::string stored =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><CORSConfiguration><CORSRule>"
      "<AllowedOrigin>https://a.example</AllowedOrigin><AllowedMethod>GET</AllowedMethod>"
      "<AllowedHeader>*</AllowedHeader><ExposeHeader>x-oss-test</ExposeHeader>"
      "<MaxAgeSeconds>100</MaxAgeSeconds></CORSRule><ResponseVary>false</ResponseVary>"
      "</CORSConfiguration>";
  LoopbackServer server([&](const SeenRequest& request) {
    if (request.method == "GET") return Answer{200, "", stored};
    // The request id is given in the header alone, not in the error document, so finding "r-9"
    // below shows that the header is read.
    return Answer{400, "x-oss-request-id: r-9\r\n",
                  "<Error><Code>InvalidDigest</Code><Message>The Content-MD5 you specified is "
                  "not valid.</Message></Error>"};
  });
  // Rendered as "20231216T162057Z", the time used in the signature tests.
  const auto now = sys_days{2023y / December / 16} + 16h + 20min + 57s;
  auto client = Client::Make(server.Base(), "ak", "sk", "cn-hangzhou", [now] { return now; });
  ASSERT_TRUE(client.has_value()) << client.error().Message();

  auto rules = client->GetBucketCors("moku-bucket");
  ASSERT_TRUE(rules.has_value()) << rules.error().Text();
  const std::vector<CorsRule> expected = {{.allowed_headers = {"*"},
                                           .allowed_methods = {"GET"},
                                           .allowed_origins = {"https://a.example"},
                                           .expose_headers = {"x-oss-test"},
                                           .max_age_seconds = 100}};
  EXPECT_EQ(*rules, expected);
  // Writes back the rules just read, so the PUT body can be compared with the stored document: the
  // same elements in the same order, without the XML declaration and ResponseVary.
  auto write = client->PutBucketCors("moku-bucket", *rules);
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().Text(),
            "InvalidDigest: The Content-MD5 you specified is not valid. (status 400)");
  // Kept apart from the error text, which holds just code, message and status.
  EXPECT_EQ(write.error().request_id, "r-9");

  auto seen = server.Seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const SeenRequest& request : seen) {
    SCOPED_TRACE(request.method);
    // An IP endpoint carries the bucket in the path; the signature always does.
    EXPECT_EQ(request.target, "/moku-bucket/?cors");
    EXPECT_EQ(request.headers.Get("x-oss-date"), "20231216T162057Z");
    EXPECT_EQ(request.headers.Get("x-oss-content-sha256"), "UNSIGNED-PAYLOAD");
    // The order here need not match the one the client used, since CanonicalRequest sorts the
    // fields.
    Pairs signed_headers{{"x-oss-date", "20231216T162057Z"},
                         {"x-oss-content-sha256", "UNSIGNED-PAYLOAD"}};
    // Only the write has a body, so only it adds the two content fields to what is signed.
    if (request.method == "PUT") {
      EXPECT_EQ(request.body,
                "<CORSConfiguration><CORSRule><AllowedOrigin>https://a.example</AllowedOrigin>"
                "<AllowedMethod>GET</AllowedMethod><AllowedHeader>*</AllowedHeader>"
                "<ExposeHeader>x-oss-test</ExposeHeader><MaxAgeSeconds>100</MaxAgeSeconds>"
                "</CORSRule></CORSConfiguration>");
      EXPECT_EQ(request.headers.Get("Content-Type"), "application/xml");
      EXPECT_EQ(request.headers.Get("Content-MD5"), s3::Base64Md5(request.body));
      signed_headers.emplace_back("Content-Type", "application/xml");
      signed_headers.emplace_back("Content-MD5", s3::Base64Md5(request.body));
    }
    Pairs query{{"cors", ""}};
    Message message{.method = request.method,
                    .bucket = "moku-bucket",
                    .key = {},
                    .query = &query,
                    .headers = &signed_headers,
                    .additional_headers = nullptr};
    // A field the client signed but did not send, or an x-oss-* value that differed, would make
    // the two values unequal.
    EXPECT_EQ(
        request.headers.Get("Authorization"),
        Authorization("ak", "sk", "20231216T162057Z", "cn-hangzhou", message, kUnsignedPayload));
  }
}

}  // namespace
}  // namespace moku::oss
