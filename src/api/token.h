// Sign-in, sign-out and password-reset application at /tokens, and the
// OAuth2 token endpoint for API key pairs behind the same route. Holds a
// reference to the account service and owns the endpoint; safe from any
// thread.
#pragma once

#include <cstdint>
#include <memory>

#include "api/resource.h"
#include "api/token_endpoint.h"
#include "auth/limits.h"
#include "service/user.h"
#include "service/user_key.h"

namespace moku::api {

// Seconds a sign-in session (and its cookies) lasts.
inline constexpr std::int64_t kSessionLifetime = 604800;

inline constexpr const char* kTokenCookie = "x-token";
inline constexpr const char* kRoleCookie = "x-role";

class TokenResource : public Resource {
 public:
  TokenResource(const service::User& users, std::shared_ptr<const service::UserKey> keys,
                auth::Limits& limits)
      : users_(users), endpoint_(std::move(keys)), limits_(limits) {}

  void Register(http::RouterGroup& api) override;

 private:
  // Key pairs (HTTP Basic) get an OAuth2 answer; everyone else signs in, or
  // applies for a password reset when no password is given.
  void Create(http::Context& ctx) const;
  void Delete(http::Context& ctx) const;
  // Each under its limits: failed exchanges per address; failed sign-ins
  // per identifier and address, per identifier and per address; reset mails
  // per recipient and per address.
  void ExchangeKey(http::Context& ctx) const;
  void SignIn(http::Context& ctx, const std::string& identifier, const std::string& password) const;
  void ApplyReset(http::Context& ctx, const std::string& email) const;

  const service::User& users_;
  const TokenEndpoint endpoint_;
  auth::Limits& limits_;
};

}  // namespace moku::api
