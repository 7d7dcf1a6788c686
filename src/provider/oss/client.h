// Alibaba Cloud OSS: its V4 request signature (OSS4-HMAC-SHA256; OSS has
// withdrawn V1 for new buckets) and the bucket CORS calls, over
// net::HttpClient. Thread-safe after construction: calls only read the
// client, provided the clock may be called concurrently.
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

namespace moku::oss {

using Pairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

// What is signed. Query values and header fields as meant, not yet encoded;
// a query parameter with an empty value is signed without "=". Signed
// headers are Content-Type, Content-MD5, every x-oss-* field and those named
// in `additional_headers`.
struct Message {
  std::string_view method{};
  std::string_view bucket{};
  std::string_view key{};
  const Pairs* query = nullptr;
  const Pairs* headers = nullptr;
  const std::vector<std::string>* additional_headers = nullptr;
};

std::string CanonicalRequest(const Message& message, std::string_view payload_hash);
// `time` is "20231216T162057Z"; `region` the region id ("cn-hangzhou").
std::string StringToSign(std::string_view time, std::string_view region,
                         std::string_view canonical_request);
std::string Signature(std::string_view secret, std::string_view time, std::string_view region,
                      std::string_view canonical_request);
std::string Authorization(std::string_view access_key, std::string_view secret,
                          std::string_view time, std::string_view region, const Message& message,
                          std::string_view payload_hash);

// The region id of an OSS endpoint host ("oss-cn-hangzhou.aliyuncs.com" and
// "oss-cn-hangzhou-internal.aliyuncs.com" give "cn-hangzhou"); empty when the
// host does not name one.
std::string RegionOfEndpoint(std::string_view host);

using CorsRule = s3::CorsRule;
// This service's element order; no namespace.
const s3::CorsStyle& CorsStyle();

class Client {
 public:
  // `endpoint` is "oss-<region>.aliyuncs.com" or "http(s)://host[:port]"
  // (HTTPS when no scheme is given). The signing region comes from the
  // endpoint, else from `region` (a leading "oss-" dropped); when neither
  // names one, calls fail without a request. Construction makes none either.
  static util::Result<Client> Make(std::string_view endpoint, std::string access_key,
                                   std::string secret, std::string_view region = {},
                                   vendor::Clock clock = {}, net::Options http = {});

  // No configuration: status 404, code NoSuchCORSConfiguration.
  vendor::Result<std::vector<CorsRule>> GetBucketCors(std::string_view bucket) const;
  // Replaces every rule of the bucket.
  vendor::Result<> PutBucketCors(std::string_view bucket, const std::vector<CorsRule>& rules) const;

  const std::string& region() const { return region_; }

 private:
  Client() = default;
  vendor::Result<net::Response> Send(std::string_view method, std::string_view bucket, Pairs query,
                                     net::Headers headers, std::string body) const;

  vendor::Endpoint endpoint_;
  std::string region_;
  std::string access_key_;
  std::string secret_;
  vendor::Clock clock_;
  net::HttpClient http_;
};

}  // namespace moku::oss
