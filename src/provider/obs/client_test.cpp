/*
 * Checks OBS signing in two layers: first the free functions against fixed strings, then a client
 * against a loopback server. The client test pins the clock, so the Date field and the signature
 * over it are predictable. It rebuilds each Authorization value by passing a string to sign
 * written out by hand to Signature, so it relies on the earlier tests to show that Signature
 * itself is right.
 */
#include "provider/obs/client.h"

#include <gtest/gtest.h>

#include "provider/s3/sigv4.h"
#include "provider/testing.h"

namespace moku::obs {
namespace {

using namespace std::chrono;
using provider::testing::Answer;
using provider::testing::LoopbackServer;
using provider::testing::SeenRequest;

// The expected strings hold method, MD5, type and date on a line each, then the x-obs-* lines,
// then the resource. An absent field keeps its empty line, so the object GET has two empty lines
// before its date.
TEST(ObsSignature, StringsToSignOfTheDocumentedForms) {
  struct Case {
    std::string name;
    std::string method;
    std::string resource;
    Pairs headers;
    std::string expected;
  };
  // Host in the first case must leave no trace. In the last, X-Obs-Meta-B and x-obs-meta-b count
  // as one name: " two " is trimmed and joined with "three", in the order given, to "two,three".
  const Case cases[] = {
      {"object GET",
       "GET",
       "/bucket/object.txt",
       {{"Date", "Sat, 12 Oct 2015 08:12:38 GMT"}, {"Host", "bucket.obs.example.com"}},
       "GET\n\n\nSat, 12 Oct 2015 08:12:38 GMT\n/bucket/object.txt"},
      {"CORS PUT",
       "PUT",
       "/bucket/?cors",
       {{"Content-Type", "application/xml"},
        {"Content-MD5", "XrY7u+Ae7tCTyyK7j1rNww=="},
        {"Date", "Sat, 12 Oct 2015 08:12:38 GMT"}},
       "PUT\nXrY7u+Ae7tCTyyK7j1rNww==\napplication/xml\nSat, 12 Oct 2015 08:12:38 GMT\n"
       "/bucket/?cors"},
      {"x-obs headers sorted, repeated ones joined, x-obs-date empties Date",
       "GET",
       "/bucket/?cors",
       {{"Date", "Sat, 12 Oct 2015 08:12:38 GMT"},
        {"X-Obs-Meta-B", " two "},
        {"x-obs-date", "Sat, 12 Oct 2015 08:12:39 GMT"},
        {"x-obs-meta-b", "three"},
        {"x-obs-acl", "private"}},
       "GET\n\n\n\nx-obs-acl:private\nx-obs-date:Sat, 12 Oct 2015 08:12:39 GMT\n"
       "x-obs-meta-b:two,three\n/bucket/?cors"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StringToSign({.method = c.method, .resource = c.resource, .headers = &c.headers}),
              c.expected);
  }
}

// OBS publishes no signature with its key; its HMAC-SHA1/base64 step is the
// one of OSS V1, whose published example is checked here.
TEST(ObsSignature, SignatureStepMatchesThePublishedV1Example) {
  // Signature takes the string to sign as plain text, so the x-oss- lines in it need no support
  // from the OBS code.
  EXPECT_EQ(Signature("OtxrzxIsfpFjA7SwPzILwy8Bw21TLhquhboDYROV",
                      "PUT\nODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM=\ntext/html\n"
                      "Thu, 17 Nov 2005 18:49:58 GMT\nx-oss-magic:abracadabra\n"
                      "x-oss-meta-author:foo@bar.com\n/oss-example/nelson"),
            "26NBxoKdsyly4EDv6inkoDft/yA=");
}

TEST(ObsClient, RefusesABlankEndpoint) {
  // Spaces count as blank too. The message is spelled out below instead of using kEndpointNotSet,
  // so a change to the constant's text fails here.
  for (std::string endpoint : {"", "   "}) {
    auto client = Client::Make("ak", "sk", endpoint);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().Message(), "endpoint is not set");
  }
  EXPECT_TRUE(Client::Make("ak", "sk", "obs.cn-north-4.myhuaweicloud.com").has_value());
}

TEST(ObsClient, BucketCorsCallsAreSignedAndShaped) {
  // GET gets an error document and other methods an empty 200, so one server serves both the
  // failing read and the successful write.
  LoopbackServer server([](const SeenRequest& request) {
    if (request.method == "GET") {
      return Answer{404, "",
                    "<Error><Code>NoSuchCORSConfiguration</Code><Message>The CORS configuration "
                    "does not exist</Message><RequestId>r-1</RequestId></Error>"};
    }
    return Answer{200, "", ""};
  });
  const auto now = sys_days{2015y / October / 12} + 8h + 12min + 38s;
  auto client = Client::Make("AK", "SK", server.Base(), [now] { return now; });
  ASSERT_TRUE(client.has_value()) << client.error().Message();

  auto read = client->GetBucketCors("bkt");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Text(),
            "NoSuchCORSConfiguration: The CORS configuration does not exist (status 404)");
  // The first rule has no id and the second no allowed headers or max age; the body must leave
  // those elements out instead of sending them empty.
  const std::vector<CorsRule> rules = {
      {.allowed_headers = {"content-type"},
       .allowed_methods = {"GET", "PUT"},
       .allowed_origins = {"*"},
       .max_age_seconds = 300},
      {.id = "second",
       .allowed_methods = {"HEAD"},
       .allowed_origins = {"https://a.example"},
       .expose_headers = {"ETag"}},
  };
  auto write = client->PutBucketCors("bkt", rules);
  ASSERT_TRUE(write.has_value()) << write.error().Text();

  auto seen = server.Seen();
  // The failed read was sent as well, so it comes first. The assertion also guards the indexing
  // below.
  ASSERT_EQ(seen.size(), 2u);
  const std::string date = "Mon, 12 Oct 2015 08:12:38 GMT";
  EXPECT_EQ(seen[0].target, "/bkt/?cors");
  EXPECT_EQ(seen[0].headers.Get("Date"), date);
  EXPECT_EQ(seen[0].headers.Get("Authorization"),
            "OBS AK:" + Signature("SK", "GET\n\n\n" + date + "\n/bkt/?cors"));

  const SeenRequest& put = seen[1];
  EXPECT_EQ(put.target, "/bkt/?cors");
  EXPECT_EQ(put.body,
            "<CORSConfiguration><CORSRule><AllowedMethod>GET</AllowedMethod><AllowedMethod>PUT"
            "</AllowedMethod><AllowedOrigin>*</AllowedOrigin><AllowedHeader>content-type"
            "</AllowedHeader><MaxAgeSeconds>300</MaxAgeSeconds></CORSRule><CORSRule><ID>second"
            "</ID><AllowedMethod>HEAD</AllowedMethod><AllowedOrigin>https://a.example"
            "</AllowedOrigin><ExposeHeader>ETag</ExposeHeader></CORSRule></CORSConfiguration>");
  // Parsing the sent body must give the same rules back, unset fields included.
  EXPECT_EQ(s3::ParseCorsConfiguration(put.body), rules);
  // The digest is recomputed from the body as received, which ties the header to the bytes that
  // were sent.
  const std::string md5 = s3::Base64Md5(put.body);
  EXPECT_EQ(put.headers.Get("Content-MD5"), md5);
  EXPECT_EQ(put.headers.Get("Content-Type"), "application/xml");
  EXPECT_EQ(
      put.headers.Get("Authorization"),
      "OBS AK:" + Signature("SK", "PUT\n" + md5 + "\napplication/xml\n" + date + "\n/bkt/?cors"));
}

}  // namespace
}  // namespace moku::obs
