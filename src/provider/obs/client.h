// Huawei Cloud OBS: its request signature ("OBS AK:base64(HMAC-SHA1)") and
// the bucket CORS calls, over net::HttpClient. Thread-safe after
// construction: calls only read the client, provided the clock may be called
// concurrently.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_client.h"
#include "provider/s3/xml.h"
#include "provider/vendor/vendor.h"

namespace moku::obs {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// What is signed: method, the Content-MD5, Content-Type and Date fields,
// every x-obs-* field, and the resource ("/bucket/object" or "/bucket/"
// followed by its sub-resources, e.g. "?cors").
struct Message {
  std::string_view method{};
  std::string_view resource{};
  const Pairs* headers = nullptr;
};

std::string StringToSign(const Message& message);
// base64(HMAC-SHA1(secret, string to sign))
std::string Signature(std::string_view secret, std::string_view string_to_sign);

using CorsRule = s3::CorsRule;
// This service's element order; no namespace.
const s3::CorsStyle& CorsStyle();

inline constexpr std::string_view kEndpointNotSet = "endpoint is not set";

class Client {
 public:
  // `endpoint` is "obs.<region>.myhuaweicloud.com" (HTTPS) or
  // "http(s)://host[:port]"; blank fails with kEndpointNotSet. No request is made.
  static util::Result<Client> Make(std::string access_key, std::string secret,
                                   std::string_view endpoint, vendor::Clock clock = {},
                                   net::Options http = {});

  // No configuration: status 404, code NoSuchCORSConfiguration.
  vendor::Result<std::vector<CorsRule>> GetBucketCors(std::string_view bucket) const;
  // Replaces every rule of the bucket.
  vendor::Result<> PutBucketCors(std::string_view bucket, const std::vector<CorsRule>& rules) const;

 private:
  Client() = default;
  vendor::Result<net::Response> Send(std::string_view method, std::string_view bucket,
                                     std::string_view sub_resource, net::Headers headers,
                                     std::string body) const;

  vendor::Endpoint endpoint_;
  std::string access_key_;
  std::string secret_;
  vendor::Clock clock_;
  net::HttpClient http_;
};

}  // namespace moku::obs
