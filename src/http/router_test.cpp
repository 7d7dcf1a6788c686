/*
 * Drives a Router in memory, without sockets. The matching tests register routes, send requests
 * through the Serve helper and look at the answer it copies out of the context; Echo handlers put
 * their name and path parameters in the body, which shows the route that matched and the values it
 * got. The others trace which middleware ran, expect registrations to throw, or read the debug log
 * and the list of routes.
 */
#include "http/router.h"

#include <gtest/gtest.h>

namespace moku::http {
namespace {

// Splits the target at its first '?': "/a?x=1" gives "/a" and "x=1". Without one, q is npos and
// substr takes the whole target. `path` equals `raw_path`, as escapes are not decoded here.
Request Make(std::string method, std::string target) {
  Request req;
  req.method = std::move(method);
  req.target = target;
  std::size_t q = target.find('?');
  req.raw_path = target.substr(0, q);
  req.raw_query = q == std::string::npos ? "" : target.substr(q + 1);
  req.path = req.raw_path;
  return req;
}

// Copies of what the tests look at, because the context is gone once the helper returns.
struct Served {
  int status;
  std::string body;
  std::string location;
  std::string full_path;
};

Served Serve(const Router& router, std::string method, std::string target) {
  Context ctx(Make(std::move(method), std::move(target)));
  router.Serve(ctx);
  return {ctx.Resp().status, ctx.Resp().body,
          std::string(FindHeader(ctx.Resp().headers, "Location")), ctx.FullPath()};
}

// Answers with "<name> key=value ..." of the path parameters.
HandlerFunc Echo(std::string name, std::vector<std::string> params = {}) {
  // Captured by copy, as the router keeps the handler long after Echo has returned.
  return [name, params](Context& ctx) {
    std::string text = name;
    for (const auto& p : params) text += " " + p + "=" + std::string(ctx.Param(p));
    ctx.Data(200, "text/plain", text);
  };
}

TEST(Router, StaticParamAndCatchAllSegments) {
  Router router(false);
  router.GET("/api/matters", "list", Echo("list"));
  router.GET("/api/matters/:alias", "get", Echo("get", {"alias"}));
  router.GET("/api/matters/:alias/done", "done", Echo("done", {"alias"}));
  // Added after the parameter route and still preferred: the order of registration plays no part
  // in matching.
  router.GET("/api/matters/recent", "recent", Echo("recent"));
  router.GET("/swagger/*any", "doc", Echo("doc", {"any"}));
  router.GET("/", "root", Echo("root"));

  const std::tuple<std::string, int, std::string> cases[] = {
      {"/api/matters", 200, "list"},
      {"/api/matters/abc", 200, "get alias=abc"},
      {"/api/matters/recent", 200, "recent"},  // static wins over a parameter
      {"/api/matters/abc/done", 200, "done alias=abc"},
      {"/api/matters/recent/done", 200, "done alias=recent"},  // falls back to the parameter
      {"/swagger/index.html", 200, "doc any=/index.html"},
      {"/swagger/a/b.js", 200, "doc any=/a/b.js"},
      {"/swagger/", 200, "doc any=/"},
      {"/", 200, "root"},
      {"/api/matters/abc/done/x", 404, "404 page not found"},
      {"/nothing", 404, "404 page not found"},
  };
  for (const auto& [path, status, body] : cases) {
    Served got = Serve(router, "GET", path);
    EXPECT_EQ(got.status, status) << path;
    EXPECT_EQ(got.body, body) << path;
  }
  // The context reports the pattern, not the path that was requested.
  EXPECT_EQ(Serve(router, "GET", "/api/matters/abc/done").full_path, "/api/matters/:alias/done");
}

TEST(Router, TrailingSlashRedirectsAndNoMethodNotAllowed) {
  Router router(false);
  router.GET("/api/users", "users", Echo("users"));
  router.POST("/api/users", "create", Echo("create"));
  router.GET("/api/dir/", "dir", Echo("dir"));
  router.GET("/swagger/*any", "doc", Echo("doc"));

  // Only the path loses its slash; the query is appended again unchanged.
  Served get = Serve(router, "GET", "/api/users/?x=1");
  EXPECT_EQ(get.status, 301);
  EXPECT_EQ(get.location, "/api/users?x=1");
  Served post = Serve(router, "POST", "/api/users/");
  // 307 makes the client repeat the POST as a POST, which a 301 does not guarantee.
  EXPECT_EQ(post.status, 307);
  EXPECT_EQ(post.location, "/api/users");
  // The opposite direction: a slash is added when only the longer form matches, be it a route that
  // ends in a slash or a catch-all, which accepts "/swagger/" with an empty rest.
  EXPECT_EQ(Serve(router, "GET", "/api/dir").location, "/api/dir/");
  EXPECT_EQ(Serve(router, "GET", "/swagger").location, "/swagger/");
  // The path and query go into the Location header as they came, but are
  // escaped in the HTML body.
  Served odd = Serve(router, "GET", "/api/users/?q=<script>&x='\"");
  EXPECT_EQ(odd.status, 301);
  EXPECT_EQ(odd.location, "/api/users?q=<script>&x='\"");
  EXPECT_EQ(odd.body,
            "<a href=\"/api/users?q=&lt;script&gt;&amp;x=&#39;&#34;\">Moved Permanently</a>.\n\n");
  // A known path with another method is simply unmatched.
  Served put = Serve(router, "PUT", "/api/users");
  EXPECT_EQ(put.status, 404);
  EXPECT_EQ(put.body, "404 page not found");
}

TEST(Router, GroupMiddlewareIsFixedAtRegistration) {
  Router router(false);
  std::vector<std::string> trace;
  // Each middleware notes its name before it passes control on, so the trace gives the order of
  // entry. `trace` is held by reference and has to be in scope while requests are served.
  auto mark = [&trace](std::string name) {
    return [&trace, name](Context& ctx) {
      trace.push_back(name);
      ctx.Next();
    };
  };
  router.Use(mark("log"));
  // The group copies "log" at this point, which puts it ahead of "policy" in its routes.
  RouterGroup api = router.Group("/api", {mark("policy")});
  api.PUT("/system/database", "install", Echo("install"));
  // Comes between two registrations: the install route already has its chain, and only the
  // providers route picks up "gate".
  api.Use(mark("gate"));
  api.GET("/system/providers", "providers", Echo("providers"));

  Serve(router, "PUT", "/api/system/database");
  EXPECT_EQ(trace, (std::vector<std::string>{"log", "policy"}));
  trace.clear();
  Serve(router, "GET", "/api/system/providers");
  EXPECT_EQ(trace, (std::vector<std::string>{"log", "policy", "gate"}));
  trace.clear();
  Serve(router, "GET", "/api/unknown");  // the fallback gets router-wide middleware only
  EXPECT_EQ(trace, (std::vector<std::string>{"log"}));
}

TEST(Router, AbortStopsTheChainAndFallbackCanAnswer) {
  Router router(false);
  RouterGroup api = router.Group("/api");
  // The route matches, but this middleware ends the chain before the handler, and its status
  // stands.
  api.Use([](Context& ctx) { ctx.AbortWithStatus(520); });
  bool reached = false;
  api.GET("/x", "x", [&reached](Context&) { reached = true; });
  EXPECT_EQ(Serve(router, "GET", "/api/x").status, 520);
  EXPECT_FALSE(reached);

  router.NoRoute([](Context& ctx) {
    // rfind with position 0 is a prefix test, giving 0 only when the path starts with "/api". For
    // such paths the fallback writes nothing, the status stays 404 and the router supplies its
    // default body.
    if (ctx.Req().path.rfind("/api", 0) != 0) ctx.Data(200, "text/html", "page");
  });
  EXPECT_EQ(Serve(router, "GET", "/client/route").body, "page");
  // The group's aborting middleware stays out of this: no route matched, and the fallback chain
  // holds router-wide middleware only.
  EXPECT_EQ(Serve(router, "GET", "/api/nothing").body, "404 page not found");
}

TEST(Router, RejectsConflictingRegistrations) {
  Router router(false);
  router.GET("/a/:id", "a", Echo("a"));
  // Three registrations that must throw: a second name for the parameter at one position, although
  // the path itself is new; the same method and path again; and a segment after a catch-all.
  EXPECT_THROW(router.GET("/a/:name/x", "b", Echo("b")), std::logic_error);
  EXPECT_THROW(router.GET("/a/:id", "c", Echo("c")), std::logic_error);
  EXPECT_THROW(router.GET("/b/*rest/x", "d", Echo("d")), std::logic_error);
}

}  // namespace
}  // namespace moku::http

namespace moku::http {
namespace {

TEST(Router, DebugModeLogsEachRoute) {
  ::testing::internal::CaptureStderr();
  Router debug(true);
  debug.Use([](Context& ctx) { ctx.Next(); });
  debug.Use([](Context& ctx) { ctx.Next(); });
  RouterGroup api = debug.Group("/api");
  api.PUT("/system/database", "SystemResource::Database", [](Context&) {});
  // Registers during the same capture, so its route would show up below if it were logged
  // regardless of the mode.
  Router quiet(false);
  quiet.GET("/x", "x", [](Context&) {});
  std::string log = ::testing::internal::GetCapturedStderr();
  // The count is the length of the route's chain: two middleware, copied from the router when the
  // group was made, and the handler make 3.
  EXPECT_NE(log.find(" endpoint PUT /api/system/database SystemResource::Database 3\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("/x"), std::string::npos);
}

}  // namespace
}  // namespace moku::http

namespace moku::http {
namespace {

TEST(Router, ListsItsRoutesInTheOrderOfRegistration) {
  Router router(false);
  RouterGroup api = router.Group("/api");
  api.GET("/matters/:alias", "get", Echo("get"));
  // Registered on the router itself, between two routes of the group. All three end up in one
  // list, which is not split by method as the trees are.
  router.HEAD("/css/*filepath", "css", Echo("css"));
  api.POST("/matters", "create", Echo("create"));
  std::vector<std::string> listed;
  for (const RouteInfo& route : router.Routes()) {
    listed.push_back(route.method + " " + route.path + " " + route.name);
  }
  // Paths are listed in full, with the group's "/api" in front and the ":" and "*" of the patterns
  // kept.
  EXPECT_EQ(listed,
            (std::vector<std::string>{"GET /api/matters/:alias get", "HEAD /css/*filepath css",
                                      "POST /api/matters create"}));
}

}  // namespace
}  // namespace moku::http
