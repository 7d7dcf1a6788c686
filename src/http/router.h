// Request router: per-method trees of static, ":param" and "*catchall" path
// segments, route groups whose middleware is copied into each route when it is
// registered, trailing-slash redirects and a fallback chain for unmatched
// requests. Routes are registered on one thread before serving; Serve is then
// safe to call from many threads at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"

namespace moku::http {

class Router;

// A registered route: its method, full path pattern and handler name.
struct RouteInfo {
  std::string method;
  std::string path;
  std::string name;
};

class RouterGroup {
 public:
  // A sub-group: this group's path and middleware, extended.
  RouterGroup Group(std::string_view relative_path, HandlersChain middleware = {}) const;
  // Appends middleware for the routes registered on this group from now on.
  void Use(HandlerFunc middleware);

  // `name` identifies the handler in the debug route log.
  void Handle(std::string_view method, std::string_view relative_path, std::string_view name,
              HandlerFunc handler);
  void GET(std::string_view path, std::string_view name, HandlerFunc handler) {
    Handle("GET", path, name, std::move(handler));
  }
  void HEAD(std::string_view path, std::string_view name, HandlerFunc handler) {
    Handle("HEAD", path, name, std::move(handler));
  }
  void POST(std::string_view path, std::string_view name, HandlerFunc handler) {
    Handle("POST", path, name, std::move(handler));
  }
  void PUT(std::string_view path, std::string_view name, HandlerFunc handler) {
    Handle("PUT", path, name, std::move(handler));
  }
  void PATCH(std::string_view path, std::string_view name, HandlerFunc handler) {
    Handle("PATCH", path, name, std::move(handler));
  }
  void DELETE(std::string_view path, std::string_view name, HandlerFunc handler) {
    Handle("DELETE", path, name, std::move(handler));
  }

  const std::string& BasePath() const { return base_path_; }

 protected:
  RouterGroup(Router* router, std::string base_path, HandlersChain middleware)
      : router_(router), base_path_(std::move(base_path)), middleware_(std::move(middleware)) {}

  Router* router_;
  std::string base_path_;
  HandlersChain middleware_;
};

class Router : public RouterGroup {
 public:
  // In debug mode every registration logs "endpoint METHOD PATH NAME COUNT".
  explicit Router(bool debug);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Router-wide middleware; also wraps redirects and the fallback.
  void Use(HandlerFunc middleware);
  // Runs for requests no route matches. Unless it writes an answer, they get
  // 404 "404 page not found" in plain text.
  void NoRoute(HandlerFunc fallback);

  void Serve(Context& ctx) const;

  // Every route registered so far, in the order of registration.
  const std::vector<RouteInfo>& Routes() const { return routes_; }

 private:
  friend class RouterGroup;
  struct Node;
  struct Route;

  void AddRoute(std::string_view method, const std::string& path, std::string_view name,
                HandlersChain handlers);
  void RebuildFallbackChains();
  const Route* Match(const Node* tree, std::string_view path, Context::Params& params) const;

  bool debug_;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;
  std::vector<RouteInfo> routes_;
  HandlerFunc no_route_;
  HandlersChain no_route_chain_;
  HandlersChain redirect_chain_;
};

}  // namespace moku::http
