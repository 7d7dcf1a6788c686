#include "auth/access.h"

#include <vector>

#include "http/cookies.h"
#include "http/envelope.h"
#include "util/log.h"
#include "util/url.h"

namespace moku::auth {
namespace {

constexpr std::int64_t kAnonymousLifetime = 3600;

// Callers without a token: built in memory, never signed.
RoleClaims AnonymousClaims() {
  return SessionClaims("anonymous", kAnonymousLifetime, {"guest"}, util::Time::Now().Unix());
}

// Why a verified token of a user no longer counts (nullptr while the account
// stands); the anonymous caller (uid 0) has no account to look up. An error
// is a failure of the lookup itself.
util::Result<const char*> StandingRefusalOf(std::int64_t uid, const RoleClaims& claims,
                                            StandingCache& standing) {
  if (uid == 0) return nullptr;
  auto found = standing.Get(uid, claims.id);
  if (!found) return std::unexpected(found.error());
  return StandingRefusal(claims, *found);
}

}  // namespace

http::HandlerFunc Installer(const cli::Config& config) {
  return [&config](http::Context& ctx) {
    if (!config.IsSet("installed")) http::JSONError(ctx, 520, "system is not initialized");
  };
}

std::string TokenCookieGet(const http::Context& ctx) {
  if (std::string_view header = ctx.Header("X-Token"); !header.empty()) return std::string(header);
  auto cookie = http::CookieValue(ctx, "x-token");
  if (!cookie) return {};
  return util::PercentDecode(*cookie, true).value_or(std::string());
}

std::optional<std::string> PresentedToken(const http::Context& ctx) {
  std::string cookie = TokenCookieGet(ctx);
  std::string_view authorization = ctx.Header("Authorization");
  if ((cookie.empty() && authorization.empty()) || authorization.starts_with("Basic ")) {
    return std::nullopt;
  }
  if (authorization.starts_with("Bearer ")) authorization.remove_prefix(7);
  return authorization.empty() ? cookie : std::string(authorization);
}

util::Result<RoleClaims> Token2Roles(const http::Context& ctx, const SessionTokens& tokens) {
  std::optional<std::string> token = PresentedToken(ctx);
  if (!token) return AnonymousClaims();
  return tokens.Verify(*token);
}

http::HandlerFunc LoginAuthWithRoles(std::shared_ptr<const SessionTokens> tokens,
                                     std::shared_ptr<StandingCache> standing) {
  auto rules = RuleSet::Parse(RuleSet::BuiltIn());
  if (!rules) util::Log("{}", rules.error().Message());
  return LoginAuthWithRoles(std::move(tokens), std::move(standing),
                            std::make_shared<const RuleSet>(rules ? std::move(*rules) : RuleSet()));
}

http::HandlerFunc LoginAuthWithRoles(std::shared_ptr<const SessionTokens> tokens,
                                     std::shared_ptr<StandingCache> standing,
                                     std::shared_ptr<const RuleSet> rules) {
  return [tokens = std::move(tokens), standing = std::move(standing),
          rules = std::move(rules)](http::Context& ctx) {
    auto claims = Token2Roles(ctx, *tokens);
    if (!claims) {
      http::JSONError(ctx, 401, claims.error());
      return;
    }
    std::int64_t uid = claims->Uid();
    auto refusal = StandingRefusalOf(uid, *claims, *standing);
    if (!refusal) {
      // A database that is out answers as such, like every route.
      bool out = refusal.error().Kind() == util::ErrorKind::kUnavailable;
      http::JSONError(ctx, out ? 503 : 500, refusal.error());
      return;
    }
    const Rule* rule = rules->Decide(ctx.Header("Host"), ctx.Req().path, ctx.Req().method);
    if (*refusal != nullptr) {
      // An ended session is nobody's. Where anyone may go it goes on as
      // anonymous, so that its browser can read the site, sign in again or
      // sign out (its cookie outlives it); elsewhere it is refused.
      if (rule == nullptr || !rule->allow_anyone) {
        http::JSONError(ctx, 401, *refusal);
        return;
      }
      claims = AnonymousClaims();
      uid = 0;
    }
    std::vector<std::string> roles = claims->roles.value_or(std::vector<std::string>{});
    bool granted = rule != nullptr && rule->Grants(roles);
    if (!granted && claims->subject == "anonymous") {
      http::JSONError(ctx, 401, "access deny, should login");
      return;
    }
    if (!granted) {
      http::JSONError(ctx, 403, "access deny");
      return;
    }
    SetCaller(ctx, model::Caller{uid, std::move(roles)});
  };
}

void SetCaller(http::Context& ctx, model::Caller caller) { ctx.Set(kCtxCaller, std::move(caller)); }

const model::Caller& CallerOf(const http::Context& ctx) {
  static const model::Caller kAnonymous{};
  const std::any* value = ctx.Get(kCtxCaller);
  const auto* caller = value ? std::any_cast<model::Caller>(value) : nullptr;
  return caller ? *caller : kAnonymous;
}

}  // namespace moku::auth
