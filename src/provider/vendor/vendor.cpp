/*
 * Provides the digests, dates, parsers and error values that vendor clients build their requests
 * and results from. The hash functions wrap OpenSSL through Digest and Hmac, which return raw
 * bytes, and Hex or Base64 turn those into text. ParseUrl and ParseEndpoint are separate parsers:
 * the first accepts general URLs and checks their escapes, the second takes only a host with
 * optional scheme and port. Exchange ties the error helpers together by sending a request and
 * mapping each kind of failure to an Error.
 */
#include "provider/vendor/vendor.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "util/text.h"

namespace moku::vendor {
namespace {

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), out, &size, md, nullptr);
  // The length is passed explicitly because a digest is binary and may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(out), size);
}

std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &size);
  return std::string(reinterpret_cast<const char*>(out), size);
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Characters a host name may carry unescaped: letters, digits, bytes >= 0x80
// and the sub-delimiters, ":", "[", "]", "<", ">", '"' and "-_.~".
bool HostChar(char c) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative and fail the
  // comparison.
  if (IsAlnum(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  return std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(c) != std::string_view::npos;
}

// Returns the reason for a refusal, or nullopt when the text is acceptable. With host set it also
// checks the unescaped characters; for a path only the %XX forms are checked.
std::optional<std::string> CheckEscapes(std::string_view text, bool host) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // Two more characters must follow the percent sign, so "%4" at the end of the text is
      // refused before text[i + 2] is read.
      if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) {
        return "invalid URL escape " + util::Quote(text.substr(i, 3));
      }
      // In a host, escapes may only stand for non-ASCII bytes (RFC 3986 3.2.2).
      std::string_view escape = text.substr(i, 3);
      // A first hex digit below '8' means a byte under 0x80: "%41" is refused in a host, "%e4"
      // passes, and "%25" is the one exception.
      if (host && text[i + 1] < '8' && escape != "%25") {
        return "invalid URL escape " + util::Quote(escape);
      }
      // Skips the two hex digits; the loop's own increment passes the percent sign.
      i += 2;
    } else if (host && !HostChar(text[i])) {
      return "invalid character " + util::Quote(text.substr(i, 1)) + " in host name";
    }
  }
  return std::nullopt;
}

// Takes the port with its colon. Nothing at all and a lone ":" are both accepted, and the number's
// range is not checked.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::string> CheckHost(std::string_view host) {
  std::string_view port;
  if (host.starts_with('[')) {
    // An IPv6 literal contains colons itself, so the port is what follows the bracket:
    // "[::1]:8080" gives ":8080". Text there without a colon fails the port check.
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    port = host.substr(close + 1);
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
  }
  if (!ValidOptionalPort(port)) return "invalid port " + util::Quote(port) + " after host";
  return CheckEscapes(host, true);
}

// An empty result tells StatusError to build a generic name from the number.
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

// Expects a host with an optional port. A leading bracket is taken as IPv6 without checking the
// address; otherwise only a full dotted IPv4 address counts.
bool IsIpAddress(std::string_view host) {
  if (host.starts_with('[')) return true;
  // With no colon, rfind gives npos and substr keeps the whole host. The copy supplies the
  // terminating zero inet_pton needs.
  std::string name(host.substr(0, host.rfind(':')));
  in_addr addr{};
  return ::inet_pton(AF_INET, name.c_str(), &addr) == 1;
}

}  // namespace

Clock OrSystemClock(Clock clock) {
  if (clock) return clock;
  return [] { return std::chrono::system_clock::now(); };
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Without the cast a negative char would shift to a negative index; 0xe5 must give 'e' and
    // '5'.
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0xf];
  }
  return out;
}

std::string Base64(std::string_view bytes) {
  // Every started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock also writes a
  // terminating zero: 20 bytes of SHA-1 need 28 + 1.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  // The returned count leaves out the terminating zero, so this trims it off.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string Sha1Hex(std::string_view data) { return Hex(Digest(EVP_sha1(), data)); }
std::string Md5Hex(std::string_view data) { return Hex(Digest(EVP_md5(), data)); }

std::string HmacSha1(std::string_view key, std::string_view data) {
  return Hmac(EVP_sha1(), key, data);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  return Hmac(EVP_sha256(), key, data);
}

std::string HttpDate(std::chrono::system_clock::time_point time) {
  // Formatted by hand: strftime's names follow the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Floor first, so that the result does not depend on how to_time_t treats fractions; times
  // before 1970 also go down to the earlier second.
  std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm tm{};
  // The _r form fills the local tm rather than a shared static one, which keeps concurrent calls
  // apart.
  gmtime_r(&seconds, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

util::Result<ParsedUrl> ParseUrl(std::string_view text) {
  auto fail = [&](std::string_view reason) {
    return util::Fail(fmt::format("parse {}: {}", util::Quote(text), reason),
                      util::ErrorKind::kInvalid);
  };
  // Reading the bytes as unsigned keeps those from 0x80 up from comparing as less than 0x20.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  std::string_view rest = text.substr(0, text.find('#'));
  ParsedUrl url;
  // Walks over characters a scheme may contain. Reaching ':' ends the scheme; any other character,
  // or the end of the text, means there is none.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    // Digits and "+-." count only after the first character, so "1a:b" has no scheme and is
    // refused below for its colon.
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      for (char s : rest.substr(0, i)) {
        url.scheme += static_cast<char>(s >= 'A' && s <= 'Z' ? s - 'A' + 'a' : s);
      }
      rest.remove_prefix(i + 1);
    }
    break;
  }
  // The query goes before the checks below, so a colon or slash inside it cannot be mistaken for
  // part of the path or host.
  rest = rest.substr(0, rest.find('?'));
  if (url.scheme.empty()) {
    // In "a/b:c" the first segment is "a" and passes; "a_b:c" is refused because '_' had already
    // ended the search for a scheme.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // User information is dropped unchecked. The last '@' is the divider, so earlier ones belong
    // to the dropped part.
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    if (auto error = CheckHost(authority)) return fail(*error);
    url.host = std::string(authority);
  }
  if (auto error = CheckEscapes(rest, false)) return fail(*error);
  // The path keeps its escapes; they were checked but not decoded.
  url.path = std::string(rest);
  return url;
}

// Together with BucketPath this places the bucket exactly once. For "b" on "example.com:443" the
// host is "b.example.com:443" and the path "/"; on an IP address the host stays as it is and the
// path is "/b/".
std::string Endpoint::BucketHost(std::string_view bucket) const {
  return bucket_in_path ? host : fmt::format("{}.{}", bucket, host);
}

std::string Endpoint::BucketPath(std::string_view bucket) const {
  return bucket_in_path ? fmt::format("/{}/", bucket) : "/";
}

util::Result<Endpoint> ParseEndpoint(std::string_view text) {
  std::string_view rest = text;
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
  Endpoint endpoint{.scheme = "https", .host = {}, .bucket_in_path = false};
  if (std::size_t end = rest.find("://"); end != std::string_view::npos) {
    endpoint.scheme.clear();
    for (char c : rest.substr(0, end)) {
      endpoint.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    if (endpoint.scheme != "http" && endpoint.scheme != "https") {
      return util::Fail(fmt::format("endpoint \"{}\": scheme must be http or https", text),
                        util::ErrorKind::kInvalid);
    }
    rest.remove_prefix(end + 3);
  }
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty() || rest.find_first_of(" /?#@") != std::string_view::npos) {
    return util::Fail(fmt::format("endpoint \"{}\": only scheme, host and port are allowed", text),
                      util::ErrorKind::kInvalid);
  }
  endpoint.host = std::string(rest);
  // Has to wait until scheme and slash are gone, because IsIpAddress expects a bare host with
  // optional port.
  endpoint.bucket_in_path = IsIpAddress(endpoint.host);
  return endpoint;
}

// An empty code drops the "code: " prefix, and status 0, used when no answer came, drops the
// suffix.
std::string Error::Text() const {
  std::string out = code.empty() ? message : code + ": " + message;
  if (status != 0) out += fmt::format(" (status {})", status);
  return out;
}

Error TransportError(const util::Error& error) {
  // Only kUnavailable sets no_answer, which later makes AsUtil return the no-answer error; other
  // transport failures become internal errors.
  return Error{.status = 0,
               .code = "RequestError",
               .message = error.Message(),
               .request_id = {},
               .no_answer = error.Kind() == util::ErrorKind::kUnavailable};
}

// The code is the reason phrase without its spaces: 404 gives "NotFound" with message "Not Found".
// A status without a phrase, such as 418, gives "Status418" and "HTTP status 418".
Error StatusError(int status) {
  Error error{.status = status};
  std::string_view reason = ReasonPhrase(status);
  if (reason.empty()) {
    error.code = fmt::format("Status{}", status);
    error.message = fmt::format("HTTP status {}", status);
    return error;
  }
  for (char c : reason) {
    if (c != ' ') error.code += c;
  }
  error.message = std::string(reason);
  return error;
}

Error XmlServiceError(const net::Response& response, std::string_view request_id_header) {
  Error error = StatusError(response.status);
  pugi::xml_document doc;
  // If the body is not well-formed XML, the code and message derived from the status stay in
  // place.
  if (doc.load_buffer(response.body.data(), response.body.size())) {
    pugi::xml_node root = doc.child("Error");
    // pugixml returns an empty string for missing nodes, so a document without <Error> or <Code>
    // also ends here and changes nothing. Once a code is found, the message is taken along with
    // it, even if empty.
    if (std::string code = root.child_value("Code"); !code.empty()) {
      error.code = std::move(code);
      error.message = root.child_value("Message");
      error.request_id = root.child_value("RequestId");
    }
  }
  // The body's id has priority; the header serves answers that carry no id there.
  if (error.request_id.empty()) {
    error.request_id = std::string(response.headers.Get(request_id_header).value_or(""));
  }
  return error;
}

Error InvalidAnswer(const net::Response& response, const util::Error& why) {
  // The 2xx status is kept, so the text can read "InvalidResponse: ... (status 200)", and AsUtil
  // reports it as an internal error.
  return Error{.status = response.status, .code = "InvalidResponse", .message = why.Message()};
}

Result<net::Response> Exchange(const net::HttpClient& http, const net::Request& request,
                               std::string_view request_id_header) {
  auto response = http.Send(request);
  if (!response) return std::unexpected(TransportError(response.error()));
  // Anything outside 2xx is a failure here, so a 304 or another redirect status that reaches this
  // point is an error too.
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(XmlServiceError(*response, request_id_header));
  }
  // Moving hands the body over without copying it; a plain return of *response would copy.
  return std::move(*response);
}

}  // namespace moku::vendor
