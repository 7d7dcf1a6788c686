/*
 * Computes OSS V4 signatures and uses them for the bucket CORS calls. A Message is turned into a
 * canonical request, whose hash goes into the string to sign; a key derived from the secret, day
 * and region signs that, and Authorization assembles the header value. The client settles its
 * signing region once, in Make, and Send refuses to work without one. Send must give the signature
 * and the request the same time, query and header fields.
 */
#include "provider/oss/client.h"

#include <algorithm>

#include <fmt/format.h>

#include "provider/s3/sigv4.h"
#include "util/text.h"

namespace moku::oss {
namespace {

constexpr std::string_view kAlgorithm = "OSS4-HMAC-SHA256";

// Uses only the day of the time: "20231216T162057Z" and "cn-hangzhou" give
// "20231216/cn-hangzhou/oss/aliyun_v4_request". The string to sign and the Credential both take it
// from here, so they cannot differ.
std::string Scope(std::string_view time, std::string_view region) {
  return fmt::format("{}/{}/oss/aliyun_v4_request", time.substr(0, 8), region);
}

// Gives the lower-cased names sorted, without duplicates and joined by semicolons: "Host", "ETag",
// "host" become "etag;host". A null list gives an empty string.
std::string AdditionalList(const Message& message) {
  std::vector<std::string> names;
  if (message.additional_headers != nullptr) {
    for (const auto& name : *message.additional_headers) names.push_back(util::AsciiLower(name));
  }
  std::sort(names.begin(), names.end());
  // std::unique drops only adjacent duplicates, so the sort has to come first.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ';';
    out += name;
  }
  return out;
}

}  // namespace

std::string CanonicalRequest(const Message& message, std::string_view payload_hash) {
  // The path holds the bucket even when the URL carries it in the host name. Bucket "b" without a
  // key gives "/b/"; without a bucket the path is "/" and the key.
  std::string path = "/";
  if (!message.bucket.empty()) {
    path += message.bucket;
    path += '/';
  }
  path += message.key;

  std::vector<std::pair<std::string, std::string>> query;
  if (message.query != nullptr) {
    for (const auto& [name, value] : *message.query) {
      query.emplace_back(s3::UriEncode(name), s3::UriEncode(value));
    }
  }
  // Sorted after encoding, because encoding can change the order: "a-" comes before "a:", but
  // "a%3A" comes before "a-".
  std::sort(query.begin(), query.end());
  std::string canonical_query;
  for (const auto& [name, value] : query) {
    if (!canonical_query.empty()) canonical_query += '&';
    canonical_query += name;
    if (!value.empty()) canonical_query += '=' + value;
  }

  std::string additional = AdditionalList(message);
  std::vector<std::pair<std::string, std::string>> headers;
  if (message.headers != nullptr) {
    for (const auto& [name, value] : *message.headers) {
      std::string lower = util::AsciiLower(name);
      // The semicolons on both sides make this a match of whole names, so a listed "x-host" does
      // not also select "host".
      bool listed = (';' + additional + ';').find(';' + lower + ';') != std::string::npos;
      if (lower == "content-type" || lower == "content-md5" || lower.starts_with("x-oss-") ||
          listed) {
        headers.emplace_back(std::move(lower), std::string(util::TrimBlanks(value)));
      }
    }
  }
  // Compares names alone and is stable, so repeated fields keep their order, each on a line of its
  // own.
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonical_headers;
  for (const auto& [name, value] : headers) canonical_headers += name + ':' + value + '\n';

  // Each header line brings its own newline, so the one after the header block leaves an empty
  // line. With no additional headers, a second empty line precedes the payload hash.
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", message.method, s3::UriEncode(path, true),
                     canonical_query, canonical_headers, additional, payload_hash);
}

std::string StringToSign(std::string_view time, std::string_view region,
                         std::string_view canonical_request) {
  return fmt::format("{}\n{}\n{}\n{}", kAlgorithm, time, Scope(time, region),
                     s3::HexSha256(canonical_request));
}

std::string Signature(std::string_view secret, std::string_view time, std::string_view region,
                      std::string_view canonical_request) {
  // Each digest is the key of the next step: day, region, service, then the fixed terminator. Day
  // and region must equal those in the scope of the string to sign. Only the final digest is
  // written as hex.
  std::string key = vendor::HmacSha256("aliyun_v4" + std::string(secret), time.substr(0, 8));
  key = vendor::HmacSha256(key, region);
  key = vendor::HmacSha256(key, "oss");
  key = vendor::HmacSha256(key, "aliyun_v4_request");
  return vendor::Hex(vendor::HmacSha256(key, StringToSign(time, region, canonical_request)));
}

std::string Authorization(std::string_view access_key, std::string_view secret,
                          std::string_view time, std::string_view region, const Message& message,
                          std::string_view payload_hash) {
  // The same function builds the list inside the canonical request, so the names announced here
  // are the names signed. An empty list leaves the whole AdditionalHeaders part out.
  std::string additional = AdditionalList(message);
  std::string signature = Signature(secret, time, region, CanonicalRequest(message, payload_hash));
  return fmt::format("{} Credential={}/{}{}{},Signature={}", kAlgorithm, access_key,
                     Scope(time, region),
                     additional.empty() ? "" : ",AdditionalHeaders=", additional, signature);
}

std::string RegionOfEndpoint(std::string_view host) {
  // Cuts off a port; without a colon, find gives npos and the host stays whole.
  host = host.substr(0, host.find(':'));
  constexpr std::string_view kSuffix = ".aliyuncs.com";
  if (!host.starts_with("oss-") || !host.ends_with(kSuffix)) return {};
  // The prefix ends in "-" and the suffix starts with ".", so they cannot overlap and the length
  // cannot underflow. "oss-cn-hangzhou.aliyuncs.com" has 28 characters: 28 - 4 - 13 leaves the 11
  // of "cn-hangzhou".
  std::string_view region = host.substr(4, host.size() - 4 - kSuffix.size());
  if (region.ends_with("-internal")) region.remove_suffix(9);
  // The acceleration endpoints serve every region and name none.
  if (region.empty() || region.find('.') != std::string_view::npos ||
      region.starts_with("accelerate")) {
    return {};
  }
  return std::string(region);
}

const s3::CorsStyle& CorsStyle() {
  using s3::CorsElement;
  // Built once on first use, which C++ makes safe between threads, and only read afterwards.
  static const s3::CorsStyle style{
      nullptr,
      {CorsElement::kAllowedOrigin, CorsElement::kAllowedMethod, CorsElement::kAllowedHeader,
       CorsElement::kExposeHeader, CorsElement::kMaxAge}};
  return style;
}

util::Result<Client> Client::Make(std::string_view endpoint, std::string access_key,
                                  std::string secret, std::string_view region, vendor::Clock clock,
                                  net::Options http) {
  auto parsed = vendor::ParseEndpoint(endpoint);
  if (!parsed) return std::unexpected(parsed.error());
  Client client;
  client.endpoint_ = std::move(*parsed);
  // The endpoint's own region wins over the argument, which is looked at only when the host names
  // none.
  client.region_ = RegionOfEndpoint(client.endpoint_.host);
  if (client.region_.empty()) {
    std::string_view fallback = region;
    if (fallback.starts_with("oss-")) fallback.remove_prefix(4);
    // "auto" is what provider::New puts in for an unset region, not a name to sign with. The
    // region then stays empty and Send reports it.
    if (fallback != "auto") client.region_ = std::string(fallback);
  }
  client.access_key_ = std::move(access_key);
  client.secret_ = std::move(secret);
  client.clock_ = vendor::OrSystemClock(std::move(clock));
  client.http_ = net::HttpClient(http);
  return client;
}

vendor::Result<net::Response> Client::Send(std::string_view method, std::string_view bucket,
                                           Pairs query, net::Headers headers,
                                           std::string body) const {
  // Checked before the clock is read or a request built; status 0 marks an error that no service
  // answered.
  if (region_.empty()) {
    return std::unexpected(vendor::Error{
        .status = 0,
        .code = "InvalidArgument",
        .message = fmt::format("OSS endpoint \"{}\" names no region: set the storage's region "
                               "(e.g. cn-hangzhou)",
                               endpoint_.host),
        .request_id = {}});
  }
  // Read once, so that the x-oss-date field, the scope and the string to sign hold the same time.
  std::string time = s3::AmzDate(clock_());
  headers.Add("x-oss-date", time);
  headers.Add("x-oss-content-sha256", std::string(kUnsignedPayload));
  // Borrows the query and the header fields, so both must stay in place until the signature is
  // computed; they are moved or used for the URL only afterwards.
  Message message{.method = method,
                  .bucket = bucket,
                  .key = {},
                  .query = &query,
                  .headers = &headers.Fields(),
                  .additional_headers = nullptr};
  headers.Add("Authorization",
              Authorization(access_key_, secret_, time, region_, message, kUnsignedPayload));

  std::string url = fmt::format("{}://{}{}", endpoint_.scheme, endpoint_.BucketHost(bucket),
                                endpoint_.BucketPath(bucket));
  // Takes the same pairs that were signed, so a parameter cannot be in one and not in the other.
  s3::AppendQuery(url, query);
  net::Request request{.method = std::string(method),
                       .url = std::move(url),
                       .headers = std::move(headers),
                       .body = std::move(body)};
  return vendor::Exchange(http_, request, "x-oss-request-id");
}

vendor::Result<std::vector<CorsRule>> Client::GetBucketCors(std::string_view bucket) const {
  auto response = Send("GET", bucket, {{"cors", ""}}, {}, {});
  if (!response) return std::unexpected(response.error());
  return vendor::ParsedAnswer(*response, s3::ParseCorsConfiguration(response->body));
}

vendor::Result<> Client::PutBucketCors(std::string_view bucket,
                                       const std::vector<CorsRule>& rules) const {
  std::string body = s3::BuildCorsConfiguration(rules, CorsStyle());
  // The payload itself is sent as unsigned, but Content-MD5 is a signed header, so the signature
  // still depends on the body through its digest.
  net::Headers headers{{"Content-Type", "application/xml"}, {"Content-MD5", s3::Base64Md5(body)}};
  auto response = Send("PUT", bucket, {{"cors", ""}}, std::move(headers), std::move(body));
  if (!response) return std::unexpected(response.error());
  return {};
}

}  // namespace moku::oss
