// AWS Signature Version 4: canonical request, string to sign, signing key,
// and the two ways a signature travels (Authorization header, presigned query).
// Thread-safe: the functions are pure apart from the signing-key cache, which
// is guarded by a mutex.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace moku::s3 {

// Names and values as they are meant, not yet encoded.
using Pairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Longest lifetime S3 accepts for a presigned URL.
inline constexpr std::chrono::seconds kMaxPresignExpiry{604800};

// Keeps A-Z a-z 0-9 - _ . ~ (and "/" when `keep_slash`), writes every other
// byte as %XX in upper case; a blank becomes %20.
std::string UriEncode(std::string_view text, bool keep_slash = false);
void AppendUriEncoded(std::string& out, std::string_view text, bool keep_slash = false);
// Appends "?name=value&..." URI-encoded; an empty value gives the name alone.
void AppendQuery(std::string& url, const Pairs& query);

std::string HexSha256(std::string_view data);
// base64 of the binary MD5, as Content-MD5 wants it.
std::string Base64Md5(std::string_view data);

// "20130524T000000Z" and "20130524".
std::string AmzDate(std::chrono::system_clock::time_point time);

struct Credentials {
  std::string access_key{};
  std::string secret_key{};
  std::string session_token{};  // empty when the credentials are static
};

// Who signs, for what, and when.
struct Scope {
  const Credentials* credentials{};
  std::string_view region{};
  std::string_view service{};
  std::chrono::system_clock::time_point time{};
};

// What is signed. `host` is host[:port] exactly as the Host header carries it;
// `path` is the path as sent on the wire (already encoded); `headers` are the
// other fields to sign, in any case and order.
struct Message {
  std::string_view method{};
  std::string_view host{};
  std::string_view path{};
  const Pairs* query = nullptr;
  const Pairs* headers = nullptr;
};

std::string CanonicalRequest(const Message& message, std::string_view payload_hash);
std::string StringToSign(const Scope& scope, std::string_view canonical_request);

using Key = std::array<unsigned char, 32>;

// HMAC chain from "AWS4"+secret over date, region, service, "aws4_request".
// Remembered per (secret, date, region, service).
Key SigningKey(std::string_view secret, std::string_view date, std::string_view region,
               std::string_view service);

// Headers to send besides `message.headers`: X-Amz-Date, X-Amz-Content-Sha256
// (holding `payload_hash`), X-Amz-Security-Token when there is a token, and
// Authorization. All of them but Authorization are signed.
Pairs SignHeaders(const Scope& scope, const Message& message, std::string_view payload_hash);

// The whole query string of a presigned URL, encoded and ready to follow "?":
// `message.query` plus the X-Amz-* parameters, sorted, with X-Amz-Signature
// last. `message.headers` are signed and must be sent exactly as given.
std::string PresignQuery(const Scope& scope, const Message& message, std::chrono::seconds expires);

}  // namespace moku::s3
