/*
 * Builds AWS Signature Version 4 signatures for S3 requests, either as headers to add or as a
 * presigned query string. Both routes turn the message into a canonical request, hash that into a
 * string to sign, and run HMAC over it with a key derived from the secret, day, region and
 * service. The canonical text must match what is finally sent, so header folding, query sorting
 * and percent-encoding are strict here. Two pieces of state outlive a call: a digest context per
 * thread, and a mutex-guarded cache of derived keys shared between threads.
 */
#include "provider/s3/sigv4.h"
#include "util/text.h"

#include <openssl/evp.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>

namespace moku::s3 {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// Spelled out as ASCII ranges so that the result does not depend on the locale. Everything else is
// percent-encoded.
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Writes two lowercase digits per byte, high nibble first, so 0x2f becomes "2f".
std::string Hex(const unsigned char* data, std::size_t size) {
  std::string out(size * 2, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0xf];
  }
  return out;
}

// Fetched once: an implicit fetch on every digest costs more than the digest.
const EVP_MD* Sha256Md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The context belongs to the thread, so callers must not free it or hand it to another thread. One
// digest has to be finished before the next starts on it.
EVP_MD_CTX* ThreadMdCtx() {
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  return ctx.get();
}

// Hashes a followed by b as one message, which spares HmacSha256 from joining its pad and data in
// a new buffer. The init call resets the reused context.
Key Sha256(std::string_view a, std::string_view b = {}) {
  EVP_MD_CTX* ctx = ThreadMdCtx();
  Key out{};
  EVP_DigestInit_ex2(ctx, Sha256Md(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  if (!b.empty()) EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinal_ex(ctx, out.data(), nullptr);
  return out;
}

std::string_view View(const Key& key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

Key HmacSha256(std::string_view key, std::string_view data) {
  constexpr std::size_t kBlock = 64;
  std::array<unsigned char, kBlock> inner{};
  std::array<unsigned char, kBlock> outer{};
  // Declared outside the branch because key may be pointed at it and is read again below.
  Key hashed_key;
  if (key.size() > kBlock) {
    hashed_key = Sha256(key);
    key = View(hashed_key);
  }
  // Keys shorter than 64 bytes stay padded with the zeros the arrays were initialised with.
  std::copy(key.begin(), key.end(), inner.begin());
  std::copy(key.begin(), key.end(), outer.begin());
  for (std::size_t i = 0; i < kBlock; ++i) {
    inner[i] ^= 0x36;
    outer[i] ^= 0x5c;
  }
  // HMAC is H(outer pad + H(inner pad + data)). The inner digest is complete before the outer one
  // begins, so both can use the same thread context.
  Key inner_hash = Sha256({reinterpret_cast<const char*>(inner.data()), kBlock}, data);
  return Sha256({reinterpret_cast<const char*>(outer.data()), kBlock}, View(inner_hash));
}

std::string Trimmed(std::string_view value) {
  // Trim both ends and fold runs of blanks into one, as SigV4 asks.
  std::string out;
  out.reserve(value.size());
  bool blank = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      // A blank is only remembered here and is written once a later character arrives. Leading
      // blanks are dropped because out is still empty, and trailing ones never get written: "  a
      // b " gives "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

struct CanonicalHeaders {
  std::string block;  // "name:value\n" lines
  std::string names;  // "a;b;c"
};

// Fields are ordered by lowercase name. A null headers pointer counts as an empty list, and host
// is present in every result.
CanonicalHeaders MakeCanonicalHeaders(std::string_view host, const Pairs* headers,
                                      const Pairs& more) {
  std::vector<std::pair<std::string, std::string>> fields;
  fields.reserve(1 + (headers ? headers->size() : 0) + more.size());
  fields.emplace_back("host", std::string(host));
  auto add = [&](const Pairs& list) {
    for (const auto& [name, value] : list) {
      std::string lower = util::AsciiLower(name);
      // Host is already in the list from the argument; a second one would be folded into
      // "host:x,x" and no longer match the request.
      if (lower == "host") continue;
      fields.emplace_back(std::move(lower), Trimmed(value));
    }
  };
  if (headers != nullptr) add(*headers);
  add(more);
  // The sort must be stable, since repeated names are joined in the order they were added: x-a
  // with 1 and then 2 becomes "x-a:1,2", and x-a is listed once in names.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  CanonicalHeaders out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0 && fields[i].first == fields[i - 1].first) {
      // Repeated fields sign as one, values joined by commas in sending order.
      out.block.pop_back();
      out.block += ',';
    } else {
      if (!out.names.empty()) out.names += ';';
      out.names += fields[i].first;
      out.block += fields[i].first;
      out.block += ':';
    }
    out.block += fields[i].second;
    out.block += '\n';
  }
  return out;
}

using EncodedPairs = std::vector<std::pair<std::string, std::string>>;

void AddEncoded(EncodedPairs& out, std::string_view name, std::string_view value) {
  out.emplace_back(UriEncode(name), UriEncode(value));
}

// Sorts the caller's pairs in place, by name and then value. They must already be encoded, because
// encoding changes the order: raw "a1" sorts before "a:", but "a%3A" sorts before "a1". The equals
// sign is written even for an empty value, as the canonical form requires.
std::string JoinQuery(EncodedPairs& pairs) {
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

// room reserves space for pairs the caller will append. A null query yields an empty list.
EncodedPairs EncodeQuery(const Pairs* query, std::size_t room) {
  EncodedPairs out;
  out.reserve((query ? query->size() : 0) + room);
  if (query != nullptr) {
    for (const auto& [name, value] : *query) AddEncoded(out, name, value);
  }
  return out;
}

// path and query are copied as given, so any encoding has to be done beforehand.
std::string AssembleCanonical(std::string_view method, std::string_view path,
                              std::string_view query, const CanonicalHeaders& headers,
                              std::string_view payload_hash) {
  std::string out;
  out.reserve(method.size() + path.size() + query.size() + headers.block.size() +
              headers.names.size() + payload_hash.size() + 8);
  out += method;
  out += '\n';
  out += path.empty() ? "/" : path;
  out += '\n';
  out += query;
  out += '\n';
  out += headers.block;
  // The header block already ends in a newline, so this one produces the blank line that separates
  // it from the names.
  out += '\n';
  out += headers.names;
  out += '\n';
  out += payload_hash;
  return out;
}

std::string CredentialScope(const Scope& scope, std::string_view date) {
  std::string out;
  out.reserve(date.size() + scope.region.size() + scope.service.size() + 16);
  out += date;
  out += '/';
  out += scope.region;
  out += '/';
  out += scope.service;
  out += "/aws4_request";
  return out;
}

// date must be the first eight characters of AmzDate(scope.time), because StringToSign derives its
// own date from scope.time and the two have to agree. scope.credentials must not be null.
std::string Signature(const Scope& scope, std::string_view date,
                      std::string_view canonical_request) {
  Key key = SigningKey(scope.credentials->secret_key, date, scope.region, scope.service);
  Key mac = HmacSha256(View(key), StringToSign(scope, canonical_request));
  return Hex(mac.data(), mac.size());
}

}  // namespace

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes: "é" gives "%C3%A9".
// The hex digits are uppercase because the signature covers the escaped text. keep_slash leaves
// path separators intact.
void AppendUriEncoded(std::string& out, std::string_view text, bool keep_slash) {
  for (unsigned char c : text) {
    if (Unreserved(c) || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHexUpper[c >> 4];
      out += kHexUpper[c & 0xf];
    }
  }
}

std::string UriEncode(std::string_view text, bool keep_slash) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  AppendUriEncoded(out, text, keep_slash);
  return out;
}

// Starts with a question mark, so url must not have a query yet. Pairs keep their given order and
// an empty value drops its equals sign; the signed form is sorted and normalised separately in
// JoinQuery.
void AppendQuery(std::string& url, const Pairs& query) {
  char separator = '?';
  for (const auto& [name, value] : query) {
    url += separator;
    separator = '&';
    AppendUriEncoded(url, name);
    if (!value.empty()) {
      url += '=';
      AppendUriEncoded(url, value);
    }
  }
}

std::string HexSha256(std::string_view data) {
  Key digest = Sha256(data);
  return Hex(digest.data(), digest.size());
}

std::string Base64Md5(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
  // Base64 needs four characters per started group of three bytes, plus the terminator
  // EVP_EncodeBlock writes. The returned length excludes that terminator; 16 MD5 bytes give 24
  // characters.
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int length = EVP_EncodeBlock(encoded, digest, static_cast<int>(size));
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

std::string AmzDate(std::chrono::system_clock::time_point time) {
  // Flooring first fixes the rounding, which to_time_t leaves to the implementation.
  std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  // Eight date digits, T, six time digits and Z make 16 characters, plus the terminator.
  char text[17];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return std::string(text, 16);
}

// Covers the message exactly as it stands. SignHeaders assembles its own version because it signs
// extra headers.
std::string CanonicalRequest(const Message& message, std::string_view payload_hash) {
  EncodedPairs query = EncodeQuery(message.query, 0);
  return AssembleCanonical(message.method, message.path, JoinQuery(query),
                           MakeCanonicalHeaders(message.host, message.headers, {}), payload_hash);
}

std::string StringToSign(const Scope& scope, std::string_view canonical_request) {
  std::string amz_date = AmzDate(scope.time);
  std::string out;
  out.reserve(160);
  out += kAlgorithm;
  out += '\n';
  out += amz_date;
  out += '\n';
  out += CredentialScope(scope, std::string_view(amz_date).substr(0, 8));
  out += '\n';
  out += HexSha256(canonical_request);
  return out;
}

// Returns the key by value, so a later clearing of the cache cannot affect a caller.
Key SigningKey(std::string_view secret, std::string_view date, std::string_view region,
               std::string_view service) {
  static std::mutex mutex;
  static std::map<std::string, Key, std::less<>> cache;
  std::string id;
  id.reserve(secret.size() + date.size() + region.size() + service.size() + 3);
  // The zero bytes keep the parts apart; without them "ab" + "c" and "a" + "bc" would share one
  // cache entry.
  id.append(secret).append(1, '\0').append(date).append(1, '\0').append(region).append(1, '\0');
  id.append(service);
  {
    std::lock_guard lock(mutex);
    if (auto found = cache.find(id); found != cache.end()) return found->second;
  }
  std::string seed = "AWS4";
  seed += secret;
  // Each result is the key for the next step, so the order of date, region, service and terminator
  // is fixed.
  Key key = HmacSha256(seed, date);
  key = HmacSha256(View(key), region);
  key = HmacSha256(View(key), service);
  key = HmacSha256(View(key), "aws4_request");
  // The lock was released during derivation, so another thread may have stored the same id
  // meanwhile. emplace then keeps that entry, which holds an equal key.
  std::lock_guard lock(mutex);
  // Keys are per day: old days drop out when the cache is full.
  if (cache.size() >= 256) cache.clear();
  cache.emplace(std::move(id), key);
  return key;
}

// Returns only the headers to add; the caller sends them along with message.headers. payload_hash
// goes into the canonical request alone, so a header carrying it must already be in
// message.headers to be signed.
Pairs SignHeaders(const Scope& scope, const Message& message, std::string_view payload_hash) {
  std::string amz_date = AmzDate(scope.time);
  std::string_view date = std::string_view(amz_date).substr(0, 8);
  Pairs added;
  // Copied rather than moved, since date is a view into amz_date.
  added.emplace_back("X-Amz-Date", amz_date);
  if (!scope.credentials->session_token.empty()) {
    added.emplace_back("X-Amz-Security-Token", scope.credentials->session_token);
  }
  CanonicalHeaders headers = MakeCanonicalHeaders(message.host, message.headers, added);
  EncodedPairs query = EncodeQuery(message.query, 0);
  std::string canonical =
      AssembleCanonical(message.method, message.path, JoinQuery(query), headers, payload_hash);
  std::string authorization;
  authorization.reserve(256);
  authorization += kAlgorithm;
  authorization += " Credential=";
  authorization += scope.credentials->access_key;
  authorization += '/';
  authorization += CredentialScope(scope, date);
  authorization += ", SignedHeaders=";
  authorization += headers.names;
  authorization += ", Signature=";
  authorization += Signature(scope, date, canonical);
  // Added last because the signature cannot cover the header that contains it.
  added.emplace_back("Authorization", std::move(authorization));
  return added;
}

// Returns the whole query, including message.query, without a leading question mark. Headers in
// message.headers are signed too, so whoever uses the URL must send them unchanged.
std::string PresignQuery(const Scope& scope, const Message& message, std::chrono::seconds expires) {
  std::string amz_date = AmzDate(scope.time);
  std::string_view date = std::string_view(amz_date).substr(0, 8);
  CanonicalHeaders headers = MakeCanonicalHeaders(message.host, message.headers, {});

  // Six is the number of parameters appended below when a session token is present.
  EncodedPairs query = EncodeQuery(message.query, 6);
  AddEncoded(query, "X-Amz-Algorithm", kAlgorithm);
  std::string credential = scope.credentials->access_key;
  credential += '/';
  credential += CredentialScope(scope, date);
  AddEncoded(query, "X-Amz-Credential", credential);
  AddEncoded(query, "X-Amz-Date", amz_date);
  AddEncoded(query, "X-Amz-Expires", std::to_string(expires.count()));
  AddEncoded(query, "X-Amz-SignedHeaders", headers.names);
  if (!scope.credentials->session_token.empty()) {
    AddEncoded(query, "X-Amz-Security-Token", scope.credentials->session_token);
  }
  // The same string is signed and returned, so the two cannot differ. The signature is appended
  // afterwards, outside the sorted part, and being plain hex needs no encoding.
  std::string joined = JoinQuery(query);
  std::string canonical =
      AssembleCanonical(message.method, message.path, joined, headers, kUnsignedPayload);
  joined += "&X-Amz-Signature=";
  joined += Signature(scope, date, canonical);
  return joined;
}

}  // namespace moku::s3
