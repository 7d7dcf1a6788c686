/*
 * Signs Tencent COS requests and sends the bucket CORS calls with that signature. Canonical turns
 * query and headers into sorted text plus a list of names, FormatRequest joins these with method
 * and path, and Authorization hashes the result under a key derived for one time window.
 * Client::Send takes the window from the clock, signs, and only then builds the URL and runs the
 * exchange. GetBucketCors and PutBucketCors both go through Send and differ in body and in how
 * they treat the answer.
 */
#include "provider/cos/client.h"

#include <algorithm>

#include <fmt/format.h>

#include "provider/s3/sigv4.h"
#include "util/text.h"

namespace moku::cos {
namespace {

// Lower-cased, encoded and sorted: "k1=v1&k2=v2" and "k1;k2".
std::pair<std::string, std::string> Canonical(const Pairs* pairs) {
  std::vector<std::pair<std::string, std::string>> encoded;
  if (pairs != nullptr) {
    for (const auto& [name, value] : *pairs) {
      // Lower-casing comes before encoding so that escapes keep their upper-case hex: "Prefix"
      // with "b/c" gives prefix=b%2Fc. Values keep their case.
      encoded.emplace_back(s3::UriEncode(util::AsciiLower(name)), s3::UriEncode(value));
    }
  }
  std::sort(encoded.begin(), encoded.end());
  std::string joined;
  std::string names;
  for (const auto& [name, value] : encoded) {
    // Tests joined, not names: after one pair joined holds at least "=", even if the name was
    // empty.
    if (!joined.empty()) {
      joined += '&';
      names += ';';
    }
    joined += name + '=' + value;
    names += name;
  }
  return {std::move(joined), std::move(names)};
}

}  // namespace

Formatted FormatRequest(const Message& message) {
  auto [parameters, param_list] = Canonical(message.query);
  auto [headers, header_list] = Canonical(message.headers);
  Formatted out;
  // The path goes in unencoded. Each part ends in a newline, so an empty query or header set still
  // leaves its blank line.
  out.http_string = fmt::format("{}\n{}\n{}\n{}\n", util::AsciiLower(message.method), message.path,
                                parameters, headers);
  out.header_list = std::move(header_list);
  out.url_param_list = std::move(param_list);
  return out;
}

// Returns hex text, and Authorization uses those characters, not the raw digest bytes, as the key
// of the second HMAC.
std::string SignKey(std::string_view secret_key, std::string_view key_time) {
  return vendor::Hex(vendor::HmacSha1(secret_key, key_time));
}

std::string StringToSign(std::string_view key_time, std::string_view http_string) {
  return fmt::format("sha1\n{}\n{}\n", key_time, vendor::Sha1Hex(http_string));
}

std::string Authorization(std::string_view secret_id, std::string_view secret_key,
                          std::string_view key_time, const Message& message) {
  Formatted formatted = FormatRequest(message);
  std::string signature = vendor::Hex(vendor::HmacSha1(
      SignKey(secret_key, key_time), StringToSign(key_time, formatted.http_string)));
  return fmt::format(
      "q-sign-algorithm=sha1&q-ak={}&q-sign-time={}&q-key-time={}&q-header-list={}"
      "&q-url-param-list={}&q-signature={}",
      secret_id, key_time, key_time, formatted.header_list, formatted.url_param_list, signature);
}

const s3::CorsStyle& CorsStyle() {
  using s3::CorsElement;
  static const s3::CorsStyle style{
      nullptr,
      {CorsElement::kId, CorsElement::kAllowedOrigin, CorsElement::kAllowedMethod,
       CorsElement::kAllowedHeader, CorsElement::kMaxAge, CorsElement::kExposeHeader}};
  return style;
}

util::Result<Client> Client::Make(std::string_view bucket_url, std::string secret_id,
                                  std::string secret_key, net::Options options,
                                  vendor::Clock clock) {
  // Only scheme and host are kept from the URL; Send always requests the path "/".
  auto url = vendor::ParseUrl(bucket_url);
  if (!url) return std::unexpected(url.error());
  Client client;
  client.scheme_ = url->scheme;
  client.host_ = url->host;
  client.secret_id_ = std::move(secret_id);
  client.secret_key_ = std::move(secret_key);
  client.clock_ = vendor::OrSystemClock(std::move(clock));
  client.http_ = net::HttpClient(options);
  return client;
}

vendor::Result<net::Response> Client::Send(std::string_view method, Pairs query,
                                           net::Headers headers, std::string body) const {
  // Host has to be set before signing so that it appears in the signed header list.
  headers.Set("Host", host_);
  auto start = std::chrono::floor<std::chrono::seconds>(clock_()).time_since_epoch().count();
  // With a start of 1557989151 this gives "1557989151;1557992751", 3600 seconds apart.
  std::string key_time = fmt::format("{};{}", start, start + kSignatureLifetime.count());
  Message message{.method = method, .path = "/", .query = &query, .headers = &headers.Fields()};
  // The value is computed before Add runs, so the signature does not cover the Authorization
  // header itself.
  headers.Add("Authorization", Authorization(secret_id_, secret_key_, key_time, message));

  std::string url = scheme_ + "://" + host_ + "/";
  s3::AppendQuery(url, query);
  net::Request request{.method = std::string(method),
                       .url = std::move(url),
                       .headers = std::move(headers),
                       .body = std::move(body)};
  return vendor::Exchange(http_, request, "x-cos-request-id");
}

vendor::Result<std::vector<CorsRule>> Client::GetBucketCors() const {
  auto response = Send("GET", {{"cors", ""}}, {}, {});
  if (!response) return std::unexpected(response.error());
  return vendor::ParsedAnswer(*response, s3::ParseCorsConfiguration(response->body));
}

vendor::Result<> Client::PutBucketCors(const std::vector<CorsRule>& rules) const {
  std::string body = s3::BuildCorsConfiguration(rules, CorsStyle());
  // The digest must be taken while body is intact; the call below moves it away.
  net::Headers headers{{"Content-Type", "application/xml"}, {"Content-MD5", s3::Base64Md5(body)}};
  auto response = Send("PUT", {{"cors", ""}}, std::move(headers), std::move(body));
  if (!response) return std::unexpected(response.error());
  return {};
}

}  // namespace moku::cos
