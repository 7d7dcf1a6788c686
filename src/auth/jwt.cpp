#include "auth/jwt.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "http/request.h"
#include "util/base64.h"
#include "util/duration.h"
#include "util/log.h"
#include "util/random.h"
#include "util/text.h"
#include "util/text_hash.h"

namespace moku::auth {
namespace {

constexpr std::string_view kHeader = R"({"alg":"HS512","typ":"JWT"})";

// About 130 random bits: no two tokens share an id.
constexpr std::size_t kTokenIdLength = 22;

// Every algorithm name a JWT library knows; only the HMAC ones are ours.
constexpr std::array<std::string_view, 14> kKnownAlgorithms = {
    "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "PS256",
    "PS384", "PS512", "ES256", "ES384", "ES512", "EdDSA", "none"};

int Base64UrlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return c == '-' ? 62 : 63;
}

// Base64url without padding, refusing a last character with unused bits set:
// each byte string then has exactly one spelling, so no second form of a
// token can pass for the first.
std::optional<std::string> DecodeCanonical(std::string_view text, std::size_t* bad = nullptr) {
  auto bytes = util::Base64UrlDecode(text, false, bad);
  if (!bytes) return std::nullopt;
  constexpr int kUnusedBits[] = {0, 0, 0x0F, 0x03};  // by length mod 4
  if (!text.empty() && (Base64UrlValue(text.back()) & kUnusedBits[text.size() % 4]) != 0) {
    if (bad != nullptr) *bad = text.size() - 1;
    return std::nullopt;
  }
  return bytes;
}

util::Result<util::Json> DecodeSegment(std::string_view segment) {
  std::size_t bad = 0;
  auto bytes = DecodeCanonical(segment, &bad);
  if (!bytes) return util::Fail(fmt::format("illegal base64 data at input byte {}", bad));
  try {
    return util::Json::parse(*bytes);
  } catch (const util::Json::exception& e) {
    return util::Fail(e.what());
  }
}

util::Result<std::int64_t> TimeClaim(const util::Json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) {
    return util::Fail(
        fmt::format("json: cannot unmarshal {} into Go struct field RoleClaims.{} of type int64",
                    it->is_number() ? "number " + it->dump() : it->type_name(), name));
  }
  return it->get<std::int64_t>();
}

util::Result<std::string> TextClaim(const util::Json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return util::Fail(
        fmt::format("json: cannot unmarshal {} into Go struct field RoleClaims.{} of type string",
                    it->type_name(), name));
  }
  return it->get<std::string>();
}

// Why a token is out of its time window at `now`, if it is: the last failing
// check of expiry, issue and start. Compares without arithmetic on the claims
// but for the elapsed time, computed where it cannot overflow.
std::optional<std::string> TimeReason(const RoleClaims& claims, std::int64_t now) {
  std::optional<std::string> reason;
  if (claims.expires_at != 0 && claims.expires_at < now) {
    // exp < now, so the difference fits in 64 unsigned bits; beyond what a
    // duration holds (about 292 years) it reads as that longest duration.
    std::uint64_t elapsed =
        static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(claims.expires_at);
    constexpr std::uint64_t kLongest = std::chrono::nanoseconds::max().count() / 1000000000;
    reason = "token is expired by " +
             util::GoDuration(elapsed > kLongest
                                  ? std::chrono::nanoseconds::max()
                                  : std::chrono::seconds(static_cast<std::int64_t>(elapsed)));
  }
  if (claims.issued_at != 0 && now < claims.issued_at) reason = "Token used before issued";
  if (claims.not_before != 0 && now < claims.not_before) reason = "token is not valid yet";
  return reason;
}

util::Result<RoleClaims> ClaimsFromJSON(const util::Json& json) {
  if (!json.is_object())
    return util::Fail("json: cannot unmarshal " + std::string(json.type_name()) +
                      " into Go value of type RoleClaims");
  RoleClaims claims;
  auto text = [&](const char* name, std::string& out) -> util::Result<void> {
    auto value = TextClaim(json, name);
    if (!value) return std::unexpected(value.error());
    out = std::move(*value);
    return {};
  };
  auto number = [&](const char* name, std::int64_t& out) -> util::Result<void> {
    auto value = TimeClaim(json, name);
    if (!value) return std::unexpected(value.error());
    out = *value;
    return {};
  };
  for (auto step : {text("aud", claims.audience), number("exp", claims.expires_at),
                    text("jti", claims.id), number("iat", claims.issued_at),
                    text("iss", claims.issuer), number("nbf", claims.not_before),
                    text("sub", claims.subject), text("purpose", claims.purpose)}) {
    if (!step) return std::unexpected(step.error());
  }
  if (auto gen = json.find("gen"); gen != json.end() && !gen->is_null()) {
    auto value = TimeClaim(json, "gen");
    if (!value) return std::unexpected(value.error());
    claims.generation = *value;
  }
  if (auto step = text("secret_mac", claims.secret_mac); !step)
    return std::unexpected(step.error());
  if (auto roles = json.find("roles"); roles != json.end() && !roles->is_null()) {
    if (!roles->is_array())
      return util::Fail(
          "json: cannot unmarshal roles into Go struct field RoleClaims.roles of type []string");
    std::vector<std::string> names;
    for (const auto& role : *roles) {
      if (!role.is_string())
        return util::Fail(
            "json: cannot unmarshal roles into Go struct field RoleClaims.roles of type string");
      names.push_back(role.get<std::string>());
    }
    claims.roles = std::move(names);
  }
  return claims;
}

}  // namespace

std::int64_t RoleClaims::Uid() const { return http::ParseInt64Saturating(subject); }

util::Json RoleClaims::ToJSON() const {
  util::Json out = util::Json::object();
  if (!audience.empty()) out["aud"] = audience;
  if (expires_at != 0) out["exp"] = expires_at;
  if (!id.empty()) out["jti"] = id;
  if (issued_at != 0) out["iat"] = issued_at;
  if (!issuer.empty()) out["iss"] = issuer;
  if (not_before != 0) out["nbf"] = not_before;
  if (!subject.empty()) out["sub"] = subject;
  if (!registered_only) out["roles"] = roles ? util::Json(*roles) : util::Json(nullptr);
  if (generation) out["gen"] = *generation;
  if (!secret_mac.empty()) out["secret_mac"] = secret_mac;
  if (!purpose.empty()) out["purpose"] = purpose;
  return out;
}

// HMAC contexts keyed once; each signature works on a copy. When OpenSSL
// cannot provide HMAC (a provider configuration without it), the contexts
// stay empty and every signature fails, so nothing is issued or accepted.
struct JWTUtil::Keys {
  struct Hmac {
    EVP_MAC_CTX* ctx = nullptr;
    std::size_t size = 0;  // bytes of a complete MAC
  };

  EVP_MAC* mac = nullptr;
  Hmac hs256, hs384, hs512;

  Keys(const std::string& secret, OSSL_LIB_CTX* library) {
    mac = EVP_MAC_fetch(library, "HMAC", nullptr);
    if (mac == nullptr) return;
    hs256 = Keyed(secret, "SHA256", 32);
    hs384 = Keyed(secret, "SHA384", 48);
    hs512 = Keyed(secret, "SHA512", 64);
  }
  ~Keys() {
    for (Hmac* hmac : {&hs256, &hs384, &hs512}) EVP_MAC_CTX_free(hmac->ctx);
    EVP_MAC_free(mac);
  }

  bool Ready() const { return hs256.ctx && hs384.ctx && hs512.ctx; }

  Hmac Keyed(const std::string& secret, const char* digest, std::size_t size) const {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    if (ctx == nullptr) return {};
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_end()};
    // An empty key is still a key; OpenSSL wants a non-null pointer for it.
    static const unsigned char kEmpty = 0;
    const auto* key =
        secret.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(secret.data());
    if (EVP_MAC_init(ctx, key, secret.size(), params) != 1 ||
        EVP_MAC_CTX_get_mac_size(ctx) != size) {
      EVP_MAC_CTX_free(ctx);
      return {};
    }
    return {ctx, size};
  }

  const Hmac* For(std::string_view alg) const {
    if (alg == "HS256") return &hs256;
    if (alg == "HS384") return &hs384;
    if (alg == "HS512") return &hs512;
    return nullptr;
  }

  // The MAC of `data`, or nullopt unless every step succeeded and produced a
  // MAC of the full length: an empty or short MAC must never be compared.
  std::optional<std::string> Sign(const Hmac& keyed, std::string_view data) const {
    if (keyed.ctx == nullptr) return std::nullopt;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(keyed.ctx);
    if (ctx == nullptr) return std::nullopt;
    unsigned char out[EVP_MAX_MD_SIZE];
    std::size_t size = 0;
    bool done = EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()),
                               data.size()) == 1 &&
                EVP_MAC_final(ctx, out, &size, sizeof out) == 1;
    EVP_MAC_CTX_free(ctx);
    if (!done || size != keyed.size) return std::nullopt;
    return std::string(reinterpret_cast<char*>(out), size);
  }
};

// Tokens whose signature checked out, with their claims. A caller sends the
// same token with every request and the key never changes, so the signature
// is checked once per token; the times are still checked on every use.
// Starts over when full, which bounds it without bookkeeping per hit.
class JWTUtil::Verified {
 public:
  std::optional<RoleClaims> Find(std::string_view token) {
    std::lock_guard lock(mutex_);
    auto found = claims_.find(token);
    if (found == claims_.end()) return std::nullopt;
    return found->second;
  }
  void Keep(std::string_view token, const RoleClaims& claims) {
    std::lock_guard lock(mutex_);
    if (claims_.size() >= kMaxTokens) claims_.clear();
    claims_.emplace(token, claims);
  }

 private:
  static constexpr std::size_t kMaxTokens = 1024;
  std::mutex mutex_;
  std::unordered_map<std::string, RoleClaims, util::TextHash, std::equal_to<>> claims_;
};

JWTUtil::JWTUtil(std::string secret, util::Clock clock, OSSL_LIB_CTX* library)
    : keys_(std::make_unique<Keys>(secret, library)),
      verified_(std::make_unique<Verified>()),
      clock_(std::move(clock)) {
  if (!keys_->Ready()) util::Log("session tokens: {}; every token is refused", kMacFailed);
}

JWTUtil::~JWTUtil() = default;

util::Result<std::string> JWTUtil::Issue(const RoleClaims& claims) const {
  std::string signing_input = util::Base64UrlEncode(kHeader, false) + "." +
                              util::Base64UrlEncode(util::DumpJSON(claims.ToJSON()), false);
  auto signature = keys_->Sign(keys_->hs512, signing_input);
  if (!signature) return util::Fail(kMacFailed);
  return signing_input + "." + util::Base64UrlEncode(*signature, false);
}

util::Result<RoleClaims> JWTUtil::Parse(std::string_view token) const {
  std::optional<RoleClaims> claims = verified_->Find(token);
  if (!claims) {
    auto checked = CheckSigned(token);
    if (!checked) return std::unexpected(checked.error());
    claims = std::move(*checked);
    verified_->Keep(token, *claims);
  }
  if (auto late = TimeReason(*claims, clock_().Unix())) return util::Fail(*late);
  return std::move(*claims);
}

util::Result<std::string> JWTUtil::Mac(std::string_view data) const {
  auto mac = keys_->Sign(keys_->hs256, data);
  if (!mac) return util::Fail(kMacFailed);
  return util::Base64UrlEncode(*mac, false);
}

util::Result<RoleClaims> JWTUtil::CheckSigned(std::string_view token) const {
  std::size_t first = token.find('.');
  std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return util::Fail("token contains an invalid number of segments");
  }
  auto header = DecodeSegment(token.substr(0, first));
  if (!header) {
    std::string head(token.substr(0, 7));
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head == "bearer ") return util::Fail("tokenstring should not contain 'bearer '");
    return std::unexpected(header.error());
  }
  auto body = DecodeSegment(token.substr(first + 1, second - first - 1));
  if (!body) return std::unexpected(body.error());
  auto claims = ClaimsFromJSON(*body);
  if (!claims) return std::unexpected(claims.error());

  if (!header->is_object()) {
    return util::Fail(
        fmt::format("json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
                    header->type_name()));
  }
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string()) {
    return util::Fail("signing method (alg) is unspecified.");
  }
  std::string name = alg->get<std::string>();
  if (std::find(kKnownAlgorithms.begin(), kKnownAlgorithms.end(), name) == kKnownAlgorithms.end()) {
    return util::Fail("signing method (alg) is unavailable.");
  }
  const Keys::Hmac* keyed = keys_->For(name);
  if (keyed == nullptr) return util::Fail("unexpected signing method: " + name);

  // The signature before the times: nothing of an unsigned token is worth
  // computing with, and a bad signature is the reason that counts.
  auto expected = keys_->Sign(*keyed, token.substr(0, second));
  if (!expected) return util::Fail(kMacFailed);
  auto signature = DecodeCanonical(token.substr(second + 1));
  if (!signature || !util::SecretsEqual(*signature, *expected)) {
    return util::Fail("signature is invalid");
  }
  return claims;
}

RoleClaims SessionClaims(const std::string& subject, std::int64_t lifetime_seconds,
                         std::vector<std::string> roles, std::int64_t now) {
  RoleClaims claims;
  claims.issuer = "torvi";
  claims.audience = "torviUsers";
  claims.expires_at = now + lifetime_seconds;
  claims.issued_at = now;
  claims.not_before = now;
  claims.subject = subject;
  if (!roles.empty()) claims.roles = std::move(roles);
  return claims;
}

util::Result<std::string> SessionTokens::Create(const std::string& subject,
                                                std::int64_t lifetime_seconds,
                                                std::vector<std::string> roles,
                                                std::int64_t generation,
                                                std::string_view purpose) const {
  RoleClaims claims = SessionClaims(subject, lifetime_seconds, std::move(roles), clock_().Unix());
  claims.id = util::RandomText(kTokenIdLength);
  claims.generation = generation;
  claims.purpose = purpose;
  return signer_.Issue(claims);
}

util::Result<RoleClaims> SessionTokens::Verify(std::string_view token,
                                               std::string_view purpose) const {
  auto claims = signer_.Parse(token);
  if (!claims) return util::Fail("token valid failed: " + claims.error().Message());
  if (claims->purpose != purpose)
    return util::Fail("token valid failed: token is not for this use");
  return claims;
}

}  // namespace moku::auth
