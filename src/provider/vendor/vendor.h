// What the vendor clients (COS, OSS, OBS, UpYun) share: digests, HTTP dates,
// URL and endpoint parsing, and the error value of a failed call.
// Pure functions and plain values; safe from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "net/http_client.h"
#include "util/result.h"

namespace moku::vendor {

using Clock = std::function<std::chrono::system_clock::time_point()>;
// The given clock, or the system's when none is given.
Clock OrSystemClock(Clock clock);

std::string Hex(std::string_view bytes);     // lower case
std::string Base64(std::string_view bytes);  // standard alphabet, padded
std::string Sha1Hex(std::string_view data);
std::string Md5Hex(std::string_view data);
// Raw digest bytes.
std::string HmacSha1(std::string_view key, std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);

// "Thu, 16 May 2019 06:45:51 GMT"
std::string HttpDate(std::chrono::system_clock::time_point time);

struct ParsedUrl {
  std::string scheme{};  // lower case
  std::string host{};    // host[:port]
  std::string path{};
};

// An absolute URL split into scheme (lower case), host and path; query and
// fragment are dropped. Refused as `parse "<text>": <reason>` for control
// characters, nothing before "://", a colon in a first segment without a
// scheme, a malformed %XX (in the host also any escape of an ASCII byte but
// %25), a host character that needs escaping, or a port that is not digits:
// `parse "http://a b": invalid character " " in host name`.
util::Result<ParsedUrl> ParseUrl(std::string_view text);

// A service endpoint: "host[:port]" (reached over HTTPS) or
// "http(s)://host[:port]". Buckets go into the host name unless the host is
// an IP address, where they go into the path (as the vendors' SDKs do).
struct Endpoint {
  std::string scheme{};
  std::string host{};
  bool bucket_in_path = false;

  // Host (with port) and path ("/" or "/<bucket>/") of the bucket's root.
  std::string BucketHost(std::string_view bucket) const;
  std::string BucketPath(std::string_view bucket) const;
};

util::Result<Endpoint> ParseEndpoint(std::string_view text);

// A failed call: `status` is the HTTP status (0 when no answer came), `code`
// and `message` are the service's.
struct Error {
  int status = 0;
  std::string code{};
  std::string message{};
  std::string request_id{};
  // No answer came in time (or no connection): worth trying again later.
  bool no_answer = false;

  bool NotFound() const { return status == 404; }
  // "NoSuchCORSConfiguration: The CORS configuration does not exist (status 404)"
  std::string Text() const;
  util::Error AsUtil() const {
    if (no_answer) return net::NoAnswer("storage", Text());
    return util::Error(Text(),
                       NotFound() ? util::ErrorKind::kNotFound : util::ErrorKind::kInternal);
  }
};

template <typename T = void>
using Result = std::expected<T, Error>;

Error TransportError(const util::Error& error);
// An answer outside 2xx: the <Error> document's code and message when the
// body holds one, else the status's reason phrase.
Error XmlServiceError(const net::Response& response, std::string_view request_id_header);
// The status alone names the failure (HEAD answers carry no body).
Error StatusError(int status);
// A 2xx answer whose body could not be read.
Error InvalidAnswer(const net::Response& response, const util::Error& why);

// What was read from an answer's body, or the answer as an invalid one.
template <class T>
Result<T> ParsedAnswer(const net::Response& response, util::Result<T> parsed) {
  if (!parsed) return std::unexpected(InvalidAnswer(response, parsed.error()));
  return std::move(*parsed);
}

// Sends the request; a transport failure or an answer outside 2xx becomes the
// error (the service's XML error body, its request id from that header).
Result<net::Response> Exchange(const net::HttpClient& http, const net::Request& request,
                               std::string_view request_id_header);

}  // namespace moku::vendor
