#include "auth/access.h"

#include <gtest/gtest.h>

#include <optional>

#include "http/envelope.h"
#include "http/router.h"

namespace moku::auth {
namespace {

constexpr std::int64_t kNow = 1710460800;

class AccessTest : public ::testing::Test {
 protected:
  AccessTest() : config_([](const std::string&) { return std::nullopt; }) {
    config_.Set("installed", true);
    api_.Use(Installer(config_));
    api_.Use(LoginAuthWithRoles(tokens_, standing_));
    for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
      api_.Handle(method, "/*path", "echo", [](http::Context& ctx) {
        http::JSONResponse(ctx, {{"uid", UidGet(ctx)}, {"admin", IsAdmin(ctx)}});
      });
    }
  }

  std::string Token(const std::string& subject, const std::string& role,
                    std::int64_t lifetime = 600) {
    return *tokens_->Create(subject, lifetime, {role}, 0);
  }

  struct Answer {
    int status;
    std::string body;
  };
  Answer Call(const std::string& method, const std::string& path, http::Headers headers = {}) {
    http::Request req;
    req.method = method;
    req.target = req.raw_path = req.path = path;
    req.headers = std::move(headers);
    req.headers.push_back({"Host", "moku.example:8222"});
    http::Context ctx(std::move(req));
    router_.Serve(ctx);
    return {ctx.Resp().status, ctx.Resp().body};
  }

  util::Clock clock_ = [] { return util::Time(util::Time::Point(std::chrono::seconds(kNow))); };
  std::shared_ptr<SessionTokens> tokens_ = std::make_shared<SessionTokens>("secret", clock_);
  // Every user stands unless told otherwise; the accounts service's tests
  // drive the real lookup.
  int lookups_ = 0;
  std::optional<util::Error> lookup_failure_;
  bool ended_ = false;
  std::shared_ptr<StandingCache> standing_ = std::make_shared<StandingCache>(
      [this](std::int64_t, std::string_view) -> util::Result<AccountStanding> {
        ++lookups_;
        if (lookup_failure_) return std::unexpected(*lookup_failure_);
        return AccountStanding{.active = !ended_};
      });
  cli::Config config_;
  http::Router router_{false};
  http::RouterGroup api_ = router_.Group("/api");
};

TEST_F(AccessTest, RulesDecideByTheLargestMatchingId) {
  std::string admin = "Bearer " + Token("1", "admin");
  std::string member = "Bearer " + Token("2", "member");
  const char* kLogin = R"({"code":401,"msg":"access deny, should login"})";
  const char* kDeny = R"({"code":403,"msg":"access deny"})";
  const std::tuple<std::string, std::string, std::string, int, std::string> cases[] = {
      {"GET", "/api/search", "", 200, R"({"code":0,"msg":"ok","data":{"uid":0,"admin":false}})"},
      {"GET", "/api/matters", "", 401, kLogin},
      {"GET", "/api/matters", member, 200,
       R"({"code":0,"msg":"ok","data":{"uid":2,"admin":false}})"},
      {"GET", "/api/system/options/core.site", "", 200, ""},
      {"GET", "/api/system/options/core.email", member, 403, kDeny},
      {"GET", "/api/system/options/core.email", admin, 200,
       R"({"code":0,"msg":"ok","data":{"uid":1,"admin":true}})"},
      {"PUT", "/api/system/options/core.site", member, 403, kDeny},
      {"PUT", "/api/system/options/core.site", admin, 200, ""},
      {"POST", "/api/users", "", 200, ""},
      {"PATCH", "/api/users/bob@example.com", "", 200, ""},
      {"GET", "/api/users", member, 403, kDeny},
      {"GET", "/api/users", admin, 200, ""},
      {"DELETE", "/api/shares/abc", "", 401, kLogin},
      {"DELETE", "/api/shares/abc", member, 200, ""},
      {"GET", "/api/shares/abc", "", 200, ""},
      {"GET", "/api/shares", "", 401, kLogin},  // rule 0, not 13
      {"POST", "/api/shares/abc/token", "", 200, ""},
      {"POST", "/api/storages", member, 403, kDeny},
      {"POST", "/api/storages", admin, 200, ""},
      {"GET", "/api/matters/abc/link", "", 200, ""},
  };
  for (const auto& [method, path, authorization, status, body] : cases) {
    http::Headers headers;
    if (!authorization.empty()) headers.push_back({"Authorization", authorization});
    Answer answer = Call(method, path, headers);
    EXPECT_EQ(answer.status, status) << method << " " << path << " " << authorization.substr(0, 12);
    if (!body.empty()) {
      EXPECT_EQ(answer.body, body) << method << " " << path;
    }
  }
}

TEST_F(AccessTest, WhereTheTokenComesFrom) {
  std::string one = Token("1", "member"), two = Token("2", "member");
  // Authorization wins over X-Token.
  EXPECT_NE(Call("GET", "/api/matters", {{"Authorization", "Bearer " + one}, {"X-Token", two}})
                .body.find(R"("uid":1)"),
            std::string::npos);
  // "Bearer " alone falls back to X-Token, then to the cookie.
  EXPECT_NE(Call("GET", "/api/matters", {{"Authorization", "Bearer "}, {"X-Token", two}})
                .body.find(R"("uid":2)"),
            std::string::npos);
  EXPECT_NE(
      Call("GET", "/api/matters", {{"Cookie", "a=b; x-token=" + two}}).body.find(R"("uid":2)"),
      std::string::npos);
  // Basic credentials make the caller anonymous, whatever else is sent.
  EXPECT_EQ(Call("POST", "/api/tokens",
                 {{"Authorization", "Basic Y2xpZW50OnNlY3JldA=="}, {"Cookie", "x-token=" + one}})
                .status,
            200);
  EXPECT_EQ(Call("GET", "/api/matters", {{"Authorization", "Basic eA=="}, {"X-Token", one}}).status,
            401);
  // Another scheme is taken whole as the token.
  EXPECT_EQ(Call("GET", "/api/search", {{"Authorization", "Token " + one}}).body,
            R"({"code":401,"msg":"token valid failed: illegal base64 data at input byte 5"})");
}

TEST_F(AccessTest, MailedTokensAreNoSessions) {
  for (const char* purpose : {kPurposeActivate, kPurposeReset}) {
    std::string mailed = *tokens_->Create("2", 600, {"member"}, 0, purpose);
    EXPECT_EQ(Call("GET", "/api/matters", {{"Authorization", "Bearer " + mailed}}).body,
              R"({"code":401,"msg":"token valid failed: token is not for this use"})")
        << purpose;
  }
}

TEST_F(AccessTest, RefusedTokensFailEvenOnOpenRoutes) {
  std::string stale = Token("1", "member", -300);
  EXPECT_EQ(Call("GET", "/api/system/options/core.site", {{"Cookie", "x-token=" + stale}}).body,
            R"({"code":401,"msg":"token valid failed: token is expired by 5m0s"})");
}

TEST_F(AccessTest, OnlySignedInCallersHaveTheirStandingLookedUp) {
  EXPECT_EQ(Call("GET", "/api/search").status, 200);
  EXPECT_EQ(Call("POST", "/api/tokens", {{"Authorization", "Basic Y2xpZW50OnNlY3JldA=="}}).status,
            200);
  EXPECT_EQ(lookups_, 0);
  std::string member = "Bearer " + Token("2", "member");
  EXPECT_EQ(Call("GET", "/api/search", {{"Authorization", member}}).status, 200);
  EXPECT_EQ(Call("GET", "/api/matters", {{"Authorization", member}}).status, 200);
  EXPECT_EQ(lookups_, 1);  // the second request found it remembered

  lookup_failure_ = util::Error("database is locked");
  EXPECT_EQ(Call("GET", "/api/matters", {{"Authorization", "Bearer " + Token("3", "member")}}).body,
            R"({"code":500,"msg":"database is locked"})");
}

TEST_F(AccessTest, EndedSessionsGoOnAsAnonymousWhereAnyoneMay) {
  ended_ = true;
  http::Headers member{{"Authorization", "Bearer " + Token("2", "member")}};
  EXPECT_EQ(Call("GET", "/api/matters", member).body,
            R"({"code":401,"msg":"token valid failed: account is not active"})");
  EXPECT_EQ(Call("GET", "/api/search", member).body,
            R"({"code":0,"msg":"ok","data":{"uid":0,"admin":false}})");
  EXPECT_EQ(Call("DELETE", "/api/tokens", member).status, 200);
}

TEST_F(AccessTest, InstallationGateComesFirst) {
  cli::Config fresh([](const std::string&) { return std::nullopt; });
  http::Router router(false);
  http::RouterGroup api = router.Group("/api");
  api.Use(Installer(fresh));
  api.Use(LoginAuthWithRoles(tokens_, standing_));
  api.GET("/system/providers", "providers", [](http::Context& ctx) { http::JSONResponse(ctx); });
  http::Request req;
  req.method = "GET";
  req.path = req.raw_path = "/api/system/providers";
  req.headers = {{"Authorization", "Bearer " + Token("1", "admin")}};
  http::Context ctx(std::move(req));
  router.Serve(ctx);
  EXPECT_EQ(ctx.Resp().status, 520);
  EXPECT_EQ(ctx.Resp().body, R"({"code":520,"msg":"system is not initialized"})");
}

TEST(Identity, ReadersAndCookie) {
  http::Request req;
  req.headers = {{"Cookie", "x-token=a%20b+c"}};
  http::Context ctx(std::move(req));
  EXPECT_EQ(TokenCookieGet(ctx), "a b c");
  EXPECT_EQ(UidGet(ctx), 0);
  EXPECT_FALSE(IsAdmin(ctx));
  SetCaller(ctx, {7, {"Admin"}});
  EXPECT_FALSE(IsAdmin(ctx));
  SetCaller(ctx, {7, {"member", "admin"}});
  EXPECT_TRUE(IsAdmin(ctx));
  EXPECT_EQ(UidGet(ctx), 7);
}

TEST(Rules, BuiltInTableParsesAndBadTablesFail) {
  auto rules = RuleSet::Parse(RuleSet::BuiltIn());
  ASSERT_TRUE(rules) << rules.error().Message();
  EXPECT_EQ(rules->size(), 18u);
  EXPECT_EQ(rules->Decide("h", "/api/users/public/bob", "GET")->id, 23);
  EXPECT_FALSE(
      RuleSet::Parse(R"(- {id: 1, host: "*", path: "/a[", method: "*", allow_anyone: true})"));
  EXPECT_FALSE(RuleSet::Parse(R"(- {id: 1, host: "*", path: "/a", method: "*"})"));
  EXPECT_FALSE(RuleSet::Parse("not: [a, list"));
}

}  // namespace
}  // namespace moku::auth
