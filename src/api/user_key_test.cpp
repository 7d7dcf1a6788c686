#include "api/user_key.h"

#include <gtest/gtest.h>

#include "auth/access.h"
#include "dao/testing.h"
#include "http/router.h"

namespace moku::api {
namespace {

// The resource behind a stand-in for the access check that records the
// caller the test names in the "X-Uid" header.
class UserKeyResourceTest : public dao::testing::DaoTest {
 protected:
  UserKeyResourceTest() : router_(false) {
    http::RouterGroup api = router_.Group("/api", {[](http::Context& ctx) {
                                            auto uid = std::stoll(std::string(ctx.Header("X-Uid")));
                                            auth::SetCaller(ctx, {uid, {"member"}});
                                          }});
    resource_.Register(api);
  }

  struct Answer {
    int status;
    util::Json body;
  };

  Answer Call(std::int64_t uid, std::string method, std::string path, std::string body = {}) {
    http::Request req;
    req.method = std::move(method);
    auto query = path.find('?');
    req.path = req.raw_path = path.substr(0, query);
    if (query != std::string::npos) req.raw_query = path.substr(query + 1);
    req.headers = {{"X-Uid", std::to_string(uid)}};
    req.body = std::move(body);
    http::Context ctx(std::move(req));
    router_.Serve(ctx);
    return {ctx.Resp().status, util::Json::parse(ctx.Resp().body)};
  }

  dao::UserKeyDao keys_;
  service::UserKey service_{std::make_shared<const auth::SessionTokens>(std::string(128, 'a'))};
  UserKeyResource resource_{service_};
  http::Router router_;
};

TEST_P(UserKeyResourceTest, APairServesItsOwnerOnly) {
  Answer created = Call(7, "POST", "/api/user/keys", R"({"name":"ci"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const util::Json& pair = created.body["data"];
  EXPECT_EQ(pair["uid"], 7);
  EXPECT_EQ(pair["name"], "ci");
  const std::string secret = pair["secret_key"];

  EXPECT_EQ(Call(7, "GET", "/api/user/keys/ci").body["data"]["secret_key"], secret);
  Answer listed = Call(7, "GET", "/api/user/keys?limit=10");
  EXPECT_EQ(listed.body["data"]["total"], 1);
  EXPECT_EQ(listed.body["data"]["list"][0]["secret_key"], std::string(secret.size(), '*'));

  // Another user finds nothing of it, and changes nothing.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/user/keys/ci"},
                                                        {"PATCH", "/api/user/keys/ci/secret"},
                                                        {"DELETE", "/api/user/keys/ci"}}) {
    Answer refused = Call(8, method, path);
    EXPECT_EQ(refused.status, 400) << method << " " << path;
    EXPECT_EQ(refused.body, util::Json::parse(R"({"code":400,"msg":"userKey not exist"})"));
  }
  EXPECT_EQ(Call(8, "GET", "/api/user/keys").body["data"]["total"], 0);

  Answer renewed = Call(7, "PATCH", "/api/user/keys/ci/secret");
  EXPECT_NE(renewed.body["data"]["secret_key"], secret);
  EXPECT_EQ(renewed.body["data"]["access_key"], pair["access_key"]);

  EXPECT_EQ(Call(7, "DELETE", "/api/user/keys/ci").body,
            util::Json::parse(R"({"code":0,"msg":"ok"})"));
  EXPECT_EQ(Call(7, "GET", "/api/user/keys/ci").status, 400);
  EXPECT_EQ(Call(7, "POST", "/api/user/keys", R"({"name":"ci"})").status, 200);
}

TEST_P(UserKeyResourceTest, RefusalsStoreNothing) {
  const std::pair<std::string, std::string> refused[] = {
      {"", "request body is empty"},
      {R"({"name":""})", "name is required"},
      {R"({"name":5})", "name must be a string"},
  };
  for (const auto& [body, message] : refused) {
    Answer answer = Call(7, "POST", "/api/user/keys", body);
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_EQ(answer.body["msg"], message);
  }
  ASSERT_EQ(Call(7, "POST", "/api/user/keys", R"({"name":"ci"})").status, 200);
  Answer twice = Call(7, "POST", "/api/user/keys", R"({"name":"ci"})");
  EXPECT_EQ(twice.status, 500);
  EXPECT_EQ(twice.body["msg"], "userKey already exist: ci");
  EXPECT_EQ(Call(7, "GET", "/api/user/keys?limit=-1").status, 400);
  EXPECT_EQ(Call(7, "GET", "/api/user/keys").body["data"]["total"], 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, UserKeyResourceTest, ::testing::ValuesIn(db::testing::Engines()),
                         db::testing::EngineName());

}  // namespace
}  // namespace moku::api
