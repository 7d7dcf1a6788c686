/*
 * Checks the exact bytes of the JSON envelope, what Recovery leaves of a response when a handler
 * throws, and how integers and the request's origin are read. No socket is involved: Get builds a
 * Request by hand and a Context wraps it. A test then calls a helper on that context or sends it
 * through a Router, and reads the result back.
 */
#include "http/envelope.h"

#include <gtest/gtest.h>

#include "http/middleware.h"
#include "http/request.h"
#include "http/router.h"

namespace moku::http {
namespace {

Request Get(std::string target, Headers headers = {}) {
  Request req;
  req.method = "GET";
  std::size_t q = target.find('?');
  // Without a "?", q is npos and substr takes the whole target. Nothing is percent-decoded, so
  // pass only targets whose path has no escapes.
  req.raw_path = req.path = target.substr(0, q);
  req.raw_query = q == std::string::npos ? "" : target.substr(q + 1);
  req.headers = std::move(headers);
  return req;
}

TEST(Envelope, ByteForms) {
  Context ok(Get("/"));
  JSONResponse(ok);
  EXPECT_EQ(ok.Resp().body, R"({"code":0,"msg":"ok"})");
  EXPECT_EQ(FindHeader(ok.Resp().headers, "content-type"), "application/json; charset=utf-8");

  Context data(Get("/"));
  JSONResponse(data, util::Json::array());
  EXPECT_EQ(data.Resp().body, R"({"code":0,"msg":"ok","data":[]})");

  Context list(Get("/"));
  JSONList(list, nullptr, 0);
  EXPECT_EQ(list.Resp().body, R"({"code":0,"msg":"ok","data":{"list":null,"total":0}})");

  Context error(Get("/"));
  JSONError(error, 400, "bad <name> & \u2028");
  EXPECT_EQ(error.Resp().status, 400);
  EXPECT_EQ(error.Resp().body, R"({"code":400,"msg":"bad \u003cname\u003e \u0026 \u2028"})");
  EXPECT_TRUE(error.IsAborted());
  EXPECT_EQ(error.Errors(), std::vector<std::string>{"bad <name> & \u2028"});
}

TEST(Envelope, RecoveryAnswers500WithEmptyBody) {
  Router router(false);
  router.Use(Recovery);
  router.GET("/boom", "boom", [](Context& ctx) {
    // Fills in a status, header and body before the throw, so the checks below prove they are
    // discarded.
    ctx.Data(200, "text/plain", "partial");
    throw std::runtime_error("boom");
  });
  Context ctx(Get("/boom"));
  router.Serve(ctx);
  EXPECT_EQ(ctx.Resp().status, 500);
  EXPECT_EQ(ctx.Resp().body, "");
  EXPECT_TRUE(ctx.Resp().headers.empty());
}

TEST(RequestValues, Int64ParsingSaturates) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"42", 42},
      {"-42", -42},
      {"+42", 42},
      {"abc", 0},
      {"", 0},
      {"12x", 0},
      {" 1", 0},
      {"9223372036854775807", INT64_MAX},
      {"99999999999999999999", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-99999999999999999999", INT64_MIN},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(ParseInt64Saturating(text), expected) << text;

  Router router(false);
  // Starts at -1 so that the expected 0 can only come from the handler having run.
  std::int64_t query = -1;
  router.GET("/u/:id", "u", [&](Context& ctx) { query = QueryInt64(ctx, "offset"); });
  Context ctx(Get("/u/99999999999999999999?offset=abc"));
  router.Serve(ctx);
  EXPECT_EQ(query, 0);
}

TEST(RequestValues, GetOrigin) {
  // The scheme value matches case-sensitively, and an empty X-Forwarded-Host falls back to Host.
  const std::tuple<Headers, std::string> cases[] = {
      {{{"Host", "a.example:8222"}}, "http://a.example:8222"},
      {{{"Host", "a"}, {"X-Forwarded-Proto", "https"}}, "https://a"},
      {{{"Host", "a"}, {"X-Forwarded-Proto", "HTTPS"}}, "http://a"},
      {{{"Host", "a"}, {"X-Forwarded-Host", "b.example"}}, "http://b.example"},
      {{{"Host", "a"}, {"X-Forwarded-Host", ""}}, "http://a"},
  };
  for (const auto& [headers, origin] : cases) {
    Context ctx(Get("/", headers));
    EXPECT_EQ(GetOrigin(ctx), origin);
  }
}

}  // namespace
}  // namespace moku::http
