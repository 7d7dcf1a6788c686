/*
 * Exercises UssProvider in two ways. The URL tests fix the clock and compare whole strings, so a
 * change in escaping, signing or rounding shows up. The request tests point the client's REST base
 * at a loopback server, then check both the converted result and, where it matters, which requests
 * arrived.
 */
#include "provider/uss_provider.h"

#include <gtest/gtest.h>

#include "provider/testing.h"

namespace moku::provider {
namespace {

using namespace std::chrono;
using testing::Answer;
using testing::LoopbackServer;
using testing::SeenRequest;

// The endpoint and custom host only shape public and signed GET URLs here; REST calls follow the
// rest_base given to MakeUss.
Config UssConfig(std::string endpoint, std::string custom_host = {}) {
  return Config{.provider = "USS",
                .bucket = "bucket",
                .endpoint = std::move(endpoint),
                .region = "auto",
                .custom_host = std::move(custom_host),
                .access_key = "operator",
                .access_secret = "password",
                .path_style = 0};
}

// Builds the provider by hand rather than through NewUss, which offers no way to set the clock or
// the REST base. An empty rest_base leaves the real REST host in place, which suits tests that
// only build URLs.
UssProvider MakeUss(const Config& config, system_clock::time_point now,
                    std::string rest_base = {}) {
  uss::Client client({.bucket = config.bucket,
                      .operator_name = config.access_key,
                      .password = config.access_secret,
                      .rest_base = std::move(rest_base)});
  // Only the provider gets the fixed clock. The client keeps the system clock, so the Date header
  // of loopback requests varies and is not compared.
  return UssProvider(config, std::move(client), [now] { return now; });
}

TEST(UssProvider, SignedPutUrlUsesTheLegacySignatureAndTheRestHost) {
  const auto now = sys_days{2014y / October / 29} + 2h + 26min + 58s;
  // Two unlike endpoints must give the same result, since the upload URL is built from the REST
  // host and never from the endpoint.
  for (std::string endpoint : {"files.example.com", "http://127.0.0.1:1"}) {
    SCOPED_TRACE(endpoint);
    UssProvider provider = MakeUss(UssConfig(endpoint), now);
    // The content type and the public flag must leave no trace in the URL or headers; 13 is the
    // size that enters the signature.
    auto put = provider.SignedPutURL("dir/a b.txt", "ignored/type", 13, true);
    ASSERT_TRUE(put.has_value());
    EXPECT_EQ(put->url, "https://v0.api.upyun.com/bucket/dir%2Fa+b.txt");
    // md5hex("PUT&/bucket/dir%2Fa+b.txt&<date>&13&" + md5hex("password"))
    EXPECT_EQ(put->headers,
              (HeaderMap{{"X-Date", {"Wed, 29 Oct 2014 02:26:58 GMT"}},
                         {"Authorization", {"UpYun operator:e58997ebc62c31045474c738136be78d"}}}));
  }
}

TEST(UssProvider, SignedGetUrlCarriesNameAndToken) {
  // Expiry 1370000600 with the secret "secret": the published self-check token.
  const auto now = sys_seconds{seconds(1370000600 - 86400)} + 300ms;
  Config config = UssConfig("files.example.com");
  config.access_secret = "secret";
  // The clock stands 300 ms past a full second. Rounding the expiry up instead of down would end
  // the token in 1370000601 and change its digest.
  UssProvider provider = MakeUss(config, now);
  auto get = provider.SignedGetURL("dir/pic.jpg", "my pic (1).jpg");
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(*get,
            "http://files.example.com/dir/pic.jpg?_upd=my+pic+%281%29.jpg"
            "&_upt=0c74625e1370000600");
}

TEST(UssProvider, PublicUrlIsBaseSlashKey) {
  struct Case {
    std::string endpoint;
    std::string custom_host;
    std::string url;
  };
  // The rows cover a base with and without a scheme, from the endpoint and from the custom host,
  // which wins when both are set. The space in the key must come through unescaped.
  const Case cases[] = {
      {"files.example.com", "", "http://files.example.com/dir/a b.txt"},
      {"https://files.example.com", "", "https://files.example.com/dir/a b.txt"},
      {"files.example.com", "cdn.example.com", "http://cdn.example.com/dir/a b.txt"},
      {"files.example.com", "https://cdn.example.com", "https://cdn.example.com/dir/a b.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint + " " + c.custom_host);
    EXPECT_EQ(
        MakeUss(UssConfig(c.endpoint, c.custom_host), system_clock::now()).PublicURL("dir/a b.txt"),
        c.url);
  }
}

TEST(UssProvider, HeadReportsTheMd5TypeAndSize) {
  LoopbackServer server([](const SeenRequest& request) {
    // The empty body leaves only the status to name the failure.
    if (request.target == "/bucket/missing") return Answer{404, "", ""};
    return Answer{200,
                  "x-upyun-file-type: file\r\nx-upyun-file-size: 5\r\n"
                  "Content-Md5: 5d41402abc4b2a76b9719d911017c592\r\nContent-Type: image/png\r\n",
                  ""};
  });
  UssProvider provider =
      MakeUss(UssConfig("files.example.com"), system_clock::now(), server.Base());
  auto head = provider.Head("img/a.png");
  ASSERT_TRUE(head.has_value()) << head.error().Message();
  EXPECT_EQ(*head, (Object{.key = "img/a.png",
                           .etag = "5d41402abc4b2a76b9719d911017c592",
                           .file_path = {},
                           .type = "image/png",
                           .size = 5}));
  // The 404 passes through StatusError and AsUtil, which must keep it apart from other failures as
  // kNotFound.
  auto missing = provider.Head("missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Kind(), util::ErrorKind::kNotFound);
}

TEST(UssProvider, ObjectsDeleteStopsAtTheFirstFailure) {
  LoopbackServer server([](const SeenRequest& request) {
    if (request.target == "/bucket/k2") {
      // The code is a JSON number here, so this also covers its conversion to text.
      return Answer{403, "", R"({"msg":"has no permission to delete","code":40300011,"id":"x"})"};
    }
    return Answer{200, "", ""};
  });
  UssProvider provider =
      MakeUss(UssConfig("files.example.com"), system_clock::now(), server.Base());
  auto deleted = provider.ObjectsDelete({"k1", "k2", "k3"});
  ASSERT_FALSE(deleted.has_value());
  // Code and message come from the JSON body and the status from the answer itself, joined by
  // vendor::Error::Text.
  EXPECT_EQ(deleted.error().Message(), "40300011: has no permission to delete (status 403)");
  std::vector<std::string> requests;
  for (const auto& request : server.Seen())
    requests.push_back(request.method + " " + request.target);
  // The missing k3 shows that the loop ended at k2, and k1 shows that earlier deletes are not held
  // back.
  EXPECT_EQ(requests, (std::vector<std::string>{"DELETE /bucket/k1", "DELETE /bucket/k2"}));

  // Deleting k3 alone succeeds, so its absence above was due to the early stop and not to the
  // server refusing it.
  ASSERT_TRUE(provider.ObjectDelete("k3").has_value());
  EXPECT_EQ(server.Seen().back().target, "/bucket/k3");
}

TEST(UssProvider, ListAndMoveAreNotSupported) {
  // The server accepts every request, so a stray call would not fail by itself; it would show up
  // in Seen(), which must be empty at the end.
  LoopbackServer server([](const SeenRequest&) { return Answer{200, "", ""}; });
  UssProvider provider =
      MakeUss(UssConfig("files.example.com"), system_clock::now(), server.Base());
  auto listed = provider.List("dir/");
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().Message(), "implement me");
  auto moved = provider.Move("a", "b");
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().Message(), "implement me");
  EXPECT_TRUE(provider.SetupCORS().has_value());
  EXPECT_TRUE(server.Seen().empty());
}

}  // namespace
}  // namespace moku::provider
