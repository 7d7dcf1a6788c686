// Tencent Cloud COS: its request signature (q-sign-algorithm=sha1) and the
// bucket CORS calls, over net::HttpClient. Thread-safe after construction:
// calls only read the client, provided the clock may be called concurrently.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_client.h"
#include "provider/s3/xml.h"
#include "provider/vendor/vendor.h"

namespace moku::cos {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// What is signed: the decoded path, query parameters and header fields as
// meant (not yet encoded), in any order and case.
struct Message {
  std::string_view method{};
  std::string_view path{};
  const Pairs* query = nullptr;
  const Pairs* headers = nullptr;
};

// The formatted request and the key lists that name what it covers.
struct Formatted {
  std::string http_string{};
  std::string header_list{};     // "content-md5;host"
  std::string url_param_list{};  // "cors"
};

Formatted FormatRequest(const Message& message);
// hex(HMAC-SHA1(secret key, "<start>;<end>"))
std::string SignKey(std::string_view secret_key, std::string_view key_time);
std::string StringToSign(std::string_view key_time, std::string_view http_string);
// The whole Authorization value, "q-sign-algorithm=sha1&q-ak=...&q-signature=...".
std::string Authorization(std::string_view secret_id, std::string_view secret_key,
                          std::string_view key_time, const Message& message);

using CorsRule = s3::CorsRule;
// This service's element order; no namespace.
const s3::CorsStyle& CorsStyle();

class Client {
 public:
  // `bucket_url` is "https://<bucket>-<appid>.cos.<region>.myqcloud.com"
  // (any scheme and host[:port]); it is parsed, no request is made.
  static util::Result<Client> Make(std::string_view bucket_url, std::string secret_id,
                                   std::string secret_key, net::Options options = {},
                                   vendor::Clock clock = {});

  // No configuration: status 404, code NoSuchCORSConfiguration.
  vendor::Result<std::vector<CorsRule>> GetBucketCors() const;
  // Replaces every rule of the bucket.
  vendor::Result<> PutBucketCors(const std::vector<CorsRule>& rules) const;

  // "https://bucket.host" as parsed.
  std::string BucketUrl() const { return scheme_ + "://" + host_; }
  const net::HttpClient& http() const { return http_; }

  // Signatures are valid from now for this long.
  static constexpr std::chrono::seconds kSignatureLifetime{3600};

 private:
  Client() = default;
  vendor::Result<net::Response> Send(std::string_view method, Pairs query, net::Headers headers,
                                     std::string body) const;

  std::string scheme_;
  std::string host_;
  std::string secret_id_;
  std::string secret_key_;
  vendor::Clock clock_;
  net::HttpClient http_;
};

}  // namespace moku::cos
