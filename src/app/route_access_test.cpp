// Every route the server registers, with who may call it. The access rules
// let members reach any /api path no rule names, so a new route must not
// arrive unnoticed: this table is where its rule is decided and written
// down, and a route that is not in it fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/server.h"
#include "auth/access.h"
#include "auth/secrets.h"
#include "dao/testing.h"

namespace moku::app {
namespace {

// The least privileged caller the server lets through to the route.
enum class Who { kAnonymous, kMember, kAdministrator };

const char* WhoName(Who who) {
  switch (who) {
    case Who::kAnonymous:
      return "anonymous";
    case Who::kMember:
      return "member";
    case Who::kAdministrator:
      return "administrator";
  }
  return "?";
}

struct RouteRule {
  std::string method;
  std::string path;  // the registered pattern
  Who who;
};

// Path parameters stand for a value that no rule names on its own (the
// option rules name core.site and core.email).
const RouteRule kRouteRules[] = {
    {"GET", "/swagger/*any", Who::kAnonymous},
    {"PUT", "/api/system/database", Who::kAnonymous},
    {"PUT", "/api/system/account", Who::kAnonymous},
    {"GET", "/api/system/providers", Who::kMember},
    {"GET", "/api/system/matter-path-envs", Who::kMember},
    {"GET", "/api/system/options/:name", Who::kMember},
    {"PUT", "/api/system/options/:name", Who::kAdministrator},
    {"POST", "/api/matters", Who::kMember},
    {"GET", "/api/matters", Who::kMember},
    {"GET", "/api/search", Who::kAnonymous},
    {"GET", "/api/pub/matters/:alias", Who::kAnonymous},
    {"GET", "/api/matters/:alias", Who::kMember},
    {"GET", "/api/matter/:alias", Who::kMember},
    {"GET", "/api/matters/:alias/parts", Who::kMember},
    {"PATCH", "/api/matters/:alias/done", Who::kMember},
    {"PATCH", "/api/matters/:alias/name", Who::kMember},
    {"PATCH", "/api/matters/:alias/openness/:openness", Who::kMember},
    {"PATCH", "/api/matters/:alias/location", Who::kMember},
    {"PATCH", "/api/matters/:alias/duplicate", Who::kMember},
    {"DELETE", "/api/matters/:alias", Who::kMember},
    {"GET", "/api/storages", Who::kMember},
    {"GET", "/api/storages/:id", Who::kMember},
    {"POST", "/api/storages", Who::kAdministrator},
    {"PUT", "/api/storages/:id", Who::kAdministrator},
    {"DELETE", "/api/storages/:id", Who::kAdministrator},
    {"GET", "/api/shares/:alias", Who::kAnonymous},
    {"GET", "/api/shares", Who::kMember},
    {"POST", "/api/shares", Who::kMember},
    {"PATCH", "/api/shares/:alias", Who::kMember},
    {"DELETE", "/api/shares/:alias", Who::kMember},
    {"POST", "/api/shares/:alias/token", Who::kAnonymous},
    {"GET", "/api/shares/:alias/matter", Who::kAnonymous},
    {"GET", "/api/shares/:alias/matters", Who::kAnonymous},
    {"GET", "/api/shares/:alias/matters/:mAlias", Who::kAnonymous},
    {"POST", "/api/tokens", Who::kAnonymous},
    {"DELETE", "/api/tokens", Who::kAnonymous},
    {"POST", "/api/users", Who::kAnonymous},
    {"PATCH", "/api/users/:email", Who::kAnonymous},
    {"POST", "/api/users/token/:username", Who::kMember},
    {"GET", "/api/users", Who::kAdministrator},
    {"GET", "/api/spaces", Who::kAnonymous},
    {"GET", "/api/users/:username", Who::kMember},
    {"GET", "/api/users/public/:uid", Who::kAnonymous},
    {"PUT", "/api/users/:username/storage", Who::kAdministrator},
    {"PUT", "/api/users/:username/status", Who::kAdministrator},
    {"PUT", "/api/users/public/:uid", Who::kAdministrator},
    {"PUT", "/api/users/:username/password", Who::kAdministrator},
    {"DELETE", "/api/users/:username", Who::kAdministrator},
    {"GET", "/api/user", Who::kMember},
    {"PUT", "/api/user/profile", Who::kMember},
    {"POST", "/api/user/profile", Who::kMember},
    {"PUT", "/api/user/password", Who::kMember},
    {"POST", "/api/user/keys", Who::kMember},
    {"GET", "/api/user/keys", Who::kMember},
    {"GET", "/api/user/keys/:name", Who::kMember},
    {"PATCH", "/api/user/keys/:name/secret", Who::kMember},
    {"DELETE", "/api/user/keys/:name", Who::kMember},
    {"GET", "/api/recycles", Who::kMember},
    {"PUT", "/api/recycles/:alias", Who::kMember},
    {"DELETE", "/api/recycles/:alias", Who::kMember},
    {"DELETE", "/api/recycles", Who::kMember},
    {"GET", "/css/*filepath", Who::kAnonymous},
    {"HEAD", "/css/*filepath", Who::kAnonymous},
    {"GET", "/js/*filepath", Who::kAnonymous},
    {"HEAD", "/js/*filepath", Who::kAnonymous},
    {"GET", "/fonts/*filepath", Who::kAnonymous},
    {"HEAD", "/fonts/*filepath", Who::kAnonymous},
};

// A concrete path of the pattern: each parameter becomes "sample".
std::string SamplePath(const std::string& pattern) {
  std::string path;
  for (std::size_t pos = 1, next; pos <= pattern.size(); pos = next + 1) {
    next = pattern.find('/', pos);
    if (next == std::string::npos) next = pattern.size();
    std::string segment = pattern.substr(pos, next - pos);
    if (!segment.empty() && (segment[0] == ':' || segment[0] == '*')) segment = "sample";
    path += "/" + segment;
  }
  return path;
}

// The whole server as it starts, over a scratch database: its routes, and
// one member and one administrator to call them as.
class RouteAccessTest : public dao::testing::DaoTest {
 protected:
  void SetUp() override {
    DaoTest::SetUp();
    config_.Set("installed", true);
    config_.Set(auth::kSessionSecretKey, std::string(128, 'a'));
    config_.Set(auth::kShareSecretKey, std::string(128, 'b'));
    rp_ = std::make_unique<Repositories>(db::QueryFactory());
    uc_ = NewUseCases(config_, *rp_);
    sv_ = NewServices(config_, *rp_);
    ap_ = NewApiResources(*rp_, uc_, sv_);
    SetupRoutes(router_, config_, sv_, ap_, false);
    member_ = Created("member@example.com", model::kRoleMember);
    admin_ = Created("admin@example.com", model::kRoleAdmin);
  }

  void TearDown() override {
    ap_ = {};
    sv_ = {};
    uc_ = {};
    rp_.reset();
    DaoTest::TearDown();
  }

  model::User Created(const std::string& email, const std::string& roles) {
    model::User user;
    user.email = email;
    user.username = email.substr(0, email.find('@'));
    user.roles = roles;
    user.status = 1;
    auto created = rp_->users.Create(user, 0);
    EXPECT_TRUE(created) << dao::testing::Message(created);
    return created.value_or(model::User{});
  }

  // Whether the access check refused `caller` (none: anonymous). Each call
  // has a token of its own: a sign-out ends the one it presents.
  bool Refused(const http::RouteInfo& route, const model::User* caller) {
    http::Request req;
    req.method = route.method;
    req.path = req.raw_path = SamplePath(route.path);
    req.target = req.path;
    req.headers = {{"Host", "127.0.0.1"}};
    if (caller != nullptr) {
      auto token = sv_.session_tokens->Create(caller->IDString(), 3600, {caller->roles},
                                              caller->token_generation);
      EXPECT_TRUE(token);
      req.headers.emplace_back("Authorization", "Bearer " + token.value_or(""));
    }
    http::Context ctx(std::move(req));
    router_.Serve(ctx);
    const int status = ctx.Resp().status;
    return ctx.Get(auth::kCtxCaller) == nullptr && (status == 401 || status == 403) &&
           ctx.Resp().body.find("\"access deny") != std::string::npos;
  }

  Who Decided(const http::RouteInfo& route) {
    if (!Refused(route, nullptr)) return Who::kAnonymous;
    if (!Refused(route, &member_)) return Who::kMember;
    EXPECT_FALSE(Refused(route, &admin_)) << route.method << " " << route.path;
    return Who::kAdministrator;
  }

  cli::Config config_{[](const std::string&) { return std::optional<std::string>(); }};
  std::unique_ptr<Repositories> rp_;
  UseCases uc_;
  Services sv_;
  ApiResources ap_;
  http::Router router_{false};
  model::User member_;
  model::User admin_;
};

TEST_P(RouteAccessTest, EveryRouteHasTheCallersItsRuleDecided) {
  for (const http::RouteInfo& route : router_.Routes()) {
    auto rule = std::find_if(
        std::begin(kRouteRules), std::end(kRouteRules),
        [&](const RouteRule& r) { return r.method == route.method && r.path == route.path; });
    if (rule == std::end(kRouteRules)) {
      ADD_FAILURE() << route.method << " " << route.path << " (" << route.name
                    << ") is not in kRouteRules: decide who may call it (the access rules "
                       "in src/auth/rules.cpp) and add it to the table";
      continue;
    }
    EXPECT_STREQ(WhoName(Decided(route)), WhoName(rule->who)) << route.method << " " << route.path;
  }
}

TEST_P(RouteAccessTest, EveryRowOfTheTableIsARegisteredRoute) {
  for (const RouteRule& rule : kRouteRules) {
    EXPECT_TRUE(std::any_of(router_.Routes().begin(), router_.Routes().end(),
                            [&](const http::RouteInfo& route) {
                              return route.method == rule.method && route.path == rule.path;
                            }))
        << rule.method << " " << rule.path << " is in kRouteRules but not registered";
  }
}

INSTANTIATE_TEST_SUITE_P(Sqlite, RouteAccessTest,
                         ::testing::Values(db::testing::EngineCase{"sqlite", "sqlite3"}),
                         db::testing::EngineName());

}  // namespace
}  // namespace moku::app
