#include "api/token.h"

#include <string>

#include "api/bind.h"
#include "api/respond.h"
#include "auth/access.h"
#include "http/cookies.h"
#include "http/envelope.h"
#include "http/request.h"
#include "util/text.h"

namespace moku::api {
namespace {

struct BodyToken {
  std::string username;
  std::string email;
  std::string password;
  std::string captcha;  // accepted, not checked
};

const Binder<BodyToken> kTokenBinder({
    Field("username", &BodyToken::username),
    Field("email", &BodyToken::email),
    Field("password", &BodyToken::password),
    Field("captcha", &BodyToken::captcha),
});

// The user name when it holds more than white space, else the e-mail.
const std::string& Identifier(const BodyToken& body) {
  bool blank = body.username.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
  return blank ? body.email : body.username;
}

// The session cookies: the token for the server alone, the role for the
// browser application's scripts.
// Requests that do not bind are bad input, and so is every failed sign-in;
// every failure to mail a reset link or end a session is the server's.
const StatusTable kStatuses{
    {.stage = Stage::kRequest, .status = 400},
    {.stage = Stage::kLookup, .status = 400},
};

void SetSessionCookies(http::Context& ctx, const std::string& token, const std::string& role,
                       std::int64_t max_age) {
  http::SetCookie(ctx,
                  {.name = kTokenCookie, .value = token, .max_age = max_age, .http_only = true});
  http::SetCookie(ctx, {.name = kRoleCookie, .value = role, .max_age = max_age});
}

}  // namespace

void TokenResource::Register(http::RouterGroup& api) {
  api.POST("/tokens", "TokenResource.Create", [this](http::Context& ctx) { Create(ctx); });
  api.DELETE("/tokens", "TokenResource.Delete", [this](http::Context& ctx) { Delete(ctx); });
}

void TokenResource::Create(http::Context& ctx) const {
  if (CarriesBasicCredentials(ctx)) return ExchangeKey(ctx);
  auto body = kTokenBinder.Body(ctx);
  if (!body) return Refuse(ctx, body.error(), kStatuses);
  const std::string& identifier = Identifier(*body);
  if (body->password.empty()) return ApplyReset(ctx, identifier);
  SignIn(ctx, identifier, body->password);
}

// Only failures count: a program may exchange its pair as often as it likes.
void TokenResource::ExchangeKey(http::Context& ctx) const {
  auth::Attempt attempt{{limits_.key_exchange_address, limits_.ClientOf(ctx)}};
  if (auto wait = attempt.Begin()) return auth::TooMany(ctx, "failed key exchanges", *wait);
  endpoint_.Handle(ctx);
  if (ctx.Resp().status == 200) attempt.Refund();
}

// Failures count per identifier and address, per identifier and per
// address. One address may spend only a share of an identifier's budget
// (by default a tenth): refused for guessing, it leaves the owner a way in
// from elsewhere.
void TokenResource::SignIn(http::Context& ctx, const std::string& identifier,
                           const std::string& password) const {
  std::string account = util::AsciiLower(util::TrimBlanks(identifier));
  std::string client = limits_.ClientOf(ctx);
  auth::Attempt attempt{{limits_.signin_pair, account + '\n' + client},
                        {limits_.signin_account, account},
                        {limits_.signin_address, client}};
  if (auto wait = attempt.Begin()) return auth::TooMany(ctx, "failed sign-ins", *wait);
  auto user = users_.SignIn(identifier, password, kSessionLifetime);
  attempt.Settle(user);
  if (!user) return Refuse(ctx, user.error(), kStatuses, Stage::kLookup);
  SetSessionCookies(ctx, user->token, user->roles, kSessionLifetime);
  http::JSONResponse(ctx, user->token);
}

// Every application counts, answered or not: each may send a mail.
void TokenResource::ApplyReset(http::Context& ctx, const std::string& email) const {
  auth::Attempt attempt{{limits_.mail_recipient, util::AsciiLower(util::TrimBlanks(email))},
                        {limits_.mail_address, limits_.ClientOf(ctx)}};
  if (auto wait = attempt.Begin()) return auth::TooMany(ctx, "mails requested", *wait);
  auto applied = users_.PasswordResetApply(email);
  if (!applied) return Refuse(ctx, applied.error(), kStatuses);
  http::JSONResponse(ctx);
}

// Clears the cookies in any case and ends the session presented, if any; an
// empty answer, since the browser only needs the cookies gone. A session
// that could not be recorded as ended fails the request, so that the client
// knows its token still counts.
void TokenResource::Delete(http::Context& ctx) const {
  SetSessionCookies(ctx, "", "", 1);
  if (std::optional<std::string> token = auth::PresentedToken(ctx)) {
    if (auto ended = users_.SignOut(*token);
        !ended && ended.error().Kind() != util::ErrorKind::kInvalid) {
      return Refuse(ctx, ended.error(), kStatuses);
    }
  }
  ctx.Resp().status = 200;
  ctx.Resp().written = true;
}

}  // namespace moku::api
