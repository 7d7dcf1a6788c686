/*
 * Exercises the policy at three depths. Literal inputs go straight to Decision; then requests run
 * through a router whose group carries AnswerPolicy, with stderr captured to see what was logged;
 * finally a handler calls PolicyInput itself to expose the input it builds. The handlers set
 * caller 3 but answer with uid 9, so a mismatch can be seen to change the log and nothing else.
 */
#include "api/answer_policy.h"

#include <gtest/gtest.h>

#include "auth/access.h"
#include "http/envelope.h"
#include "http/router.h"

namespace moku::api {
namespace {

TEST(AnswerPolicy, DecisionRule) {
  // Numbers compare by value, so 7.0 matches 7, while the string "7" does not. A null uid counts
  // as present and differs even from 0. A uid inside a list or an array element is not data.uid,
  // so those answers are allowed.
  const std::pair<const char*, bool> cases[] = {
      {R"({"uid":7,"resource":{"code":0,"msg":"ok","data":{"uid":7}}})", true},
      {R"({"uid":7,"resource":{"code":0,"msg":"ok","data":{"uid":7.0}}})", true},
      {R"({"uid":7,"resource":{"code":0,"msg":"ok","data":{"uid":8}}})", false},
      {R"({"uid":7,"resource":{"code":0,"msg":"ok","data":{"uid":"7"}}})", false},
      {R"({"uid":0,"resource":{"code":0,"msg":"ok","data":{"uid":null}}})", false},
      {R"({"uid":7,"resource":{"code":0,"msg":"ok","data":{"list":[{"uid":8}],"total":1}}})", true},
      {R"({"uid":7,"resource":{"code":0,"msg":"ok","data":[{"uid":8}]}})", true},
      {R"({"uid":7,"resource":{"code":520,"msg":"system is not initialized"}})", true},
      {R"({"uid":7,"resource":null})", true},
  };
  for (auto [input, allowed] : cases) {
    EXPECT_EQ(Decision(util::Json::parse(input)), allowed) << input;
  }
}

// Runs one GET through the router and returns the answer by value, since the context dies with
// this call.
http::Response Serve(http::Router& router, std::string path) {
  http::Request req;
  req.method = "GET";
  req.path = req.raw_path = std::move(path);
  http::Context ctx(std::move(req));
  router.Serve(ctx);
  return ctx.Resp();
}

TEST(AnswerPolicy, AnswersLeaveUnchangedAndTheLogKeepsNoSecrets) {
  http::Router router(false);
  http::RouterGroup api = router.Group("/api", {AnswerPolicy()});
  api.GET("/shares/:alias", "share", [](http::Context& ctx) {
    // The caller is set inside the handler, yet the log shows uid=3: the policy reads it after the
    // chain has run.
    auth::SetCaller(ctx, {3, {"member"}});
    http::JSONResponse(ctx, {{"uid", 9}, {"alias", ctx.Param("alias")}, {"secret", "s3cr3t"}});
  });
  api.GET("/empty", "empty", [](http::Context& ctx) { ctx.Resp().status = 204; });

  ::testing::internal::CaptureStderr();
  http::Response shared = Serve(router, "/api/shares/abc");
  // 0xFF cannot occur in UTF-8, so this alias is one JSON text cannot carry as it stands; the
  // request must still end in 200.
  http::Response undecodable = Serve(router, "/api/shares/\xFF");
  http::Response quiet = Serve(router, "/api/empty");
  std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(shared.status, 200);  // another user's share is still answered
  EXPECT_EQ(shared.body,
            R"({"code":0,"msg":"ok","data":{"uid":9,"alias":"abc","secret":"s3cr3t"}})");
  EXPECT_EQ(undecodable.status, 200);
  EXPECT_EQ(quiet.status, 204);

  // The log names the route pattern, not the requested /api/shares/abc.
  EXPECT_NE(log.find("authz uid=3 path=/api/shares/:alias allow=false"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
  EXPECT_NE(log.find(" Resource "), std::string::npos);  // the empty body does not decode
}

TEST(AnswerPolicy, InputNamesCallerRouteAndParameters) {
  http::Router router(false);
  http::RouterGroup api = router.Group("/api", {});
  util::Json input;
  api.GET("/shares/:alias", "share", [&input](http::Context& ctx) {
    auth::SetCaller(ctx, {3, {"member"}});
    http::JSONResponse(ctx, {{"uid", 9}});
    // Must follow JSONResponse, because the input includes the answer written so far.
    input = PolicyInput(ctx);
  });
  Serve(router, "/api/shares/abc");
  EXPECT_EQ(input, util::Json::parse(R"({"uid":3,"path":"/api/shares/:alias",
      "path_params":[{"Key":"alias","Value":"abc"}],
      "resource":{"code":0,"msg":"ok","data":{"uid":9}}})"));
}

}  // namespace
}  // namespace moku::api
