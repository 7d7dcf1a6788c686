/*
 * Signs UpYun REST requests and sends the metadata and delete calls. GetInfo and Delete both go
 * through Send, which builds the encoded URI, dates it, signs it with Authorization and turns a
 * transport failure or an answer outside 2xx into a vendor::Error. LegacyAuthorization and Token
 * play no part in that path: they are pure functions for callers that hand a signed URL or headers
 * to someone else.
 */
#include "provider/uss/client.h"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "provider/s3/sigv4.h"

namespace moku::uss {
namespace {

// UpYun answers failures with {"msg": ..., "code": ..., "id": ...}.
vendor::Error ServiceError(const net::Response& response) {
  // Start from the status, so an answer without a usable body still gets a code and message; a
  // bare 404 gives "NotFound" and "Not Found".
  vendor::Error error = vendor::StatusError(response.status);
  // The false argument turns off exceptions: malformed or empty JSON yields a discarded value, for
  // which is_object() is false.
  auto body = nlohmann::json::parse(response.body, nullptr, false);
  if (body.is_object() && body.contains("msg") && body["msg"].is_string()) {
    error.message = body["msg"].get<std::string>();
    // Replaces the name derived from the status with the service's number as text: 40300011
    // instead of "Forbidden".
    if (body.contains("code") && body["code"].is_number_integer()) {
      error.code = std::to_string(body["code"].get<long long>());
    }
    if (body.contains("id") && body["id"].is_string()) error.request_id = body["id"];
  }
  if (error.request_id.empty()) {
    error.request_id = std::string(response.headers.Get("x-request-id").value_or(""));
  }
  return error;
}

}  // namespace

std::string LegacyAuthorization(std::string_view operator_name, std::string_view password,
                                const std::vector<std::string>& parts) {
  std::string joined;
  // Each part brings its own '&', so the password digest follows the last one directly:
  // PUT&<uri>&<date>&13&<digest>.
  for (const auto& part : parts) {
    joined += part;
    joined += '&';
  }
  joined += vendor::Md5Hex(password);
  return fmt::format("UpYun {}:{}", operator_name, vendor::Md5Hex(joined));
}

std::string Authorization(std::string_view operator_name, std::string_view password,
                          std::string_view method, std::string_view uri, std::string_view date,
                          std::string_view content_md5) {
  std::string message = fmt::format("{}&{}&{}", method, uri, date);
  if (!content_md5.empty()) {
    message += '&';
    message += content_md5;
  }
  // The HMAC key is the 32-character hex text of the password's MD5, not its 16 raw bytes.
  return fmt::format("UPYUN {}:{}", operator_name,
                     vendor::Base64(vendor::HmacSha1(vendor::Md5Hex(password), message)));
}

std::string Token(std::string_view secret, std::int64_t etime, std::string_view uri) {
  std::string digest = vendor::Md5Hex(fmt::format("{}&{}&{}", secret, etime, uri));
  // The expiry is repeated in clear after the eight digest characters, as in "0c74625e1370000600"
  // for etime 1370000600.
  return digest.substr(12, 8) + std::to_string(etime);
}

Client::Client(Config config, vendor::Clock clock)
    : config_(std::move(config)),
      clock_(vendor::OrSystemClock(std::move(clock))),
      http_(config_.http) {
  // The member is read and filled here because the config parameter has already been moved from.
  if (config_.rest_base.empty()) config_.rest_base = fmt::format("https://{}", kRestHost);
}

vendor::Result<net::Response> Client::Send(std::string_view method, std::string_view path) const {
  std::string uri = "/";
  s3::AppendUriEncoded(uri, config_.bucket);
  uri += '/';
  // One leading slash is dropped, so "k1" and "/k1" both address "/bucket/k1".
  s3::AppendUriEncoded(uri, path.starts_with('/') ? path.substr(1) : path, true);
  // The same date and uri strings go into the request and its signature; encoding or formatting
  // either one a second time could make them differ.
  std::string date = vendor::HttpDate(clock_());
  net::Request request{
      .method = std::string(method),
      .url = config_.rest_base + uri,
      .headers = {{"Date", date},
                  {"Authorization",
                   Authorization(config_.operator_name, config_.password, method, uri, date)}},
      .body = {}};
  auto response = http_.Send(request);
  if (!response) return std::unexpected(vendor::TransportError(response.error()));
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(ServiceError(*response));
  }
  return std::move(*response);
}

vendor::Result<FileInfo> Client::GetInfo(std::string_view path) const {
  auto response = Send("HEAD", path);
  if (!response) return std::unexpected(response.error());
  const net::Headers& headers = response->headers;
  FileInfo info;
  info.type = std::string(headers.Get("x-upyun-file-type").value_or(""));
  std::string_view size = headers.Get("x-upyun-file-size").value_or("0");
  // from_chars leaves the size at 0 when the header does not begin with a number or the number
  // does not fit.
  std::from_chars(size.data(), size.data() + size.size(), info.size);
  info.date = std::string(headers.Get("x-upyun-file-date").value_or(""));
  info.md5 = std::string(headers.Get("Content-Md5").value_or(""));
  info.content_type = std::string(headers.Get("Content-Type").value_or(""));
  return info;
}

vendor::Result<> Client::Delete(std::string_view path) const {
  auto response = Send("DELETE", path);
  if (!response) return std::unexpected(response.error());
  return {};
}

}  // namespace moku::uss
