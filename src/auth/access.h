// Request identity and the API's gates: the installation gate, the access-rule
// check that turns the caller's token into claims and lets the rules table
// decide, and the reader of the caller it records.
// The middleware holds only immutable state; safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "auth/jwt.h"
#include "auth/rules.h"
#include "auth/standing.h"
#include "cli/config.h"
#include "http/context.h"
#include "model/caller.h"

namespace moku::auth {

// The request store's key of the caller; read it through CallerOf.
inline constexpr const char* kCtxCaller = "caller";

// 520 "system is not initialized" until the configuration has `installed`.
http::HandlerFunc Installer(const cli::Config& config);

// The access-rule check over the built-in rules table (parsed here, once).
// A signed-in caller's token counts only while `standing` says the account
// is active, the token carries its current generation and was not signed out.
http::HandlerFunc LoginAuthWithRoles(std::shared_ptr<const SessionTokens> tokens,
                                     std::shared_ptr<StandingCache> standing);
// The same over a given rule set (tests).
http::HandlerFunc LoginAuthWithRoles(std::shared_ptr<const SessionTokens> tokens,
                                     std::shared_ptr<StandingCache> standing,
                                     std::shared_ptr<const RuleSet> rules);

// The caller's claims: anonymous ("guest") without a token or with Basic
// credentials, else the verified token of Authorization, X-Token or x-token.
util::Result<RoleClaims> Token2Roles(const http::Context& ctx, const SessionTokens& tokens);

// The token the caller presents: Authorization (Bearer or not), else X-Token,
// else the x-token cookie; none without any or with Basic credentials.
std::optional<std::string> PresentedToken(const http::Context& ctx);

// The X-Token header, else the query-unescaped x-token cookie, else empty.
std::string TokenCookieGet(const http::Context& ctx);

// Recorded once per request by the access-rule check.
void SetCaller(http::Context& ctx, model::Caller caller);
// The caller recorded on the request; anonymous when none is (the
// installation routes, requests refused before the check ended).
const model::Caller& CallerOf(const http::Context& ctx);

inline std::int64_t UidGet(const http::Context& ctx) { return CallerOf(ctx).uid; }
inline bool IsAdmin(const http::Context& ctx) { return CallerOf(ctx).IsAdmin(); }

}  // namespace moku::auth
