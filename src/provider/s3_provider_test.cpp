#include "provider/s3_provider.h"

#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "provider/testing.h"
#include "provider/upload_rule.h"
#include "provider/vendor/vendor.h"

namespace moku::provider {
namespace {

using namespace std::chrono;
using testing::Answer;
using testing::LoopbackServer;
using testing::SeenRequest;

const system_clock::time_point kPinned = sys_days{2024y / January / 2} + 3h + 4min + 5s;

s3::Clock Pinned() {
  return [] { return kPinned; };
}

Config AwsConfig() {
  return Config{.provider = "S3",
                .bucket = "moku-files",
                .endpoint = "https://s3.us-east-1.amazonaws.com",
                .region = "us-east-1",
                .custom_host = {},
                .access_key = "AKIAIOSFODNN7EXAMPLE",
                .access_secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                .path_style = 0};
}

S3Provider MakeProvider(const Config& config, s3::Clock clock = {}) {
  auto made = S3Provider::Make(config, std::move(clock));
  EXPECT_TRUE(made.has_value()) << made.error().Message();
  return std::move(*made);
}

// The URL a correct signer makes for this host, path, query and headers.
std::string Expected(std::string_view method, std::string_view scheme, std::string_view host,
                     std::string_view path, const s3::Pairs& query, const s3::Pairs& headers,
                     seconds expires) {
  static const s3::Credentials credentials{"AKIAIOSFODNN7EXAMPLE",
                                           "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
  s3::Message message{
      .method = method, .host = host, .path = path, .query = &query, .headers = &headers};
  return fmt::format(
      "{}://{}{}?{}", scheme, host, path,
      s3::PresignQuery({&credentials, "us-east-1", "s3", kPinned}, message, expires));
}

TEST(S3Provider, SignedPutUrlSignsTypeAclAndSizeForTheEndpoint) {
  Config with_custom_host = AwsConfig();
  with_custom_host.custom_host = "https://cdn.example.com";
  struct Case {
    bool is_public;
    std::string acl;
    Config config;
  };
  const Case cases[] = {{false, "private", AwsConfig()},
                        {true, "public-read", AwsConfig()},
                        {false, "private", with_custom_host}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.acl + " " + c.config.custom_host);
    S3Provider provider = MakeProvider(c.config, Pinned());
    auto put =
        provider.SignedPutURL("1/2024/\xE6\x8A\xA5 1.pdf", "application/pdf", 1048576, c.is_public);
    ASSERT_TRUE(put.has_value()) << put.error().Message();
    EXPECT_EQ(put->url, Expected("PUT", "https", "moku-files.s3.us-east-1.amazonaws.com",
                                 "/1/2024/%E6%8A%A5%201.pdf", {},
                                 {{"Content-Type", "application/pdf"},
                                  {"X-Amz-Acl", c.acl},
                                  {"Content-Length", "1048576"}},
                                 seconds(3600)));
    EXPECT_NE(put->url.find("&X-Amz-Expires=3600&X-Amz-SignedHeaders=content-length%3Bcontent-type"
                            "%3Bhost%3Bx-amz-acl&"),
              std::string::npos)
        << put->url;
    EXPECT_EQ(put->headers,
              (HeaderMap{{"Content-Type", {"application/pdf"}}, {"X-Amz-Acl", {c.acl}}}));
  }
}

TEST(S3Provider, SignedGetUrlCarriesTheDispositionForTheCustomHost) {
  struct Case {
    std::string file_name;
    std::string disposition;
    std::string custom_host;
    std::string scheme;
    std::string host;
  };
  const Case cases[] = {
      {"my report 2024.txt", "attachment;filename=\"my+report+2024.txt\"", "", "https",
       "moku-files.s3.us-east-1.amazonaws.com"},
      {"\xE6\x8A\xA5\xE5\x91\x8A.pdf", "attachment;filename=\"%E6%8A%A5%E5%91%8A.pdf\"",
       "http://cdn.example.com", "http", "cdn.example.com"},
      {"it's (1)&x=y.txt", "attachment;filename=\"it%27s+%281%29%26x%3Dy.txt\"",
       "https://cdn.example.com:8443/ignored", "https", "cdn.example.com:8443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_name);
    Config config = AwsConfig();
    config.custom_host = c.custom_host;
    S3Provider provider = MakeProvider(config, Pinned());
    auto get = provider.SignedGetURL("dir/a b.txt", c.file_name);
    ASSERT_TRUE(get.has_value()) << get.error().Message();
    EXPECT_EQ(*get,
              Expected("GET", c.scheme, c.host, "/dir/a%20b.txt",
                       {{"response-content-disposition", c.disposition}}, {}, seconds(86400)));
  }
}

TEST(S3Provider, PublicUrlIsTheBuiltUnsignedUrl) {
  struct Case {
    std::string endpoint;
    std::string bucket;
    std::int8_t path_style;
    std::string custom_host;
    std::string url;
  };
  const Case cases[] = {
      {"s3.example.com", "bkt", 0, "", "https://bkt.s3.example.com/dir/a%20b%2Bc.txt"},
      {"http://minio.local:9000", "bkt", 1, "", "http://minio.local:9000/bkt/dir/a%20b%2Bc.txt"},
      {"http://minio.local:9000", "bkt", 2, "", "http://bkt.minio.local:9000/dir/a%20b%2Bc.txt"},
      {"s3.example.com", "bkt", 1, "https://cdn.example.com",
       "https://cdn.example.com/bkt/dir/a%20b%2Bc.txt"},
      {"s3.example.com", "bkt", 0, "http://cdn.example.com:8080",
       "http://cdn.example.com:8080/dir/a%20b%2Bc.txt"},
      // No host name can carry these buckets (nor a certificate, over HTTPS).
      {"s3.example.com", "my.bucket", 0, "", "https://s3.example.com/my.bucket/dir/a%20b%2Bc.txt"},
      {"s3.example.com", "My_Bucket", 0, "", "https://s3.example.com/My_Bucket/dir/a%20b%2Bc.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint + " " + c.bucket + " " + std::to_string(c.path_style));
    Config config = AwsConfig();
    config.endpoint = c.endpoint;
    config.bucket = c.bucket;
    config.path_style = c.path_style;
    config.custom_host = c.custom_host;
    EXPECT_EQ(MakeProvider(config).PublicURL("dir/a b+c.txt"), c.url);
  }
}

TEST(S3Provider, ConstructionRefusesBadHostsWithoutNetwork) {
  struct Case {
    std::string endpoint;
    std::string custom_host;
    std::string error;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1", "http://cdn:port",
       R"(parse "http://cdn:port": invalid port ":port" after host)"},
      {"http://127.0.0.1:1", "https://", R"(custom host "https://" names no host)"},
      {"ftp://s3.example.com", "",
       R"(S3 endpoint "ftp://s3.example.com": scheme must be http or https)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint + " " + c.custom_host);
    Config config = AwsConfig();
    config.endpoint = c.endpoint;
    config.custom_host = c.custom_host;
    auto made = S3Provider::Make(config);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().Message(), c.error);
  }
  // An endpoint where nothing listens: making and presigning need no answer.
  Config config = AwsConfig();
  config.endpoint = "http://127.0.0.1:1";
  S3Provider provider = MakeProvider(config);
  EXPECT_TRUE(provider.SignedPutURL("k", "text/plain", 1, false).has_value());
  EXPECT_TRUE(provider.SignedGetURL("k", "k").has_value());
}

TEST(S3Provider, ObjectsDeleteSendsOneRequestPerThousandKeys) {
  std::atomic<int> posts{0};
  LoopbackServer server([&](const SeenRequest& request) {
    if (request.method == "POST" && ++posts == 4) {
      return Answer{500, "",
                    "<Error><Code>InternalError</Code><Message>We encountered an "
                    "internal error. Please try again.</Message></Error>"};
    }
    return Answer{200, "",
                  "<DeleteResult><Error><Key>k</Key><Code>AccessDenied</Code>"
                  "<Message>Access Denied</Message></Error></DeleteResult>"};
  });
  Config config = AwsConfig();
  config.endpoint = server.Base();
  config.path_style = 1;
  S3Provider provider = MakeProvider(config);

  ASSERT_TRUE(provider.ObjectsDelete({}).has_value());
  EXPECT_TRUE(server.Seen().empty());

  std::vector<std::string> keys;
  for (int i = 0; i < 4000; ++i) keys.push_back(fmt::format("k/{:04}", i));
  // Per-key failures in the answer are not examined.
  ASSERT_TRUE(provider.ObjectsDelete({keys.begin(), keys.begin() + 2500}).has_value());
  // A failed request ends the call: the batch after it is not sent.
  auto failed = provider.ObjectsDelete({keys.begin() + 2500, keys.end()});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(),
            "InternalError: We encountered an internal error. Please try again. (status 500)");

  auto seen = server.Seen();
  ASSERT_EQ(seen.size(), 4u);
  const std::size_t firsts[] = {0, 1000, 2000, 2500};
  const std::size_t counts[] = {1000, 1000, 500, 1000};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].method, "POST");
    EXPECT_EQ(seen[i].target, "/moku-files?delete");
    EXPECT_EQ(seen[i].headers.Get("Content-MD5"), s3::Base64Md5(seen[i].body));
    std::vector<std::string> batch(keys.begin() + firsts[i], keys.begin() + firsts[i] + counts[i]);
    EXPECT_EQ(seen[i].body, s3::BuildDeleteBody(batch, false).value());
  }
}

// Connections that reached a listening socket nobody serves, taken from its
// backlog.
int TakeWaiting(int listener) {
  int taken = 0;
  for (;;) {
    pollfd waiting{.fd = listener, .events = POLLIN, .revents = 0};
    if (::poll(&waiting, 1, 0) <= 0) return taken;
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return taken;
    ::close(fd);
    ++taken;
  }
}

// A bucket that takes connections and never answers (a frozen service):
// every call fails within the configured bound as kUnavailable, the CORS
// set-up writes nothing over rules it could not read, and the URLs, made
// without network, are still made.
TEST(S3Provider, ASilentBucketFailsWithinTheBoundAsUnavailable) {
  std::uint16_t port = 0;
  int listener = net::testing::ListenOnLoopback(port);
  ASSERT_GE(listener, 0);
  Config config = AwsConfig();
  config.endpoint = fmt::format("http://127.0.0.1:{}", port);
  config.path_style = 1;
  config.timeout = milliseconds(300);
  auto made = New(config);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  const Provider& provider = **made;

  struct Case {
    const char* name;
    std::function<util::Result<>()> call;
  };
  const Case cases[] = {
      {"head",
       [&]() -> util::Result<> {
         auto head = provider.Head("a/b.txt");
         if (!head) return std::unexpected(head.error());
         return {};
       }},
      {"delete", [&] { return provider.ObjectDelete("a/b.txt"); }},
      {"deletes",
       [&] {
         return provider.ObjectsDelete({"a/b.txt", "a/c.txt"});
       }},
      {"cors", [&] { return provider.SetupCORS(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto failed = c.call();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().Kind(), util::ErrorKind::kUnavailable);
    EXPECT_TRUE(failed.error().Message().starts_with("storage did not answer in time: "))
        << failed.error().Message();
    // One request each: the CORS set-up stops after its read.
    EXPECT_EQ(TakeWaiting(listener), 1);
  }

  EXPECT_TRUE(provider.SignedPutURL("a/b.txt", "text/plain", 3, false).has_value());
  EXPECT_TRUE(provider.SignedGetURL("a/b.txt", "b.txt").has_value());
  EXPECT_FALSE(provider.PublicURL("a/b.txt").empty());
  EXPECT_EQ(TakeWaiting(listener), 0);
  ::close(listener);
}

// ---- Against s3rver (scripts/services start) ----

class S3ProviderPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testing::S3PeerEnv();
    if (env_.empty()) {
      GTEST_SKIP() << "no s3rver: .services/s3/env not found (run scripts/services start, or set "
                      "MOKU_SERVICES_DIR)";
    }
    // CORS tests write bucket settings: each test works in buckets of its own.
    bucket_ = MakeBucket();
  }

  void TearDown() override {
    for (const auto& bucket : buckets_) {
      Config config = PeerConfig("S3", bucket);
      auto client = MakeProvider(config).client();
      if (auto left = client.ListObjects(""); left && !left->empty()) {
        std::vector<std::string> keys;
        for (const auto& object : *left) keys.push_back(object.key);
        EXPECT_TRUE(client.DeleteObjects(keys).has_value());
      }
      EXPECT_EQ(SignedBucketCall("DELETE", bucket).status, 204);
    }
  }

  Config PeerConfig(std::string name, std::string bucket = {}) const {
    return Config{.provider = std::move(name),
                  .bucket = bucket.empty() ? bucket_ : std::move(bucket),
                  .endpoint = env_.at("S3_ENDPOINT"),
                  .region = env_.at("S3_REGION"),
                  .custom_host = {},
                  .access_key = env_.at("S3_ACCESS_KEY"),
                  .access_secret = env_.at("S3_SECRET_KEY"),
                  .path_style = 1};
  }

  ProviderPtr Make(const Config& config) const {
    auto made = New(config);
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    return made ? std::move(*made) : nullptr;
  }

  std::string MakeBucket() {
    std::random_device random;
    std::string bucket = fmt::format("moku-prov-{:08x}", random());
    EXPECT_EQ(SignedBucketCall("PUT", bucket).status, 200);
    buckets_.push_back(bucket);
    return bucket;
  }

  // Bucket calls the provider never makes, signed as the S3 client signs.
  net::Response SignedBucketCall(const std::string& method, const std::string& bucket) const {
    const std::string& endpoint = env_.at("S3_ENDPOINT");
    std::string host = endpoint.substr(endpoint.find("://") + 3);
    std::string path = "/" + bucket;
    s3::Credentials credentials{env_.at("S3_ACCESS_KEY"), env_.at("S3_SECRET_KEY"), ""};
    s3::Pairs headers{{"X-Amz-Content-Sha256", std::string(s3::kEmptyPayloadHash)}};
    s3::Pairs query;
    s3::Message message{
        .method = method, .host = host, .path = path, .query = &query, .headers = &headers};
    for (auto& field :
         s3::SignHeaders({&credentials, env_.at("S3_REGION"), "s3", system_clock::now()}, message,
                         s3::kEmptyPayloadHash)) {
      headers.push_back(std::move(field));
    }
    return Fetch(method, endpoint + path, headers);
  }

  net::Response Fetch(const std::string& method, const std::string& url, const s3::Pairs& headers,
                      std::string body = {}) const {
    net::Request request{.method = method, .url = url, .headers = {}, .body = std::move(body)};
    for (const auto& [name, value] : headers) request.headers.Add(name, value);
    auto response = net::HttpClient(net::Options{.timeout = seconds(10)}).Send(request);
    EXPECT_TRUE(response.has_value()) << response.error().Message();
    return response ? *response : net::Response{};
  }

  // The headers as an uploader sends them.
  static s3::Pairs Flatten(const HeaderMap& headers) {
    s3::Pairs out;
    for (const auto& [name, values] : headers) {
      for (const auto& value : values) out.emplace_back(name, value);
    }
    return out;
  }

  void Upload(const Provider& provider, const std::string& key, const std::string& body,
              const std::string& type = "text/plain") {
    auto put = provider.SignedPutURL(key, type, static_cast<std::int64_t>(body.size()), false);
    ASSERT_TRUE(put.has_value()) << put.error().Message();
    net::Response response = Fetch("PUT", put->url, Flatten(put->headers), body);
    ASSERT_EQ(response.status, 200) << response.body;
  }

  std::map<std::string, std::string> env_;
  std::string bucket_;
  std::vector<std::string> buckets_;
};

TEST_F(S3ProviderPeer, PresignedPutTakesExactlyTheReturnedHeadersAndSize) {
  ProviderPtr provider = Make(PeerConfig("S3"));
  const std::string key = "up load/\xE6\x8A\xA5 1+2.txt";
  const std::string body = "hello, bucket";
  auto put =
      provider->SignedPutURL(key, "text/plain", static_cast<std::int64_t>(body.size()), false);
  ASSERT_TRUE(put.has_value()) << put.error().Message();
  EXPECT_EQ(put->headers,
            (HeaderMap{{"Content-Type", {"text/plain"}}, {"X-Amz-Acl", {"private"}}}));

  struct Case {
    std::string name;
    s3::Pairs headers;
    std::string body;
    int status;
  };
  const s3::Pairs returned = Flatten(put->headers);
  const Case cases[] = {
      {"another Content-Type",
       {{"Content-Type", "text/html"}, {"X-Amz-Acl", "private"}},
       body,
       403},
      {"another ACL", {{"Content-Type", "text/plain"}, {"X-Amz-Acl", "public-read"}}, body, 403},
      {"one byte more than declared", returned, body + "!", 403},
      {"far more than declared", returned, std::string(1 << 20, 'x'), 403},
      {"one byte less than declared", returned, body.substr(1), 403},
      {"exactly the returned headers and the declared size", returned, body, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::Response response = Fetch("PUT", put->url, c.headers, c.body);
    EXPECT_EQ(response.status, c.status) << response.body;
    if (c.status == 403) {
      EXPECT_NE(response.body.find("SignatureDoesNotMatch"), std::string::npos);
    }
  }
  auto head = provider->Head(key);
  ASSERT_TRUE(head.has_value()) << head.error().Message();
  EXPECT_EQ(*head, (Object{.key = key,
                           .etag = "\"" + vendor::Md5Hex(body) + "\"",
                           .file_path = {},
                           .type = "text/plain",
                           .size = static_cast<std::int64_t>(body.size())}));

  auto public_put = provider->SignedPutURL(key, "image/png", 3, true);
  ASSERT_TRUE(public_put.has_value());
  EXPECT_EQ(public_put->headers.at("X-Amz-Acl"), std::vector<std::string>{"public-read"});
  EXPECT_EQ(Fetch("PUT", public_put->url, Flatten(public_put->headers), "png").status, 200);
  EXPECT_EQ(provider->Head(key)->type, "image/png");
}

TEST_F(S3ProviderPeer, HeadOfAMissingObjectFailsWithTheClientsNotFound) {
  ProviderPtr provider = Make(PeerConfig("S3"));
  auto missing = provider->Head("not/there.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "NotFound: Not Found (status 404)");
  EXPECT_EQ(missing.error().Kind(), util::ErrorKind::kNotFound);

  Config wrong = PeerConfig("S3");
  wrong.access_secret = "not-the-secret";
  Upload(*provider, "there.txt", "x");
  auto refused = Make(wrong)->Head("there.txt");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "Forbidden: Forbidden (status 403)");
  EXPECT_NE(refused.error().Kind(), util::ErrorKind::kNotFound);
}

TEST_F(S3ProviderPeer, SignedGetReturnsTheBytesAsAnAttachment) {
  ProviderPtr provider = Make(PeerConfig("S3"));
  const std::string key = "dir/report (final).txt";
  const std::string body = "line one\nline two\n";
  Upload(*provider, key, body);
  struct Case {
    std::string file_name;
    std::string disposition;
  };
  const Case cases[] = {
      {"my report 2024.txt", "attachment;filename=\"my+report+2024.txt\""},
      {"\xE6\x8A\xA5\xE5\x91\x8A.pdf", "attachment;filename=\"%E6%8A%A5%E5%91%8A.pdf\""},
      {"it's (1).txt", "attachment;filename=\"it%27s+%281%29.txt\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_name);
    auto get = provider->SignedGetURL(key, c.file_name);
    ASSERT_TRUE(get.has_value()) << get.error().Message();
    EXPECT_NE(get->find("X-Amz-Expires=86400"), std::string::npos);
    net::Response response = Fetch("GET", *get, {});
    EXPECT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(response.body, body);
    EXPECT_EQ(response.headers.Get("Content-Disposition"), c.disposition);
  }
}

TEST_F(S3ProviderPeer, ListMoveAndDelete) {
  ProviderPtr provider = Make(PeerConfig("S3"));
  const std::vector<std::string> keys = {"a/1.txt", "a/2 two.txt", "a/sub/3.txt", "b/4.txt"};
  for (const auto& key : keys) Upload(*provider, key, "bytes of " + key);

  auto listed = provider->List("a/");
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  std::vector<Object> expected;
  for (int i = 0; i < 3; ++i) {
    expected.push_back({keys[i], vendor::Md5Hex("bytes of " + keys[i]), "", ""});
  }
  EXPECT_EQ(*listed, expected);

  ASSERT_TRUE(provider->Move("a/1.txt", "moved/1 \xC3\xA9.txt").has_value());
  EXPECT_EQ(provider->Head("a/1.txt").error().Kind(), util::ErrorKind::kNotFound);
  auto moved = provider->Head("moved/1 \xC3\xA9.txt");
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  EXPECT_EQ(moved->etag, "\"" + vendor::Md5Hex("bytes of a/1.txt") + "\"");

  // A failed copy deletes nothing.
  auto failed = provider->Move("a/absent.txt", "b/4.txt");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "NoSuchKey: The specified key does not exist. (status 404)");
  EXPECT_TRUE(provider->Head("b/4.txt").has_value());

  ASSERT_TRUE(provider->ObjectDelete("b/4.txt").has_value());
  EXPECT_EQ(provider->Head("b/4.txt").error().Kind(), util::ErrorKind::kNotFound);
  ASSERT_TRUE(provider->ObjectsDelete({"a/2 two.txt", "a/sub/3.txt", "never/existed"}).has_value());
  auto left = provider->List("");
  ASSERT_TRUE(left.has_value()) << left.error().Message();
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().key, "moved/1 \xC3\xA9.txt");
}

// More keys than one multi-object delete may carry go out in several
// signed requests, and every batch is carried out.
TEST_F(S3ProviderPeer, ObjectsDeleteTakesMoreThanAThousandKeys) {
  ProviderPtr provider = Make(PeerConfig("S3"));
  const std::vector<std::string> stored = {"big/0000", "big/0999", "big/1000", "big/2047"};
  for (const auto& key : stored) Upload(*provider, key, "bytes of " + key);
  Upload(*provider, "keep/me.txt", "stays");
  std::vector<std::string> keys;
  for (int i = 0; i < 2048; ++i) keys.push_back(fmt::format("big/{:04}", i));
  ASSERT_TRUE(provider->ObjectsDelete(keys).has_value());
  auto left = provider->List("");
  ASSERT_TRUE(left.has_value()) << left.error().Message();
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().key, "keep/me.txt");
}

TEST_F(S3ProviderPeer, SetupCorsKeepsRulesAndAppendsTheUploadRule) {
  const s3::CorsRule upload = UploadRule<s3::CorsRule>();
  EXPECT_EQ(upload, (s3::CorsRule{"",
                                  {"content-type", "content-disposition", "x-amz-acl"},
                                  {"GET", "PUT"},
                                  {"*"},
                                  {},
                                  300}));
  const s3::CorsRule existing{
      "keep-me", {"x-amz-meta-a"}, {"HEAD"}, {"https://a.example"}, {"ETag"}, 60};
  struct Case {
    std::string provider;
    std::vector<s3::CorsRule> before;  // empty: the bucket has no CORS configuration
  };
  const Case cases[] = {{"S3", {}}, {"s3", {existing}}, {"KODO", {existing}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " with " + std::to_string(c.before.size()) + " rules");
    std::string bucket = MakeBucket();
    ProviderPtr provider = Make(PeerConfig(c.provider, bucket));
    auto* s3 = dynamic_cast<S3Provider*>(provider.get());
    ASSERT_NE(s3, nullptr);
    if (!c.before.empty()) {
      ASSERT_TRUE(s3->client().PutBucketCors(c.before).has_value());
    }

    std::vector<s3::CorsRule> expected = c.before;
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(provider->SetupCORS().has_value());
      expected.push_back(upload);
      auto rules = s3->client().GetBucketCors();
      ASSERT_TRUE(rules.has_value()) << rules.error().Text();
      // Compared as documents, which print readably.
      EXPECT_EQ(s3::BuildCorsConfiguration(*rules), s3::BuildCorsConfiguration(expected));
    }
  }
}

TEST_F(S3ProviderPeer, PreflightFromABrowserOriginFollowsTheRule) {
  ProviderPtr provider = Make(PeerConfig("S3"));
  const std::string url = env_.at("S3_ENDPOINT") + "/" + bucket_ + "/dir/file.txt";
  auto preflight = [&](const std::string& method, const std::string& headers) {
    return Fetch("OPTIONS", url,
                 {{"Origin", "https://app.example"},
                  {"Access-Control-Request-Method", method},
                  {"Access-Control-Request-Headers", headers}});
  };
  EXPECT_EQ(preflight("PUT", "content-type,x-amz-acl").status, 403) << "no rule yet";
  ASSERT_TRUE(provider->SetupCORS().has_value());

  struct Case {
    std::string method;
    std::string headers;
    int status;
  };
  const Case cases[] = {
      {"PUT", "content-type,x-amz-acl", 200},
      {"GET", "content-disposition", 200},
      {"DELETE", "content-type", 403},
      {"PUT", "x-amz-meta-other", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.headers);
    net::Response response = preflight(c.method, c.headers);
    EXPECT_EQ(response.status, c.status) << response.body;
    if (c.status == 200) {
      EXPECT_EQ(response.headers.Get("Access-Control-Allow-Origin"), "*");
      EXPECT_NE(response.headers.Get("Access-Control-Allow-Methods").value_or("").find(c.method),
                std::string::npos);
    }
  }
}

TEST_F(S3ProviderPeer, CustomHostServesDownloadsWhileUploadsUseTheEndpoint) {
  // "localhost" reaches the same peer under another name, so a download
  // signature is accepted only when computed for the custom host.
  const std::string& endpoint = env_.at("S3_ENDPOINT");
  const std::string port = endpoint.substr(endpoint.rfind(':') + 1);
  Config config = PeerConfig("MINIO");
  config.custom_host = "localhost:" + port;
  ProviderPtr provider = Make(config);

  const std::string key = "via custom host.txt";
  auto put = provider->SignedPutURL(key, "text/plain", 5, false);
  ASSERT_TRUE(put.has_value());
  EXPECT_TRUE(put->url.starts_with(endpoint + "/" + bucket_ + "/via%20custom%20host.txt?"))
      << put->url;
  ASSERT_EQ(Fetch("PUT", put->url, Flatten(put->headers), "hello").status, 200);
  ASSERT_TRUE(provider->Head(key).has_value());

  const std::string custom =
      "http://localhost:" + port + "/" + bucket_ + "/via%20custom%20host.txt";
  EXPECT_EQ(provider->PublicURL(key), custom);
  auto get = provider->SignedGetURL(key, "a b.txt");
  ASSERT_TRUE(get.has_value());
  EXPECT_TRUE(get->starts_with(custom + "?")) << *get;
  net::Response response = Fetch("GET", *get, {});
  EXPECT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(response.body, "hello");

  // The same signature does not hold for the endpoint's name.
  std::string moved = *get;
  moved.replace(0, custom.find('/', 7), endpoint);
  EXPECT_EQ(Fetch("GET", moved, {}).status, 403);
}

}  // namespace
}  // namespace moku::provider
