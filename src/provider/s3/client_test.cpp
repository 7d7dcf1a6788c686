#include "provider/s3/client.h"
#include "provider/testing.h"
#include "util/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace moku::s3 {
namespace {

using namespace std::chrono;

const system_clock::time_point kDocsTime = sys_days{2013y / May / 24};

Clock Pinned(system_clock::time_point time) {
  return [time] { return time; };
}

Client MakeClient(Config config, Clock clock = {}, UrlHook hook = {}) {
  auto client = Client::Make(std::move(config), std::move(clock), std::move(hook));
  EXPECT_TRUE(client.has_value()) << client.error().Message();
  return std::move(*client);
}

std::uint16_t DeadPort();

// ---- Without a peer: addressing, encoding, hooks, presigning ----

TEST(S3Client, PublishedPresignVectorThroughTheClient) {
  Client client = MakeClient({.endpoint = "s3.amazonaws.com",
                              .region = "us-east-1",
                              .access_key = "AKIAIOSFODNN7EXAMPLE",
                              .secret_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                              .bucket = "examplebucket"},
                             Pinned(kDocsTime));
  auto presigned = client.PresignGet("test.txt", {.expires = seconds(86400)});
  ASSERT_TRUE(presigned.has_value()) << presigned.error().Text();
  EXPECT_EQ(presigned->url,
            "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
  EXPECT_TRUE(presigned->headers.empty());
}

TEST(S3Client, AddressingAndKeyEncoding) {
  struct Case {
    std::string endpoint;
    std::string bucket;
    bool path_style;
    std::string key;
    std::string url;
  };
  const Case cases[] = {
      {"s3.example.com", "bkt", false, "dir/a b+c/\xC3\xBC.txt",
       "https://bkt.s3.example.com/dir/a%20b%2Bc/%C3%BC.txt"},
      {"http://127.0.0.1:9000", "moku-test", true, "dir/a b",
       "http://127.0.0.1:9000/moku-test/dir/a%20b"},
      {"https://s3.example.com:443", "bkt", false, "k", "https://bkt.s3.example.com/k"},
      {"HTTP://minio.local:80/", "bkt", true, "k", "http://minio.local/bkt/k"},
      {"  minio.local:9000 ", "bkt", true, "k", "https://minio.local:9000/bkt/k"},
      {"s3.example.com", "bkt", false, "a//b/./../c?#%",
       "https://bkt.s3.example.com/a//b/./../c%3F%23%25"},
      {"s3.example.com", "bkt", false, "/lead", "https://bkt.s3.example.com//lead"},
      // Names that cannot be host names go into the path.
      {"s3.example.com", "my.bucket", false, "k", "https://s3.example.com/my.bucket/k"},
      {"http://s3.example.com", "my.bucket", false, "k", "http://my.bucket.s3.example.com/k"},
      {"s3.example.com", "Upper_Case", false, "k", "https://s3.example.com/Upper_Case/k"},
      {"s3.example.com", "10.0.0.1", false, "k", "https://s3.example.com/10.0.0.1/k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint + " " + c.bucket);
    Client client = MakeClient({.endpoint = c.endpoint,
                                .access_key = "a",
                                .secret_key = "s",
                                .bucket = c.bucket,
                                .path_style = c.path_style});
    EXPECT_EQ(client.ObjectUrl(c.key), c.url);
    auto presigned = client.PresignPut(c.key, {});
    ASSERT_TRUE(presigned.has_value());
    EXPECT_EQ(presigned->url.substr(0, presigned->url.find('?')), c.url);
  }
}

TEST(S3Client, RefusesBadEndpointsAndArguments) {
  for (std::string endpoint : {"", "https://", "ftp://host", "https://host/prefix", "user@host"}) {
    SCOPED_TRACE(endpoint);
    auto client = Client::Make({.endpoint = endpoint, .bucket = "bkt"});
    EXPECT_FALSE(client.has_value());
  }
  EXPECT_FALSE(Client::Make({.endpoint = "host"}).has_value());

  Client client = MakeClient({.endpoint = "host", .bucket = "bkt"});
  struct Case {
    std::string key;
    seconds expires;
    bool ok;
  };
  const Case cases[] = {{"k", seconds(1), true},
                        {"k", seconds(604800), true},
                        {"k", seconds(0), false},
                        {"k", seconds(604801), false},
                        {"", seconds(60), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + std::to_string(c.expires.count()));
    auto presigned = client.PresignGet(c.key, {.expires = c.expires});
    EXPECT_EQ(presigned.has_value(), c.ok);
    if (!presigned) {
      EXPECT_EQ(presigned.error().status, 0);
      EXPECT_EQ(presigned.error().code, "InvalidArgument");
    }
  }
  EXPECT_FALSE(client.HeadObject("").has_value());
}

TEST(S3Client, EmptyRegionSignsAsAuto) {
  Client client =
      MakeClient({.endpoint = "host", .access_key = "AK", .secret_key = "s", .bucket = "bkt"},
                 Pinned(kDocsTime));
  EXPECT_EQ(client.region(), "auto");
  auto presigned = client.PresignGet("k", {});
  ASSERT_TRUE(presigned.has_value());
  EXPECT_NE(presigned->url.find("X-Amz-Credential=AK%2F20130524%2Fauto%2Fs3%2Faws4_request"),
            std::string::npos)
      << presigned->url;
}

TEST(S3Client, HookRewritesGetUrlsBeforeSigning) {
  Credentials credentials{"AK", "SECRET", ""};
  Config config{.endpoint = "http://127.0.0.1:9000",
                .access_key = "AK",
                .secret_key = "SECRET",
                .bucket = "moku-test",
                .path_style = true};
  Client client = MakeClient(config, Pinned(kDocsTime), [](Url& url) {
    url.scheme = "https";
    url.host = "cdn.example.com";
  });
  PresignOptions options{
      .expires = seconds(600), .headers = {}, .query = {{"response-content-type", "text/plain"}}};
  auto get = client.PresignGet("dir/a b.txt", options);
  ASSERT_TRUE(get.has_value());
  // Signed for the host it names, with the path and query the client built.
  Message message{.method = "GET",
                  .host = "cdn.example.com",
                  .path = "/moku-test/dir/a%20b.txt",
                  .query = &options.query};
  EXPECT_EQ(get->url,
            "https://cdn.example.com/moku-test/dir/a%20b.txt?" +
                PresignQuery({&credentials, "auto", "s3", kDocsTime}, message, seconds(600)));
  EXPECT_EQ(client.ObjectUrl("dir/a b.txt"), "https://cdn.example.com/moku-test/dir/a%20b.txt");

  auto put = client.PresignPut("dir/a b.txt", {});
  ASSERT_TRUE(put.has_value());
  EXPECT_TRUE(put->url.starts_with("http://127.0.0.1:9000/moku-test/dir/a%20b.txt?")) << put->url;
}

TEST(S3Client, PresignCostsNoNetworkAndIsRepeatable) {
  // An endpoint nobody serves: presigning must not need it.
  Client client = MakeClient({.endpoint = "http://127.0.0.1:1",
                              .access_key = "AK",
                              .secret_key = "s",
                              .bucket = "bkt",
                              .path_style = true},
                             Pinned(kDocsTime));
  PresignOptions options{.expires = seconds(3600),
                         .headers = {{"Content-Type", "image/png"}, {"X-Amz-Acl", "public-read"}},
                         .query = {}};
  auto first = client.PresignPut("a.png", options);
  auto second = client.PresignPut("a.png", options);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->url, second->url);
  EXPECT_NE(first->url.find("X-Amz-SignedHeaders=content-type%3Bhost%3Bx-amz-acl"),
            std::string::npos);
  EXPECT_EQ(first->headers, options.headers);
}

// ---- The multipart upload calls, signed as botocore signs them ----
//
// The expected signatures were computed with botocore (S3SigV4Auth for the
// header-signed requests, S3SigV4QueryAuth for the presigned part) by
// testdata/multipart_vectors.py, for the credentials of the S3 documentation
// examples, region us-east-1 and the clock at 2013-05-24T00:00:00Z.

// A key with a blank and a non-ASCII character, and an upload id with
// characters that must be escaped in a query.
const std::string kVectorKey = "dir/my file \xC3\xA9.bin";
const std::string kVectorPath = "/dir/my%20file%20%C3%A9.bin";
const std::string kVectorUploadId = "2~iCw_lD+Y/8v=a b";
const std::string kVectorUploadIdQuery = "2~iCw_lD%2BY%2F8v%3Da%20b";
constexpr std::string_view kVectorCredential =
    "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, ";

Client VectorClient(std::string endpoint) {
  return MakeClient({.endpoint = std::move(endpoint),
                     .region = "us-east-1",
                     .access_key = "AKIAIOSFODNN7EXAMPLE",
                     .secret_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                     .bucket = "examplebucket"},
                    Pinned(kDocsTime));
}

TEST(S3Client, PresignedUploadPartMatchesBotocore) {
  Client client = VectorClient("s3.amazonaws.com");
  auto presigned = client.PresignUploadPart(kVectorKey, kVectorUploadId, 7, seconds(3600));
  ASSERT_TRUE(presigned.has_value()) << presigned.error().Text();
  // botocore orders the operation's parameters first; the signature is the same.
  EXPECT_EQ(
      presigned->url,
      "https://examplebucket.s3.amazonaws.com" + kVectorPath +
          "?X-Amz-Algorithm=AWS4-HMAC-SHA256"
          "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
          "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=3600&X-Amz-SignedHeaders=host"
          "&partNumber=7&uploadId=" +
          kVectorUploadIdQuery +
          "&X-Amz-Signature=3495b4c657294b889fae2752953f59459c285417b300199f1175043fb86b18ac");
  EXPECT_TRUE(presigned->headers.empty());
}

TEST(S3Client, MultipartCallsRefuseBadArgumentsWithoutSending) {
  // Nothing listens there: a call that sent anything would fail otherwise.
  Client client = VectorClient(fmt::format("http://127.0.0.1:{}", DeadPort()));
  struct Case {
    std::string name;
    std::function<Error()> call;
    std::string message;
  };
  auto failure = [](auto result) { return result ? Error{} : result.error(); };
  const Case cases[] = {
      {"part 0", [&] { return failure(client.PresignUploadPart("k", "u", 0, seconds(60))); },
       "part number 0 is outside 1 to 10000"},
      {"part 10001",
       [&] { return failure(client.PresignUploadPart("k", "u", 10001, seconds(60))); },
       "part number 10001 is outside 1 to 10000"},
      {"part without an upload id",
       [&] { return failure(client.PresignUploadPart("k", "", 1, seconds(60))); },
       "upload id is empty"},
      {"part of no key", [&] { return failure(client.PresignUploadPart("", "u", 1, seconds(60))); },
       "object key is empty"},
      {"a part URL of 8 days",
       [&] { return failure(client.PresignUploadPart("k", "u", 1, seconds(691200))); },
       "expiry of 691200 s is outside 1 to 604800 s"},
      {"no parts per page", [&] { return failure(client.ListParts("k", "u", 0, 0)); },
       "max parts 0 is outside 1 to 1000"},
      {"1001 parts per page", [&] { return failure(client.ListParts("k", "u", 0, 1001)); },
       "max parts 1001 is outside 1 to 1000"},
      {"a negative marker", [&] { return failure(client.ListParts("k", "u", -1, 10)); },
       "part number marker -1 is outside 0 to 10000"},
      {"completion of no parts",
       [&] { return failure(client.CompleteMultipartUpload("k", "u", {})); },
       "an upload is completed with one part at least"},
      {"completion without an upload id",
       [&] {
         return failure(client.CompleteMultipartUpload("k", "", {{1, "\"e\""}}));
       },
       "upload id is empty"},
      {"abort without an upload id", [&] { return failure(client.AbortMultipartUpload("k", "")); },
       "upload id is empty"},
      {"upload of no key", [&] { return failure(client.CreateMultipartUpload("", {})); },
       "object key is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error error = c.call();
    EXPECT_TRUE(error.refused);
    EXPECT_EQ(error.status, 0);
    EXPECT_EQ(error.message, c.message);
  }
}

// Sends the requests of this process through `proxy`, so that they reach the
// loopback server with the host they were signed for.
class ThroughProxy {
 public:
  explicit ThroughProxy(const std::string& proxy) { ::setenv("http_proxy", proxy.c_str(), 1); }
  ~ThroughProxy() { ::unsetenv("http_proxy"); }
  ThroughProxy(const ThroughProxy&) = delete;
  ThroughProxy& operator=(const ThroughProxy&) = delete;
};

TEST(S3Client, HeaderSignedMultipartCallsMatchBotocore) {
  const std::string complete_body =
      "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Part><PartNumber>1</PartNumber><ETag>\"a54357aff0632cce46d942af68356b38\"</ETag></Part>"
      "<Part><PartNumber>2</PartNumber><ETag>\"0c78aef83f66abc1fa1e8477f296d394\"</ETag></Part>"
      "<Part><PartNumber>3</PartNumber><ETag>\"acbd18db4cc2f85cedef654fccc4a4d8\"</ETag></Part>"
      "</CompleteMultipartUpload>";
  // What the server answers next: the case's answer, set before its call.
  std::atomic<const provider::testing::Answer*> answer{nullptr};
  provider::testing::LoopbackServer server(
      [&answer](const provider::testing::SeenRequest&) { return *answer.load(); });
  ThroughProxy proxy(server.Base());
  Client client = VectorClient("http://s3.amazonaws.com");

  struct Case {
    std::string name;
    provider::testing::Answer answer;
    std::function<bool()> call;
    std::string method;
    std::string target;
    Pairs headers;  // besides Host, X-Amz-Date and the two below
    std::string body;
    std::string payload_hash;
    std::string authorization;  // after the credential
  };
  const std::string kEmpty(kEmptyPayloadHash);
  const Case cases[] = {
      {"CreateMultipartUpload",
       {200, "",
        "<InitiateMultipartUploadResult><UploadId>" + kVectorUploadId +
            "</UploadId></InitiateMultipartUploadResult>"},
       [&] {
         auto id = client.CreateMultipartUpload(
             kVectorKey, {{"Content-Type", "video/mp4"}, {"X-Amz-Acl", "public-read"}});
         EXPECT_TRUE(id.has_value()) << id.error().Text();
         return id && *id == kVectorUploadId;
       },
       "POST",
       kVectorPath + "?uploads",
       {{"Content-Type", "video/mp4"}, {"X-Amz-Acl", "public-read"}},
       "",
       kEmpty,
       "SignedHeaders=content-type;host;x-amz-acl;x-amz-content-sha256;x-amz-date, "
       "Signature=c2b425c3e3b9f4f1c0f9d994952f2b4a770defb35866afeee9195124feed9f24"},
      {"ListParts",
       {200, "", "<ListPartsResult><IsTruncated>false</IsTruncated></ListPartsResult>"},
       [&] {
         auto page = client.ListParts(kVectorKey, kVectorUploadId, 2, 100);
         EXPECT_TRUE(page.has_value()) << page.error().Text();
         return page.has_value();
       },
       "GET",
       kVectorPath + "?uploadId=" + kVectorUploadIdQuery + "&part-number-marker=2&max-parts=100",
       {},
       "",
       kEmpty,
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
       "Signature=c85ec3878028de422dc2f4e0827204d2a85d6d1a84b3bad2a45a899421d01a03"},
      {"CompleteMultipartUpload",
       {200, "", "<CompleteMultipartUploadResult><Key>k</Key></CompleteMultipartUploadResult>"},
       [&] {
         auto done = client.CompleteMultipartUpload(kVectorKey, kVectorUploadId,
                                                    {{1, "\"a54357aff0632cce46d942af68356b38\""},
                                                     {2, "\"0c78aef83f66abc1fa1e8477f296d394\""},
                                                     {3, "\"acbd18db4cc2f85cedef654fccc4a4d8\""}});
         EXPECT_TRUE(done.has_value()) << done.error().Text();
         return done.has_value();
       },
       "POST",
       kVectorPath + "?uploadId=" + kVectorUploadIdQuery,
       {{"Content-Type", "application/xml"}},
       complete_body,
       "edf9c77ea2472ab40716f3de3caa5e1037ed88cd7284e2808f4e30e4580420f2",
       "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date, "
       "Signature=1858b479d42d4fdf653e4bbe7299ae0402bd2102682b5ab9fe7eda98a2dc90d6"},
      {"AbortMultipartUpload",
       {204, "", ""},
       [&] {
         auto aborted = client.AbortMultipartUpload(kVectorKey, kVectorUploadId);
         EXPECT_TRUE(aborted.has_value()) << aborted.error().Text();
         return aborted.has_value();
       },
       "DELETE",
       kVectorPath + "?uploadId=" + kVectorUploadIdQuery,
       {},
       "",
       kEmpty,
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
       "Signature=84914265f2a1e01c70926dc20d903ff42ca6a7115439e550dd3d2898ffc94ee1"},
      {"ListMultipartUploads",
       {200, "",
        "<ListMultipartUploadsResult><IsTruncated>false</IsTruncated></"
        "ListMultipartUploadsResult>"},
       [&] {
         auto page = client.ListMultipartUploadsPage(
             {.prefix = "dir/my ", .key_marker = "dir/a", .upload_id_marker = kVectorUploadId});
         EXPECT_TRUE(page.has_value()) << page.error().Text();
         return page.has_value();
       },
       "GET",
       "/?uploads&prefix=dir%2Fmy%20&key-marker=dir%2Fa&upload-id-marker=" + kVectorUploadIdQuery,
       {},
       "",
       kEmpty,
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
       "Signature=061684f26718d2215bce898fe52b591a89edafb0a7ba7726f7914f4958d740f7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer = &c.answer;
    std::size_t before = server.Seen().size();
    EXPECT_TRUE(c.call());
    auto seen = server.Seen();
    ASSERT_EQ(seen.size(), before + 1);
    const auto& request = seen.back();
    EXPECT_EQ(request.method, c.method);
    // Through a proxy the request line carries the whole URL.
    EXPECT_EQ(request.target, "http://examplebucket.s3.amazonaws.com" + c.target);
    EXPECT_EQ(request.headers.Get("Host"), "examplebucket.s3.amazonaws.com");
    EXPECT_EQ(request.headers.Get("X-Amz-Date"), "20130524T000000Z");
    EXPECT_EQ(request.headers.Get("X-Amz-Content-Sha256"), c.payload_hash);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(request.headers.Get(name), value) << name;
    EXPECT_EQ(request.body, c.body);
    EXPECT_EQ(request.headers.Get("Authorization"),
              std::string(kVectorCredential) + c.authorization);
  }
}

// ---- Against s3rver (scripts/services start) ----

std::map<std::string, std::string> ReadEnvFile(const std::filesystem::path& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::size_t eq = line.find('=');
    if (eq != std::string::npos && !line.starts_with('#'))
      values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// MOKU_SERVICES_DIR, else the nearest .services/ above the working directory.
std::filesystem::path PeerEnvFile() {
  if (const char* dir = std::getenv("MOKU_SERVICES_DIR"); dir != nullptr && *dir != '\0') {
    return std::filesystem::path(dir) / "s3" / "env";
  }
  std::error_code error;
  for (auto dir = std::filesystem::current_path(error); !error && !dir.empty();
       dir = dir.parent_path()) {
    auto candidate = dir / ".services" / "s3" / "env";
    if (std::filesystem::exists(candidate)) return candidate;
    if (dir == dir.parent_path()) break;
  }
  return {};
}

std::string Md5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::uint16_t DeadPort() {
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(probe, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(probe);
  return ntohs(addr.sin_port);
}

class S3Peer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::path env_file = PeerEnvFile();
    if (env_file.empty() || !std::filesystem::exists(env_file)) {
      GTEST_SKIP() << "no s3rver: .services/s3/env not found (run scripts/services start, or set "
                      "MOKU_SERVICES_DIR)";
    }
    env_ = ReadEnvFile(env_file);
    config_ = Config{.endpoint = env_["S3_ENDPOINT"],
                     .region = env_["S3_REGION"],
                     .access_key = env_["S3_ACCESS_KEY"],
                     .secret_key = env_["S3_SECRET_KEY"],
                     .bucket = env_["S3_BUCKET"],
                     .path_style = true,
                     .connect_timeout = milliseconds(2000),
                     .timeout = milliseconds(10000)};
    client_.emplace(MakeClient(config_));
    // Tests run side by side in separate processes: each keeps to its own prefix.
    std::random_device random;
    prefix_ = fmt::format(
        "{}-{:08x}/", ::testing::UnitTest::GetInstance()->current_test_info()->name(), random());
  }

  // Port of the peer's endpoint, for hooks that send GETs elsewhere.
  std::string Port() const {
    const std::string& endpoint = env_.at("S3_ENDPOINT");
    return endpoint.substr(endpoint.rfind(':') + 1);
  }

  net::Response Fetch(const std::string& method, const std::string& url, const Pairs& headers,
                      std::string body = {}) {
    net::Request request{.method = method, .url = url, .headers = {}, .body = std::move(body)};
    for (const auto& [name, value] : headers) request.headers.Add(name, value);
    auto response = net::HttpClient(net::Options{.timeout = milliseconds(10000)}).Send(request);
    EXPECT_TRUE(response.has_value()) << response.error().Message();
    return response ? *response : net::Response{};
  }

  void Put(const std::string& key, std::string body, std::string content_type = "text/plain") {
    auto put = client_->PutObject(key, std::move(body), {{"Content-Type", content_type}});
    ASSERT_TRUE(put.has_value()) << put.error().Text();
  }

  std::map<std::string, std::string> env_;
  Config config_;
  std::optional<Client> client_;
  std::string prefix_;
};

TEST_F(S3Peer, PresignedPutNeedsExactlyTheSignedHeaders) {
  const std::string key = prefix_ + "up load+1.txt";
  PresignOptions options{.expires = seconds(600),
                         .headers = {{"Content-Type", "text/plain"}, {"X-Amz-Acl", "private"}},
                         .query = {}};
  auto presigned = client_->PresignPut(key, options);
  ASSERT_TRUE(presigned.has_value()) << presigned.error().Text();

  struct Case {
    std::string name;
    Pairs headers;
    int status;
  };
  const Case cases[] = {
      {"another Content-Type", {{"Content-Type", "text/html"}, {"X-Amz-Acl", "private"}}, 403},
      {"another ACL", {{"Content-Type", "text/plain"}, {"X-Amz-Acl", "public-read"}}, 403},
      {"exactly the signed headers", presigned->headers, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::Response response = Fetch("PUT", presigned->url, c.headers, "hello, bucket");
    EXPECT_EQ(response.status, c.status) << response.body;
    if (c.status == 403) {
      EXPECT_NE(response.body.find("SignatureDoesNotMatch"), std::string::npos);
    }
  }
  auto head = client_->HeadObject(key);
  ASSERT_TRUE(head.has_value()) << head.error().Text();
  EXPECT_EQ(head->etag, "\"" + Md5Hex("hello, bucket") + "\"");
  EXPECT_EQ(head->content_type, "text/plain");
  EXPECT_EQ(head->size, 13);
}

TEST_F(S3Peer, PresignedPutWithSignedSizeTakesOnlyThatSize) {
  const std::string key = prefix_ + "sized.bin";
  const std::string exact(1000, 'x');
  PresignOptions options{.expires = seconds(600),
                         .headers = {{"Content-Type", "application/octet-stream"},
                                     {"Content-Length", std::to_string(exact.size())}},
                         .query = {}};
  auto presigned = client_->PresignPut(key, options);
  ASSERT_TRUE(presigned.has_value()) << presigned.error().Text();
  EXPECT_NE(presigned->url.find("X-Amz-SignedHeaders=content-length%3Bcontent-type%3Bhost"),
            std::string::npos);

  // The HTTP client sends the true length of each body, whatever the header list says.
  struct Case {
    std::string name;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"one byte more", exact + "y", 403},
      {"much larger", std::string(5000, 'z'), 403},
      {"one byte less", exact.substr(1), 403},
      {"exactly the signed size", exact, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::Response response = Fetch("PUT", presigned->url, presigned->headers, c.body);
    EXPECT_EQ(response.status, c.status) << response.body;
    if (c.status == 403) {
      EXPECT_NE(response.body.find("SignatureDoesNotMatch"), std::string::npos);
    }
  }
  auto head = client_->HeadObject(key);
  ASSERT_TRUE(head.has_value()) << head.error().Text();
  EXPECT_EQ(head->size, 1000);
  EXPECT_EQ(head->etag, "\"" + Md5Hex(exact) + "\"");
}

TEST_F(S3Peer, HeadFindsObjectsAndTellsMissingKeysApart) {
  const std::string key = prefix_ + "\xE6\x96\x87\xE4\xBB\xB6 (1).json";
  Put(key, "{\"a\":1}", "application/json");
  auto head = client_->HeadObject(key);
  ASSERT_TRUE(head.has_value()) << head.error().Text();
  EXPECT_EQ(head->etag, "\"" + Md5Hex("{\"a\":1}") + "\"");
  EXPECT_EQ(head->content_type, "application/json");
  EXPECT_FALSE(head->last_modified.empty());

  auto missing = client_->HeadObject(prefix_ + "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().NotFound());
  EXPECT_EQ(missing.error().code, "NotFound");
  EXPECT_EQ(missing.error().Text(), "NotFound: Not Found (status 404)");
}

TEST_F(S3Peer, PresignedGetReturnsTheBytesWithResponseOverrides) {
  const std::string key = prefix_ + "dir/a b+c.txt";
  const std::string body = "line one\nline two\n";
  Put(key, body);
  struct Case {
    std::string name;
    Pairs query;
    std::string disposition;
  };
  const std::string escaped = "attachment;filename=\"" + util::QueryEscape("a b.txt") + "\"";
  const Case cases[] = {
      {"plain", {}, ""},
      {"escaped file name",
       {{"response-content-disposition", escaped}},
       "attachment;filename=\"a+b.txt\""},
      {"characters encodeURIComponent keeps",
       {{"response-content-disposition", "attachment; filename=\"it's (1)!*.txt\""}},
       "attachment; filename=\"it's (1)!*.txt\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto presigned =
        client_->PresignGet(key, {.expires = seconds(600), .headers = {}, .query = c.query});
    ASSERT_TRUE(presigned.has_value()) << presigned.error().Text();
    net::Response response = Fetch("GET", presigned->url, {});
    EXPECT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(response.body, body);
    EXPECT_EQ(response.headers.Get("Content-Disposition").value_or(""), c.disposition);

    // Any change to what was signed is refused.
    std::string tampered = presigned->url;
    tampered.back() = tampered.back() == '0' ? '1' : '0';
    EXPECT_EQ(Fetch("GET", tampered, {}).status, 403);
  }
}

TEST_F(S3Peer, ListObjectsFollowsTruncatedPagesFromTheLastKey) {
  std::vector<std::string> keys;
  for (int i = 0; i < 5; ++i) keys.push_back(fmt::format("{}item {}.txt", prefix_, i));
  for (const auto& key : keys) Put(key, key);
  Put(prefix_ + "sub/inner.txt", "x");
  keys.push_back(prefix_ + "sub/inner.txt");

  auto first =
      client_->ListObjectsPage({.prefix = prefix_, .marker = {}, .delimiter = {}, .max_keys = 2});
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_TRUE(first->truncated);
  EXPECT_TRUE(first->next_marker.empty());
  ASSERT_EQ(first->objects.size(), 2u);

  auto all = client_->ListObjects(prefix_, 2);
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  std::vector<std::string> listed;
  for (const auto& object : *all) {
    listed.push_back(object.key);
    EXPECT_EQ(object.etag, "\"" + Md5Hex(object.key == keys.back() ? "x" : object.key) + "\"");
  }
  EXPECT_EQ(listed, keys);

  auto delimited =
      client_->ListObjectsPage({.prefix = prefix_, .marker = {}, .delimiter = "/", .max_keys = 0});
  ASSERT_TRUE(delimited.has_value()) << delimited.error().Text();
  EXPECT_EQ(delimited->objects.size(), 5u);
  EXPECT_EQ(delimited->common_prefixes, std::vector<std::string>{prefix_ + "sub/"});

  auto none = client_->ListObjects(prefix_ + "nothing-here/");
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_TRUE(none->empty());
}

TEST_F(S3Peer, CopyDeleteAndDeleteMany) {
  const std::string source = prefix_ + "source file.txt";
  const std::string target = prefix_ + "copies/target \xC3\xA9.txt";
  Put(source, "copied bytes");

  auto copy = client_->CopyObject(source, target);
  ASSERT_TRUE(copy.has_value()) << copy.error().Text();
  EXPECT_EQ(copy->etag, "\"" + Md5Hex("copied bytes") + "\"");
  auto head = client_->HeadObject(target);
  ASSERT_TRUE(head.has_value()) << head.error().Text();
  EXPECT_EQ(head->etag, copy->etag);

  auto missing_source = client_->CopyObject(prefix_ + "absent", target);
  ASSERT_FALSE(missing_source.has_value());
  EXPECT_EQ(missing_source.error().code, "NoSuchKey");
  EXPECT_EQ(missing_source.error().status, 404);

  ASSERT_TRUE(client_->DeleteObject(source).has_value());
  EXPECT_TRUE(client_->HeadObject(source).error().NotFound());
  // Deleting what is not there is no error.
  EXPECT_TRUE(client_->DeleteObject(source).has_value());

  Put(prefix_ + "x 1", "1");
  Put(prefix_ + "x 2", "2");
  const std::vector<std::string> doomed = {target, prefix_ + "x 1", prefix_ + "x 2",
                                           prefix_ + "never existed"};
  auto deleted = client_->DeleteObjects(doomed);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().Text();
  EXPECT_EQ(deleted->deleted, doomed);
  EXPECT_TRUE(deleted->errors.empty());
  auto left = client_->ListObjects(prefix_);
  ASSERT_TRUE(left.has_value()) << left.error().Text();
  EXPECT_TRUE(left->empty());
}

TEST_F(S3Peer, BucketCorsRoundTrip) {
  // A bucket of its own: rewriting CORS would disturb the other tests' bucket.
  Config config = config_;
  config.bucket = env_["S3_CORS_BUCKET"];
  auto own = Client::Make(config);
  ASSERT_TRUE(own.has_value());
  auto before = own->GetBucketCors();
  ASSERT_TRUE(before.has_value()) << before.error().Text();
  ASSERT_FALSE(before->empty()) << "the peer's bucket starts with the upload rule";

  std::vector<CorsRule> rules = *before;
  rules.push_back({"extra",
                   {"x-amz-meta-a"},
                   {"HEAD", "DELETE"},
                   {"https://app.example"},
                   {"ETag", "x-amz-request-id"},
                   60});
  auto put = own->PutBucketCors(rules);
  ASSERT_TRUE(put.has_value()) << put.error().Text();
  auto after = own->GetBucketCors();
  ASSERT_TRUE(after.has_value()) << after.error().Text();
  EXPECT_EQ(*after, rules);

  ASSERT_TRUE(own->PutBucketCors(*before).has_value());
  auto restored = own->GetBucketCors();
  ASSERT_TRUE(restored.has_value()) << restored.error().Text();
  EXPECT_EQ(*restored, *before);
}

TEST_F(S3Peer, HookSendsGetsToTheCustomHostOnly) {
  const std::string key = prefix_ + "hooked.txt";
  Put(key, "via the custom host");

  // "localhost" reaches the same peer under another host name, so only a
  // signature computed for the rewritten host is accepted.
  Client aliased =
      MakeClient(config_, {}, [port = Port()](Url& url) { url.host = "localhost:" + port; });
  auto presigned = aliased.PresignGet(key, {.expires = seconds(600), .headers = {}, .query = {}});
  ASSERT_TRUE(presigned.has_value());
  EXPECT_TRUE(presigned->url.starts_with("http://localhost:" + Port() + "/")) << presigned->url;
  net::Response response = Fetch("GET", presigned->url, {});
  EXPECT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(response.body, "via the custom host");
  auto listed = aliased.ListObjects(prefix_);
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  EXPECT_EQ(listed->size(), 1u);

  // A custom host where nothing listens: GETs fail there, the rest still
  // reaches the endpoint.
  Client dead = MakeClient(
      config_, {}, [port = DeadPort()](Url& url) { url.host = fmt::format("127.0.0.1:{}", port); });
  EXPECT_TRUE(dead.HeadObject(key).has_value());
  EXPECT_TRUE(dead.PutObject(prefix_ + "other.txt", "x").has_value());
  EXPECT_TRUE(dead.CopyObject(key, prefix_ + "copy.txt").has_value());
  EXPECT_TRUE(dead.DeleteObjects({prefix_ + "copy.txt"}).has_value());
  for (auto error : {dead.ListObjects(prefix_).error(), dead.GetBucketCors().error()}) {
    EXPECT_EQ(error.status, 0);
    EXPECT_EQ(error.code, "RequestError");
    EXPECT_NE(error.message.find("Couldn't connect to server"), std::string::npos) << error.message;
  }
}

TEST_F(S3Peer, ErrorsCarryTheServicesCodeAndMessage) {
  Put(prefix_ + "k", "v");
  Config wrong_secret = config_;
  wrong_secret.secret_key = "not-the-secret";
  Config other_bucket = config_;
  other_bucket.bucket = "no-such-bucket";
  struct Case {
    std::string name;
    Config config;
    Clock clock;
    int status;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"wrong secret",
       wrong_secret,
       {},
       403,
       "SignatureDoesNotMatch",
       "The request signature we calculated does not match the signature you provided. Check your "
       "key and signing method."},
      {"clock an hour slow", config_, [] { return system_clock::now() - hours(1); }, 403,
       "RequestTimeTooSkewed",
       "The difference between the request time and the current time is too large."},
      {"no such bucket",
       other_bucket,
       {},
       404,
       "NoSuchBucket",
       "The specified bucket does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client = MakeClient(c.config, c.clock);
    auto listed = client.ListObjects(prefix_);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().status, c.status);
    EXPECT_EQ(listed.error().code, c.code);
    EXPECT_EQ(listed.error().message, c.message);
    EXPECT_EQ(listed.error().Text(),
              fmt::format("{}: {} (status {})", c.code, c.message, c.status));
  }
  // HEAD answers carry no body: the status alone names the failure.
  Client client = MakeClient(wrong_secret);
  auto head = client.HeadObject(prefix_ + "k");
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().Text(), "Forbidden: Forbidden (status 403)");
}

}  // namespace
}  // namespace moku::s3
