/*
 * Checks how a status table turns failures into HTTP statuses. One test drives a list of cases
 * through a real router, since rows are matched against the pattern of the route that served the
 * request. The other calls Refuse directly and checks that the type of the error picks the stage.
 */
#include "api/respond.h"

#include <gtest/gtest.h>

#include "http/router.h"
#include "util/json.h"

namespace moku::api {
namespace {

using util::ErrorKind;

// Rows in the order they are tried: a route's own rows before the
// resource's general ones.
const StatusTable kTable{
    {.stage = Stage::kRequest, .route = "PATCH /api/things/:id/flag/:flag", .status = 500},
    {.stage = Stage::kRequest, .status = 400},
    {.stage = Stage::kLookup,
     .kind = ErrorKind::kForbidden,
     .route = "GET /api/things/:id",
     .status = 500},
    {.stage = Stage::kLookup, .route = "GET /api/things/:id", .status = 400},
    {.kind = ErrorKind::kNotFound, .route = "DELETE /api/things/:id", .status = 400},
    {.kind = ErrorKind::kForbidden, .status = 403},
};

// One failure and the status expected of it; the text in what is printed when the two differ.
struct Case {
  const char* what;
  std::string method;
  std::string path;
  Stage stage;
  ErrorKind kind;
  int status;
};

// The status the table gives a failure of `kind` at `stage` on the route
// that serves `method path`.
int StatusOn(const Case& c) {
  // Stays 0 if no route serves the path, and no case expects 0, so a mistyped path fails the test
  // instead of passing.
  int status = 0;
  http::Router router(false);
  auto answer = [&](http::Context& ctx) {
    status = kTable.StatusOf(ctx, util::Error("failed", c.kind), c.stage);
  };
  // One pattern under three methods, so that rows differing only by method can be told apart.
  for (const char* method : {"GET", "DELETE", "PUT"})
    router.Handle(method, "/api/things/:id", "t", answer);
  router.PATCH("/api/things/:id/flag/:flag", "flag", answer);
  http::Request req;
  req.method = c.method;
  req.path = req.raw_path = c.path;
  // The request must be complete before this line, because the context takes it over by move.
  http::Context ctx(std::move(req));
  router.Serve(ctx);
  return status;
}

TEST(StatusTable, TheFirstRowThatMatchesStageKindAndRouteGivesTheStatus) {
  const Case cases[] = {
      {"a request failure", "PUT", "/api/things/1", Stage::kRequest, ErrorKind::kInvalid, 400},
      {"a request failure of any kind", "PUT", "/api/things/1", Stage::kRequest,
       ErrorKind::kInternal, 400},
      {"the route's own request row first", "PATCH", "/api/things/1/flag/x", Stage::kRequest,
       ErrorKind::kInvalid, 500},
      {"a lookup on its route", "GET", "/api/things/1", Stage::kLookup, ErrorKind::kNotFound, 400},
      {"a lookup of its kind on its route", "GET", "/api/things/1", Stage::kLookup,
       ErrorKind::kForbidden, 500},
      {"a lookup on another route", "DELETE", "/api/things/1", Stage::kLookup, ErrorKind::kNotFound,
       500},
      {"an operation of the route's kind", "DELETE", "/api/things/1", Stage::kOperation,
       ErrorKind::kNotFound, 400},
      {"the same kind on another route", "PUT", "/api/things/1", Stage::kOperation,
       ErrorKind::kNotFound, 500},
      {"a kind on every route", "PUT", "/api/things/1", Stage::kOperation, ErrorKind::kForbidden,
       403},
      {"no row", "GET", "/api/things/1", Stage::kOperation, ErrorKind::kConflict, 500},
      {"busy, whatever the rows", "PUT", "/api/things/1", Stage::kRequest, ErrorKind::kUnavailable,
       503},
      {"busy at a lookup", "GET", "/api/things/1", Stage::kLookup, ErrorKind::kUnavailable, 503},
  };
  // For example, a kForbidden lookup on GET /api/things/:id meets the forbidden row before the
  // general lookup row and gives 500; a kNotFound on the same route passes over that row and gives
  // 400.
  for (const Case& c : cases) EXPECT_EQ(StatusOn(c), c.status) << c.what;
}

TEST(StatusTable, ABinderFailureIsRefusedAsTheRequestsAndAnyOtherAsTheOperations) {
  // The two rows answer differently, so the status shows which overload of Refuse ran: 400 for the
  // binder's error, 409 for a plain one.
  const StatusTable table{{.stage = Stage::kRequest, .status = 400},
                          {.stage = Stage::kOperation, .status = 409}};
  struct Limit {
    std::int64_t limit = 0;
  };
  const Binder<Limit> binder({Field("limit", &Limit::limit)});
  http::Request req;
  req.method = "GET";
  req.raw_query = "limit=x";
  http::Context ctx(std::move(req));
  auto bound = binder.Query(ctx);
  ASSERT_FALSE(bound);
  Refuse(ctx, bound.error(), table);
  EXPECT_EQ(ctx.Resp().status, 400);
  EXPECT_EQ(util::Json::parse(ctx.Resp().body)["msg"], "limit must be an integer");

  // This request was not routed; the rows name no route, so they match it all the same.
  http::Context other(http::Request{});
  Refuse(other, util::Error("taken", ErrorKind::kConflict), table);
  EXPECT_EQ(other.Resp().status, 409);
}

}  // namespace
}  // namespace moku::api
