#include "provider/s3_provider.h"

#include <functional>
#include <random>
#include <set>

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
      {"my report 2024.txt",
       "attachment; filename=\"my report 2024.txt\"; filename*=UTF-8''my%20report%202024.txt", "",
       "https",
       "moku-files.s3.us-east-1.amazonaws.com"},
      {"\xE6\x8A\xA5\xE5\x91\x8A.pdf",
       "attachment; filename=\"__.pdf\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A.pdf",
       "http://cdn.example.com", "http", "cdn.example.com"},
      {"it's (1)&x=y.txt",
       "attachment; filename=\"it's (1)&x=y.txt\"; filename*=UTF-8''it%27s%20%281%29%26x%3Dy.txt",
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
      {"list page",
       [&]() -> util::Result<> {
         auto page = provider.ListPage("a/", "");
         if (!page) return std::unexpected(page.error());
         return {};
       }},
      {"create upload",
       [&]() -> util::Result<> {
         auto id = provider.CreateMultipartUpload("a/b.txt", "text/plain", false);
         if (!id) return std::unexpected(id.error());
         return {};
       }},
      {"list parts",
       [&]() -> util::Result<> {
         auto page = provider.ListParts("a/b.txt", "u", 0, 100);
         if (!page) return std::unexpected(page.error());
         return {};
       }},
      {"complete",
       [&] {
         return provider.CompleteMultipartUpload("a/b.txt", "u", {{1, "\"e\"", 1}});
       }},
      {"abort", [&] { return provider.AbortMultipartUpload("a/b.txt", "u"); }},
      {"list uploads",
       [&]() -> util::Result<> {
         auto uploads = provider.ListMultipartUploads("a/");
         if (!uploads) return std::unexpected(uploads.error());
         return {};
       }},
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
  EXPECT_TRUE(provider.SignedPartURL("a/b.txt", "u", 1).has_value());
  EXPECT_EQ(TakeWaiting(listener), 0);
  ::close(listener);
}

// ---- Multipart uploads against a recording bucket ----

// A bucket answering the given answers in turn (the last one again when
// they run out), recording every request.
class ScriptedBucket {
 public:
  explicit ScriptedBucket(std::vector<Answer> answers)
      : answers_(std::move(answers)), server_([this](const SeenRequest&) {
          std::size_t at = next_++;
          return answers_.at(std::min(at, answers_.size() - 1));
        }) {}

  Config ProviderConfig() const {
    Config config = AwsConfig();
    config.endpoint = server_.Base();
    config.path_style = 1;
    return config;
  }
  std::vector<SeenRequest> Seen() const { return server_.Seen(); }

 private:
  const std::vector<Answer> answers_;
  std::atomic<std::size_t> next_{0};
  LoopbackServer server_;
};

const std::string kUploadId = "2~iCw_lD+Y/8v=a b";
const std::string kUploadIdQuery = "2~iCw_lD%2BY%2F8v%3Da%20b";

TEST(S3Provider, CreateMultipartUploadSignsTypeAndAclAndAnswersTheId) {
  struct Case {
    bool is_public;
    std::string acl;
  };
  for (const Case& c : {Case{false, "private"}, Case{true, "public-read"}}) {
    SCOPED_TRACE(c.acl);
    ScriptedBucket bucket({{200, "",
                            "<InitiateMultipartUploadResult><Bucket>moku-files</Bucket><Key>k</Key>"
                            "<UploadId>" +
                                kUploadId + "</UploadId></InitiateMultipartUploadResult>"}});
    S3Provider provider = MakeProvider(bucket.ProviderConfig());
    EXPECT_TRUE(provider.SpeaksMultipart());
    auto id = provider.CreateMultipartUpload("1/2024/\xE6\x8A\xA5 1.mp4", "video/mp4", c.is_public);
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    EXPECT_EQ(*id, kUploadId);
    auto seen = bucket.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/moku-files/1/2024/%E6%8A%A5%201.mp4?uploads");
    EXPECT_EQ(seen[0].headers.Get("Content-Type"), "video/mp4");
    EXPECT_EQ(seen[0].headers.Get("X-Amz-Acl"), c.acl);
    EXPECT_NE(
        seen[0]
            .headers.Get("Authorization")
            .value_or("")
            .find("SignedHeaders=content-type;host;x-amz-acl;x-amz-content-sha256;x-amz-date,"),
        std::string::npos);
  }
}

TEST(S3Provider, SignedPartUrlSignsOnlyTheHostForAnHour) {
  Config with_custom_host = AwsConfig();
  with_custom_host.custom_host = "https://cdn.example.com";
  for (const Config& config : {AwsConfig(), with_custom_host}) {
    SCOPED_TRACE(config.custom_host);
    S3Provider provider = MakeProvider(config, Pinned());
    auto part = provider.SignedPartURL("dir/a b.bin", kUploadId, 42);
    ASSERT_TRUE(part.has_value()) << part.error().Message();
    // Parts go to the endpoint, whatever serves the downloads.
    EXPECT_EQ(part->url,
              Expected("PUT", "https", "moku-files.s3.us-east-1.amazonaws.com", "/dir/a%20b.bin",
                       {{"partNumber", "42"}, {"uploadId", kUploadId}}, {}, seconds(3600)));
    EXPECT_TRUE(part->headers.empty());
  }
  EXPECT_EQ(kPartUrlLifetime, seconds(3600));
}

TEST(S3Provider, ListPartsAnswersThePageAfterTheMarker) {
  ScriptedBucket bucket(
      {{200, "",
        "<ListPartsResult><PartNumberMarker>2</PartNumberMarker><NextPartNumberMarker>4"
        "</NextPartNumberMarker><MaxParts>2</MaxParts><IsTruncated>true</IsTruncated>"
        "<Part><PartNumber>3</PartNumber><ETag>\"e3\"</ETag><Size>5242880</Size></Part>"
        "<Part><PartNumber>4</PartNumber><ETag>\"e4\"</ETag><Size>5242880</Size></Part>"
        "</ListPartsResult>"},
       {200, "",
        "<ListPartsResult><IsTruncated>false</IsTruncated>"
        "<Part><PartNumber>5</PartNumber><ETag>\"e5\"</ETag><Size>3</Size></Part>"
        "</ListPartsResult>"}});
  S3Provider provider = MakeProvider(bucket.ProviderConfig());
  auto first = provider.ListParts("dir/a b.bin", kUploadId, 2, 2);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->parts,
            (std::vector<UploadedPart>{{3, "\"e3\"", 5242880}, {4, "\"e4\"", 5242880}}));
  EXPECT_TRUE(first->truncated);
  EXPECT_EQ(first->next_marker, 4);
  auto last = provider.ListParts("dir/a b.bin", kUploadId, 4, 1000);
  ASSERT_TRUE(last.has_value()) << last.error().Message();
  EXPECT_EQ(last->parts, (std::vector<UploadedPart>{{5, "\"e5\"", 3}}));
  EXPECT_FALSE(last->truncated);

  auto seen = bucket.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/moku-files/dir/a%20b.bin?uploadId=" + kUploadIdQuery +
                                "&part-number-marker=2&max-parts=2");
  EXPECT_EQ(seen[1].target, "/moku-files/dir/a%20b.bin?uploadId=" + kUploadIdQuery +
                                "&part-number-marker=4&max-parts=1000");
}

TEST(S3Provider, CompleteSendsThePartsInOrder) {
  ScriptedBucket bucket({{200, "",
                          "<CompleteMultipartUploadResult><Key>k</Key><ETag>\"x-2\"</ETag>"
                          "</CompleteMultipartUploadResult>"}});
  S3Provider provider = MakeProvider(bucket.ProviderConfig());
  const std::vector<UploadedPart> parts = {{1, "\"e1\"", 5242880}, {2, "\"e2\"", 3}};
  ASSERT_TRUE(provider.CompleteMultipartUpload("k", kUploadId, parts).has_value());
  auto seen = bucket.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/moku-files/k?uploadId=" + kUploadIdQuery);
  EXPECT_EQ(seen[0].headers.Get("Content-Type"), "application/xml");
  EXPECT_EQ(seen[0].body,
            "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
            "<Part><PartNumber>1</PartNumber><ETag>\"e1\"</ETag></Part>"
            "<Part><PartNumber>2</PartNumber><ETag>\"e2\"</ETag></Part></CompleteMultipartUpload>");
}

Answer ErrorAnswer(int status, std::string_view code, std::string_view message) {
  return Answer{status, "",
                fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>{}</Code>"
                            "<Message>{}</Message><RequestId>R1</RequestId></Error>",
                            code, message)};
}

// What each failure of the bucket reads as to the caller.
TEST(S3Provider, MultipartFailuresHaveTheirKinds) {
  const std::string no_upload =
      "The specified upload does not exist. The upload ID may be invalid, or the upload may have "
      "been aborted or completed.";
  const std::vector<UploadedPart> parts = {{1, "\"e1\"", 5242880}, {2, "\"e2\"", 3}};
  using Call = std::function<util::Result<>(const Provider&)>;
  const Call list_parts = [](const Provider& p) -> util::Result<> {
    auto page = p.ListParts("k", kUploadId, 0, 100);
    if (!page) return std::unexpected(page.error());
    return {};
  };
  const Call complete = [&parts](const Provider& p) {
    return p.CompleteMultipartUpload("k", kUploadId, parts);
  };
  const Call abort = [](const Provider& p) { return p.AbortMultipartUpload("k", kUploadId); };
  const Call create = [](const Provider& p) -> util::Result<> {
    auto id = p.CreateMultipartUpload("k", "text/plain", false);
    if (!id) return std::unexpected(id.error());
    return {};
  };
  const Call list_uploads = [](const Provider& p) -> util::Result<> {
    auto uploads = p.ListMultipartUploads("");
    if (!uploads) return std::unexpected(uploads.error());
    return {};
  };
  struct Case {
    std::string name;
    Answer answer;
    Call call;
    std::optional<util::ErrorKind> kind;  // nullopt: the call succeeds
    std::string message;
  };
  const Case cases[] = {
      {"parts of an unknown upload", ErrorAnswer(404, "NoSuchUpload", no_upload), list_parts,
       util::ErrorKind::kNotFound, "NoSuchUpload: " + no_upload + " (status 404)"},
      {"completion of an unknown upload", ErrorAnswer(404, "NoSuchUpload", no_upload), complete,
       util::ErrorKind::kNotFound, "NoSuchUpload: " + no_upload + " (status 404)"},
      {"a part missing",
       ErrorAnswer(400, "InvalidPart", "One or more of the specified parts could not be found."),
       complete, util::ErrorKind::kInvalid,
       "InvalidPart: One or more of the specified parts could not be found. (status 400)"},
      {"parts out of order",
       ErrorAnswer(400, "InvalidPartOrder", "The list of parts was not in ascending order."),
       complete, util::ErrorKind::kInvalid,
       "InvalidPartOrder: The list of parts was not in ascending order. (status 400)"},
      {"a part too small",
       ErrorAnswer(400, "EntityTooSmall",
                   "Your proposed upload is smaller than the minimum allowed object size."),
       complete, util::ErrorKind::kInvalid,
       "EntityTooSmall: Your proposed upload is smaller than the minimum allowed object size. "
       "(status 400)"},
      {"a refusal inside a 200",
       ErrorAnswer(200, "InvalidPart", "One or more of the specified parts could not be found."),
       complete, util::ErrorKind::kInvalid,
       "InvalidPart: One or more of the specified parts could not be found. (status 200)"},
      {"an internal error inside a 200",
       ErrorAnswer(200, "InternalError", "We encountered an internal error. Please try again."),
       complete, util::ErrorKind::kInternal,
       "InternalError: We encountered an internal error. Please try again. (status 200)"},
      {"a completion answer that is no document", Answer{200, "", "<Complete"}, complete,
       util::ErrorKind::kInternal, "InvalidResponse: malformed CompleteMultipartUploadResult XML"},
      {"abort of an upload already gone", ErrorAnswer(404, "NoSuchUpload", no_upload), abort,
       std::nullopt, ""},
      {"abort refused", ErrorAnswer(403, "AccessDenied", "Access Denied"), abort,
       util::ErrorKind::kInternal, "AccessDenied: Access Denied (status 403)"},
      {"abort", Answer{204, "", ""}, abort, std::nullopt, ""},
      {"creation refused", ErrorAnswer(403, "AccessDenied", "Access Denied"), create,
       util::ErrorKind::kInternal, "AccessDenied: Access Denied (status 403)"},
      {"creation without an id", Answer{200, "", "<InitiateMultipartUploadResult/>"}, create,
       util::ErrorKind::kInternal,
       "InvalidResponse: InitiateMultipartUploadResult without an UploadId"},
      {"upload listing of a missing bucket",
       ErrorAnswer(404, "NoSuchBucket", "The specified bucket does not exist"), list_uploads,
       util::ErrorKind::kNotFound,
       "NoSuchBucket: The specified bucket does not exist (status 404)"},
      {"a part list the bucket cannot go on from",
       Answer{200, "", "<ListPartsResult><IsTruncated>true</IsTruncated></ListPartsResult>"},
       list_parts, util::ErrorKind::kInternal,
       "InvalidResponse: truncated part list without a marker to go on from"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBucket bucket({c.answer});
    S3Provider provider = MakeProvider(bucket.ProviderConfig());
    auto result = c.call(provider);
    EXPECT_EQ(bucket.Seen().size(), 1u);
    if (!c.kind) {
      EXPECT_TRUE(result.has_value()) << result.error().Message();
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Kind(), *c.kind);
    EXPECT_TRUE(result.error().Message().starts_with(c.message)) << result.error().Message();
  }
}

TEST(S3Provider, MultipartArgumentsOutsideTheLimitsAreRefusedUnsent) {
  ScriptedBucket bucket({{500, "", ""}});
  S3Provider provider = MakeProvider(bucket.ProviderConfig());
  struct Case {
    std::string name;
    std::function<util::Result<>()> call;
    std::string message;
  };
  auto drop = [](auto result) -> util::Result<> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  const Case cases[] = {
      {"part 0", [&] { return drop(provider.SignedPartURL("k", kUploadId, 0)); },
       "part number 0 is outside 1 to 10000"},
      {"part 10001", [&] { return drop(provider.SignedPartURL("k", kUploadId, kMaxParts + 1)); },
       "part number 10001 is outside 1 to 10000"},
      {"1001 parts a page", [&] { return drop(provider.ListParts("k", kUploadId, 0, 1001)); },
       "max parts 1001 is outside 1 to 1000"},
      {"no parts", [&] { return provider.CompleteMultipartUpload("k", kUploadId, {}); },
       "an upload is completed with one part at least"},
      {"no upload id", [&] { return provider.AbortMultipartUpload("k", ""); },
       "upload id is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.call();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Kind(), util::ErrorKind::kInvalid);
    EXPECT_EQ(result.error().Message(), "InvalidArgument: " + c.message);
  }
  EXPECT_TRUE(bucket.Seen().empty());
}

TEST(S3Provider, ListMultipartUploadsFollowsEveryPage) {
  ScriptedBucket bucket(
      {{200, "",
        "<ListMultipartUploadsResult><IsTruncated>true</IsTruncated>"
        "<NextKeyMarker>r/b</NextKeyMarker><NextUploadIdMarker>id+2</NextUploadIdMarker>"
        "<Upload><Key>r/a</Key><UploadId>id1</UploadId><Initiated>2024-01-02T03:04:05.000Z"
        "</Initiated></Upload><Upload><Key>r/b</Key><UploadId>id+2</UploadId>"
        "<Initiated>2024-01-02T03:04:06.250Z</Initiated></Upload></ListMultipartUploadsResult>"},
       {200, "",
        "<ListMultipartUploadsResult><IsTruncated>true</IsTruncated>"
        "<Upload><Key>r/c d</Key><UploadId>id3</UploadId><Initiated>2024-01-03T00:00:00Z"
        "</Initiated></Upload></ListMultipartUploadsResult>"},
       {200, "",
        "<ListMultipartUploadsResult><IsTruncated>false</IsTruncated>"
        "</ListMultipartUploadsResult>"}});
  S3Provider provider = MakeProvider(bucket.ProviderConfig());
  auto uploads = provider.ListMultipartUploads("r/");
  ASSERT_TRUE(uploads.has_value()) << uploads.error().Message();
  ASSERT_EQ(uploads->size(), 3u);
  const sys_days day = 2024y / January / 2;
  const MultipartUpload expected[] = {
      {"r/a", "id1", day + 3h + 4min + 5s},
      {"r/b", "id+2", day + 3h + 4min + 6s + 250ms},
      {"r/c d", "id3", day + 24h},
  };
  for (std::size_t i = 0; i < uploads->size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*uploads)[i].key, expected[i].key);
    EXPECT_EQ((*uploads)[i].upload_id, expected[i].upload_id);
    EXPECT_EQ((*uploads)[i].initiated, expected[i].initiated);
  }
  auto seen = bucket.Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/moku-files?uploads&prefix=r%2F");
  EXPECT_EQ(seen[1].target,
            "/moku-files?uploads&prefix=r%2F&key-marker=r%2Fb&upload-id-marker=id%2B2");
  // Without next markers the page goes on after its last upload.
  EXPECT_EQ(seen[2].target,
            "/moku-files?uploads&prefix=r%2F&key-marker=r%2Fc%20d&upload-id-marker=id3");
}

TEST(S3Provider, ListMultipartUploadsRefusesAnswersItCannotUse) {
  struct Case {
    std::string name;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"an unreadable date",
       "<ListMultipartUploadsResult><IsTruncated>false</IsTruncated><Upload><Key>k</Key>"
       "<UploadId>u</UploadId><Initiated>yesterday</Initiated></Upload>"
       "</ListMultipartUploadsResult>",
       "upload u of \"k\": bad Initiated \"yesterday\""},
      {"a truncated empty page",
       "<ListMultipartUploadsResult><IsTruncated>true</IsTruncated></ListMultipartUploadsResult>",
       "InvalidResponse: truncated upload list without a marker to go on from"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBucket bucket({{200, "", c.body}});
    auto uploads = MakeProvider(bucket.ProviderConfig()).ListMultipartUploads("");
    ASSERT_FALSE(uploads.has_value());
    EXPECT_EQ(uploads.error().Kind(), util::ErrorKind::kInternal);
    EXPECT_NE(uploads.error().Message().find(c.message), std::string::npos)
        << uploads.error().Message();
    EXPECT_EQ(bucket.Seen().size(), 1u);
  }
}

TEST(S3Provider, ListPageGoesOnFromNextMarkerOrTheLastKey) {
  const std::string two_keys =
      "<Contents><Key>p/a</Key><ETag>\"e1\"</ETag><Size>7</Size></Contents>"
      "<Contents><Key>p/b c</Key><ETag>\"e2\"</ETag><Size>5368709120</Size></Contents>";
  struct Case {
    std::string name;
    std::string marker;
    std::string body;
    std::string target;
    std::string next_marker;
  };
  const Case cases[] = {
      {"truncated with a NextMarker", "",
       "<ListBucketResult><IsTruncated>true</IsTruncated><NextMarker>p/b c</NextMarker>" +
           two_keys + "</ListBucketResult>",
       "/moku-files?max-keys=1000&prefix=p%2F", "p/b c"},
      {"truncated without one", "p/0",
       "<ListBucketResult><IsTruncated>true</IsTruncated>" + two_keys + "</ListBucketResult>",
       "/moku-files?marker=p%2F0&max-keys=1000&prefix=p%2F", "p/b c"},
      {"the last page", "p/0",
       "<ListBucketResult><IsTruncated>false</IsTruncated>" + two_keys + "</ListBucketResult>",
       "/moku-files?marker=p%2F0&max-keys=1000&prefix=p%2F", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBucket bucket({{200, "", c.body}});
    auto page = MakeProvider(bucket.ProviderConfig()).ListPage("p/", c.marker);
    ASSERT_TRUE(page.has_value()) << page.error().Message();
    EXPECT_EQ(page->objects,
              (std::vector<Object>{{"p/a", "e1", "", "", 7}, {"p/b c", "e2", "", "", 5368709120}}));
    EXPECT_EQ(page->next_marker, c.next_marker);
    auto seen = bucket.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, c.target);
  }

  ScriptedBucket stuck(
      {{200, "", "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>"}});
  auto failed = MakeProvider(stuck.ProviderConfig()).ListPage("p/", "p/0");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(),
            "InvalidResponse: truncated listing without a marker to go on from");
}

// ---- Against s3rver (scripts/services start) ----

class S3ProviderPeer : public ::testing::Test {
 public:
  net::Response Fetch(const std::string& method, const std::string& url, const s3::Pairs& headers,
                      std::string body = {}) const {
    net::Request request{.method = method, .url = url, .headers = {}, .body = std::move(body)};
    for (const auto& [name, value] : headers) request.headers.Add(name, value);
    auto response = net::HttpClient(net::Options{.timeout = seconds(10)}).Send(request);
    EXPECT_TRUE(response.has_value()) << response.error().Message();
    return response ? *response : net::Response{};
  }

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
      {"my file #1 (draft).txt",
       "attachment; filename=\"my file #1 (draft).txt\"; "
       "filename*=UTF-8''my%20file%20%231%20%28draft%29.txt"},
      {"\xE4\xB8\xAD\xE6\x96\x87\xE6\x96\x87\xE4\xBB\xB6\xE5\x90\x8D.txt",
       "attachment; filename=\"_____.txt\"; "
       "filename*=UTF-8''%E4%B8%AD%E6%96%87%E6%96%87%E4%BB%B6%E5%90%8D.txt"},
      {"it's (1).txt", "attachment; filename=\"it's (1).txt\"; filename*=UTF-8''it%27s%20%281%29.txt"},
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

// ---- Multipart uploads against the peer ----

// Where the peer lacks a call or a check the repository's peer adds, the
// failure says so.
constexpr const char* kPeerHint =
    " (ListParts, AbortMultipartUpload, ListMultipartUploads and the completion's checks are "
    "the repository's additions to s3rver: tests/peers/s3rver)";

// Parts as a browser sends them: one PUT of the bytes to each presigned URL,
// no header beyond what the HTTP client adds.
std::vector<UploadedPart> PutParts(const S3ProviderPeer& peer, const Provider& provider,
                                   const std::string& key, const std::string& upload_id,
                                   const std::vector<std::string>& parts) {
  std::vector<UploadedPart> uploaded;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    int number = static_cast<int>(i) + 1;
    auto url = provider.SignedPartURL(key, upload_id, number);
    EXPECT_TRUE(url.has_value()) << url.error().Message();
    if (!url) return uploaded;
    EXPECT_TRUE(url->headers.empty());
    net::Response response = peer.Fetch("PUT", url->url, {}, parts[i]);
    EXPECT_EQ(response.status, 200) << "part " << number << ": " << response.body;
    uploaded.push_back({number, std::string(response.headers.Get("ETag").value_or("")),
                        static_cast<std::int64_t>(parts[i].size())});
  }
  return uploaded;
}

const std::vector<std::string>& ThreeParts() {
  static const std::vector<std::string> parts = {std::string(kMinPartSize, 'a'),
                                                 std::string(kMinPartSize, 'b'), "xyz"};
  return parts;
}

TEST_F(S3ProviderPeer, MultipartUploadOfThreePresignedPartsBecomesOneObject) {
  ProviderPtr provider = Make(PeerConfig("S3"));
  ASSERT_TRUE(provider->SpeaksMultipart());
  const std::string key = "big/\xE6\x8A\xA5 video (1).mp4";
  auto id = provider->CreateMultipartUpload(key, "video/mp4", false);
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  ASSERT_FALSE(id->empty());

  std::vector<UploadedPart> parts = PutParts(*this, *provider, key, *id, ThreeParts());
  ASSERT_EQ(parts.size(), 3u);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i].etag, "\"" + vendor::Md5Hex(ThreeParts()[i]) + "\"") << i;
  }
  // Nothing is there before the completion.
  EXPECT_EQ(provider->Head(key).error().Kind(), util::ErrorKind::kNotFound);

  ASSERT_TRUE(provider->CompleteMultipartUpload(key, *id, parts).has_value());
  auto head = provider->Head(key);
  ASSERT_TRUE(head.has_value()) << head.error().Message();
  EXPECT_EQ(head->size, 2 * kMinPartSize + 3);
  EXPECT_EQ(head->type, "video/mp4");

  auto page = provider->ListPage("big/", "");
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  ASSERT_EQ(page->objects.size(), 1u);
  EXPECT_EQ(page->objects[0].key, key);
  EXPECT_EQ(page->objects[0].size, 2 * kMinPartSize + 3);
  EXPECT_EQ(page->next_marker, "");
}

TEST_F(S3ProviderPeer, PartsAreListedPageByPageAndTheListedETagsComplete) {
  ProviderPtr provider = Make(PeerConfig("S3"));
  const std::string key = "big/listed parts.bin";
  auto id = provider->CreateMultipartUpload(key, "application/octet-stream", true);
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  auto empty = provider->ListParts(key, *id, 0, 100);
  ASSERT_TRUE(empty.has_value()) << empty.error().Message() << kPeerHint;
  EXPECT_TRUE(empty->parts.empty());
  EXPECT_FALSE(empty->truncated);

  const std::vector<UploadedPart> put = PutParts(*this, *provider, key, *id, ThreeParts());
  ASSERT_EQ(put.size(), 3u);
  auto first = provider->ListParts(key, *id, 0, 2);
  ASSERT_TRUE(first.has_value()) << first.error().Message() << kPeerHint;
  EXPECT_EQ(first->parts, (std::vector<UploadedPart>{put[0], put[1]}));
  EXPECT_TRUE(first->truncated);
  EXPECT_EQ(first->next_marker, 2);
  auto rest = provider->ListParts(key, *id, first->next_marker, 2);
  ASSERT_TRUE(rest.has_value()) << rest.error().Message();
  EXPECT_EQ(rest->parts, (std::vector<UploadedPart>{put[2]}));
  EXPECT_FALSE(rest->truncated);

  std::vector<UploadedPart> listed = first->parts;
  listed.push_back(rest->parts.at(0));
  ASSERT_TRUE(provider->CompleteMultipartUpload(key, *id, listed).has_value());
  auto head = provider->Head(key);
  ASSERT_TRUE(head.has_value()) << head.error().Message();
  EXPECT_EQ(head->size, 2 * kMinPartSize + 3);
  // A completed upload is no longer known.
  auto gone = provider->ListParts(key, *id, 0, 100);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Kind(), util::ErrorKind::kNotFound) << gone.error().Message();
  auto again = provider->CompleteMultipartUpload(key, *id, listed);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Kind(), util::ErrorKind::kNotFound) << again.error().Message();
}

TEST_F(S3ProviderPeer, CompletionRefusesABadPartListAndLeavesTheUpload) {
  ProviderPtr provider = Make(PeerConfig("S3"));
  const std::string key = "big/refused.bin";
  auto id = provider->CreateMultipartUpload(key, "text/plain", false);
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  // A fourth, small part: the three before it make the object, and listing
  // it behind the small third is refused.
  std::vector<std::string> bytes = ThreeParts();
  bytes.push_back("tail");
  const std::vector<UploadedPart> put = PutParts(*this, *provider, key, *id, bytes);
  ASSERT_EQ(put.size(), 4u);
  UploadedPart other_etag = put[1];
  other_etag.etag = "\"" + vendor::Md5Hex("not these bytes") + "\"";
  struct Case {
    std::string name;
    std::vector<UploadedPart> parts;
    std::string code;
  };
  const Case cases[] = {
      {"out of order", {put[1], put[0], put[2]}, "InvalidPartOrder"},
      {"another ETag", {put[0], other_etag, put[2]}, "InvalidPart"},
      {"a part never sent", {put[0], put[1], {7, put[2].etag, 3}}, "InvalidPart"},
      {"a small part before the last", {put[0], put[1], put[2], put[3]}, "EntityTooSmall"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = provider->CompleteMultipartUpload(key, *id, c.parts);
    ASSERT_FALSE(refused.has_value()) << "the peer completed the upload" << kPeerHint;
    EXPECT_EQ(refused.error().Kind(), util::ErrorKind::kInvalid) << refused.error().Message();
    EXPECT_TRUE(refused.error().Message().starts_with(c.code + ": ")) << refused.error().Message();
  }
  EXPECT_EQ(provider->Head(key).error().Kind(), util::ErrorKind::kNotFound);
  // The upload is still there to be completed.
  ASSERT_TRUE(provider->CompleteMultipartUpload(key, *id, {put[0], put[1], put[2]}).has_value());
  EXPECT_EQ(provider->Head(key)->size, 2 * kMinPartSize + 3);
}

TEST_F(S3ProviderPeer, UnfinishedUploadsAreListedAndAborted) {
  // The custom host serves downloads only: a dead one must not matter here.
  std::uint16_t dead = 0;
  int listener = net::testing::ListenOnLoopback(dead);
  ASSERT_GE(listener, 0);
  ::close(listener);
  Config config = PeerConfig("MINIO");
  config.custom_host = fmt::format("127.0.0.1:{}", dead);
  ProviderPtr provider = Make(config);

  const std::vector<std::string> keys = {"up/a.bin", "up/b c.bin", "up/b c.bin", "other/d.bin"};
  std::vector<std::string> ids;
  for (const auto& key : keys) {
    auto id = provider->CreateMultipartUpload(key, "application/octet-stream", false);
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    ids.push_back(*id);
  }
  PutParts(*this, *provider, keys[0], ids[0], {"one part"});

  auto listed = provider->ListMultipartUploads("up/");
  ASSERT_TRUE(listed.has_value()) << listed.error().Message() << kPeerHint;
  std::set<std::pair<std::string, std::string>> found;
  for (const auto& upload : *listed) {
    found.emplace(upload.key, upload.upload_id);
    EXPECT_LE(upload.initiated, system_clock::now() + minutes(1)) << upload.key;
    EXPECT_GE(upload.initiated, system_clock::now() - hours(1)) << upload.key;
  }
  EXPECT_EQ(found, (std::set<std::pair<std::string, std::string>>{
                       {keys[0], ids[0]}, {keys[1], ids[1]}, {keys[2], ids[2]}}));

  ASSERT_TRUE(provider->AbortMultipartUpload(keys[0], ids[0]).has_value());
  auto parts = provider->ListParts(keys[0], ids[0], 0, 100);
  ASSERT_FALSE(parts.has_value());
  EXPECT_EQ(parts.error().Kind(), util::ErrorKind::kNotFound) << parts.error().Message();
  // An upload already gone counts as aborted.
  EXPECT_TRUE(provider->AbortMultipartUpload(keys[0], ids[0]).has_value());
  auto part = provider->SignedPartURL(keys[0], ids[0], 2);
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(Fetch("PUT", part->url, {}, "late").status, 404);

  for (std::size_t i = 1; i < keys.size(); ++i) {
    ASSERT_TRUE(provider->AbortMultipartUpload(keys[i], ids[i]).has_value()) << keys[i];
  }
  auto left = provider->ListMultipartUploads("");
  ASSERT_TRUE(left.has_value()) << left.error().Message();
  EXPECT_TRUE(left->empty());
}

}  // namespace
}  // namespace moku::provider
