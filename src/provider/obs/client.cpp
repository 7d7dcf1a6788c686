/*
 * Signs and sends the bucket CORS calls of one object storage service. Make checks the endpoint
 * and fills the client; each CORS call then goes through Send, which stamps the date, builds the
 * string to sign, adds the Authorization field and hands the request to the shared exchange. The
 * signature covers the header fields as they stand when it is computed, so signed fields must be
 * added before it.
 */
#include "provider/obs/client.h"

#include <algorithm>

#include <fmt/format.h>

#include "provider/s3/sigv4.h"
#include "util/text.h"

namespace moku::obs {
std::string StringToSign(const Message& message) {
  std::string md5;
  std::string type;
  std::string date;
  bool obs_date = false;
  std::vector<std::pair<std::string, std::string>> obs_headers;
  if (message.headers != nullptr) {
    // If one of the three single fields appears twice, the last value wins; Authorization matches
    // no branch and is never signed.
    for (const auto& [name, value] : *message.headers) {
      std::string lower = util::AsciiLower(name);
      if (lower == "content-md5") {
        md5 = util::TrimBlanks(value);
      } else if (lower == "content-type") {
        type = util::TrimBlanks(value);
      } else if (lower == "date") {
        date = util::TrimBlanks(value);
      } else if (lower.starts_with("x-obs-")) {
        obs_date = obs_date || lower == "x-obs-date";
        obs_headers.emplace_back(std::move(lower), std::string(util::TrimBlanks(value)));
      }
    }
  }
  // x-obs-date stands in for Date, which is then signed empty.
  if (obs_date) date.clear();
  // Stable, so that fields of the same name keep their order of arrival, which decides the order
  // of the joined values below.
  std::stable_sort(obs_headers.begin(), obs_headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonical;
  for (std::size_t i = 0; i < obs_headers.size(); ++i) {
    if (i > 0 && obs_headers[i].first == obs_headers[i - 1].first) {
      // The text so far ends in the newline of the previous value, and this turns it into a
      // separator: x-obs-meta-a with values 1 and 2 gives "x-obs-meta-a:1,2".
      canonical.back() = ',';
    } else {
      canonical += obs_headers[i].first + ':';
    }
    canonical += obs_headers[i].second + '\n';
  }
  // No newline stands between the last two places because each canonical header line already ends
  // in one. A GET of the CORS rules signs "GET", two empty lines, the date and "/bucket/?cors".
  return fmt::format("{}\n{}\n{}\n{}\n{}{}", message.method, md5, type, date, canonical,
                     message.resource);
}

std::string Signature(std::string_view secret, std::string_view string_to_sign) {
  return vendor::Base64(vendor::HmacSha1(secret, string_to_sign));
}

const s3::CorsStyle& CorsStyle() {
  using s3::CorsElement;
  // The order of this list is the element order handed to BuildCorsConfiguration; unlike the OSS
  // style it includes the rule's id.
  static const s3::CorsStyle style{
      nullptr,
      {CorsElement::kId, CorsElement::kAllowedMethod, CorsElement::kAllowedOrigin,
       CorsElement::kAllowedHeader, CorsElement::kMaxAge, CorsElement::kExposeHeader}};
  return style;
}

util::Result<Client> Client::Make(std::string access_key, std::string secret,
                                  std::string_view endpoint, vendor::Clock clock,
                                  net::Options http) {
  // Tested before parsing, so that a blank endpoint gets this fixed text instead of a parser
  // error.
  if (util::TrimBlanks(endpoint).empty()) {
    return util::Fail(std::string(kEndpointNotSet), util::ErrorKind::kInvalid);
  }
  auto parsed = vendor::ParseEndpoint(endpoint);
  if (!parsed) return std::unexpected(parsed.error());
  Client client;
  client.endpoint_ = std::move(*parsed);
  client.access_key_ = std::move(access_key);
  client.secret_ = std::move(secret);
  client.clock_ = vendor::OrSystemClock(std::move(clock));
  client.http_ = net::HttpClient(http);
  return client;
}

vendor::Result<net::Response> Client::Send(std::string_view method, std::string_view bucket,
                                           std::string_view sub_resource, net::Headers headers,
                                           std::string body) const {
  headers.Add("Date", vendor::HttpDate(clock_()));
  // The signed resource names the bucket in its path, whatever host and path the endpoint gives
  // the URL.
  std::string resource = fmt::format("/{}/?{}", bucket, sub_resource);
  std::string to_sign =
      StringToSign({.method = method, .resource = resource, .headers = &headers.Fields()});
  headers.Add("Authorization", fmt::format("OBS {}:{}", access_key_, Signature(secret_, to_sign)));

  net::Request request{
      .method = std::string(method),
      .url = fmt::format("{}://{}{}?{}", endpoint_.scheme, endpoint_.BucketHost(bucket),
                         endpoint_.BucketPath(bucket), sub_resource),
      .headers = std::move(headers),
      .body = std::move(body)};
  return vendor::Exchange(http_, request, "x-obs-request-id");
}

vendor::Result<std::vector<CorsRule>> Client::GetBucketCors(std::string_view bucket) const {
  auto response = Send("GET", bucket, "cors", {}, {});
  if (!response) return std::unexpected(response.error());
  return vendor::ParsedAnswer(*response, s3::ParseCorsConfiguration(response->body));
}

vendor::Result<> Client::PutBucketCors(std::string_view bucket,
                                       const std::vector<CorsRule>& rules) const {
  std::string body = s3::BuildCorsConfiguration(rules, CorsStyle());
  // The digest must be taken before the body is moved into Send. Both fields are part of the
  // string to sign.
  net::Headers headers{{"Content-Type", "application/xml"}, {"Content-MD5", s3::Base64Md5(body)}};
  auto response = Send("PUT", bucket, "cors", std::move(headers), std::move(body));
  if (!response) return std::unexpected(response.error());
  return {};
}

}  // namespace moku::obs
