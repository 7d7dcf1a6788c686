// Session tokens: JSON Web Tokens (compact form) carrying the caller's subject
// and roles, signed with HMAC-SHA-512. A JWTUtil holds one secret; issuing
// and parsing are const and safe from many threads at once.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"
#include "util/time.h"

namespace moku::auth {

inline constexpr const char* kPurposeActivate = "activate";
inline constexpr const char* kPurposeReset = "password-reset";

// Why a token could be neither signed nor checked: OpenSSL failed to compute
// the HMAC (say, a provider configuration without it).
inline constexpr const char* kMacFailed = "token signature cannot be computed";

struct RoleClaims {
  std::string audience;         // aud
  std::int64_t expires_at = 0;  // exp
  std::string id;               // jti
  std::int64_t issued_at = 0;   // iat
  std::string issuer;           // iss
  std::int64_t not_before = 0;  // nbf
  std::string subject;          // sub
  std::optional<std::vector<std::string>> roles;
  // `gen`: the account's token generation when the token was issued; the
  // access check refuses a session whose generation is not the account's
  // current one. Unset on tokens made before accounts had generations.
  std::optional<std::int64_t> generation;
  // `secret_mac`, on share tokens: the share's secret as it was at issue,
  // keyed by the signer (JWTUtil::Mac), never the secret itself.
  std::string secret_mac;
  // What a mailed token is for (kPurposeActivate, kPurposeReset); empty for
  // sessions, which is what every access check demands.
  std::string purpose;
  // Share tokens carry the registered claims only: no `roles` member at all.
  bool registered_only = false;

  // `sub` as a decimal user id; 0 when it is not a number.
  std::int64_t Uid() const;
  // Members in their fixed order; empty texts and zero times left out,
  // `roles` null when unset (absent when registered_only), then `gen`,
  // `secret_mac` and `purpose`, each only when set.
  util::Json ToJSON() const;
};

// The claims a session token carries: issuer "torvi", audience "torviUsers",
// issued and valid from `now`, expiring `lifetime_seconds` later; no roles
// gives null.
RoleClaims SessionClaims(const std::string& subject, std::int64_t lifetime_seconds,
                         std::vector<std::string> roles, std::int64_t now);

class JWTUtil {
 public:
  // `library` is the OpenSSL library context to take HMAC from; null for
  // the process default.
  explicit JWTUtil(std::string secret, util::Clock clock = util::Time::Now,
                   OSSL_LIB_CTX* library = nullptr);
  ~JWTUtil();
  JWTUtil(const JWTUtil&) = delete;
  JWTUtil& operator=(const JWTUtil&) = delete;

  // The token text, signed HS512.
  util::Result<std::string> Issue(const RoleClaims& claims) const;
  // Checks segments, algorithm (HS256/384/512), signature and times; the
  // error is the reason ("signature is invalid", "token is expired by 1s", ...).
  util::Result<RoleClaims> Parse(std::string_view token) const;
  // HMAC-SHA-256 of `data` under the signer's secret, base64url: a value a
  // token can carry to stand for `data` without revealing it.
  util::Result<std::string> Mac(std::string_view data) const;

 private:
  struct Keys;
  class Verified;
  // Everything Parse checks but the times.
  util::Result<RoleClaims> CheckSigned(std::string_view token) const;

  std::unique_ptr<Keys> keys_;
  std::unique_ptr<Verified> verified_;
  util::Clock clock_;
};

// The session-token service every sign-in, link and access rule uses.
class SessionTokens {
 public:
  explicit SessionTokens(std::string secret, util::Clock clock = util::Time::Now)
      : signer_(std::move(secret), clock), clock_(std::move(clock)) {}

  // Claims for `subject` valid `lifetime_seconds` from now, under the
  // account's token `generation`, with a fresh random id (`jti`) that
  // sign-out can revoke; no roles gives null. A purpose marks an activation
  // or reset token, never a session.
  util::Result<std::string> Create(const std::string& subject, std::int64_t lifetime_seconds,
                                   std::vector<std::string> roles, std::int64_t generation,
                                   std::string_view purpose = {}) const;
  // The claims of a token made for exactly `purpose` (empty: a session), or
  // "token valid failed: <reason>".
  util::Result<RoleClaims> Verify(std::string_view token, std::string_view purpose = {}) const;

 private:
  JWTUtil signer_;
  util::Clock clock_;
};

}  // namespace moku::auth
