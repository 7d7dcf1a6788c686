/*
 * Checks the answer policy twice over: first the bare decision on parsed JSON inputs, then the
 * handler inside a router group. The second test serves one request with a JSON body and one
 * without a body, capturing standard error across both. Responses and log are checked separately,
 * because a refusal shows only in the log.
 */
#include "usecase/authz.h"

#include <gtest/gtest.h>

#include "auth/access.h"
#include "http/envelope.h"
#include "http/router.h"

namespace moku::usecase {
namespace {

TEST(AnswerPolicy, DecisionRule) {
  // Only a uid directly under data counts, so uids inside a list or an array pass. Numbers compare
  // by value (7 equals 7.0), but the string "7" differs from 7, and a null uid is present and
  // differs from 0.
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
    EXPECT_EQ(Decision(util::Json::parse(input)).value(), allowed) << input;
  }
}

TEST(AnswerPolicy, AnswersLeaveUnchangedAndTheInputIsComplete) {
  http::Router router(false);
  http::RouterGroup api = router.Group("/api", {AnswerPolicy(true)});
  util::Json seen;
  api.GET("/shares/:alias", "share", [](http::Context& ctx) {
    // The handler sets the caller id itself; the policy still sees 3 because it reads the context
    // after the chain has run.
    ctx.Set(auth::kCtxUid, std::int64_t{3});
    http::JSONResponse(ctx, {{"uid", 9}, {"alias", ctx.Param("alias")}});
  });
  api.GET("/empty", "empty", [](http::Context& ctx) { ctx.Resp().status = 204; });

  ::testing::internal::CaptureStderr();
  http::Request req;
  req.method = "GET";
  req.path = req.raw_path = "/api/shares/abc";
  http::Context ctx(std::move(req));
  router.Serve(ctx);
  EXPECT_EQ(ctx.Resp().status, 200);  // another user's share is still answered
  EXPECT_EQ(ctx.Resp().body, R"({"code":0,"msg":"ok","data":{"uid":9,"alias":"abc"}})");

  http::Request empty;
  empty.method = "GET";
  empty.path = empty.raw_path = "/api/empty";
  http::Context quiet(std::move(empty));
  router.Serve(quiet);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(quiet.Resp().status, 204);
  // The path logged is the route pattern, not the requested /api/shares/abc.
  EXPECT_NE(
      log.find(
          R"(authz input: {"uid":3,"path":"/api/shares/:alias","path_params":[{"Key":"alias","Value":"abc"}],"resource":{"code":0)"),
      std::string::npos)
      << log;
  // Caller 3 against data.uid 9 gives false, though the status above stayed 200.
  EXPECT_NE(log.find("data.authz.allow = false"), std::string::npos);
  EXPECT_NE(log.find(" Resource "), std::string::npos);  // the empty body does not decode
}

}  // namespace
}  // namespace moku::usecase
