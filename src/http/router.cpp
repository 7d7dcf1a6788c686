/*
 * Keeps one tree of path segments per method and picks the handler chain for a request.
 * Registration runs from RouterGroup::Handle, which joins the paths and copies the group's
 * middleware, to AddRoute, which walks the tree and creates the nodes it lacks. Serve walks the
 * same tree through Match and starts the chain it finds; on a miss it tries the path with its
 * trailing slash toggled, then the fallback. The chains for these two misses hold copies of the
 * router-wide middleware and are rebuilt when it changes.
 */
#include "http/router.h"

#include <stdexcept>

#include "util/log.h"
#include "util/text.h"

namespace moku::http {
namespace {

constexpr std::string_view kNotFoundBody = "404 page not found";

// Joins a group's base path and a relative path, collapsing repeated slashes;
// a trailing slash of the relative path is kept.
std::string JoinPaths(std::string_view base, std::string_view relative) {
  // An empty relative path names the group itself, so no slash is added.
  if (relative.empty()) return std::string(base);
  std::string joined = std::string(base) + "/" + std::string(relative);
  std::string out;
  // Base "/" and relative "/api" are joined as "///api", which comes out as "/api".
  for (char c : joined) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  if (out.size() > 1 && out.back() == '/' && relative.back() != '/') out.pop_back();
  return out;
}

// Splits off the segment that starts at `pos`; `next` becomes the start of the
// following one, or npos at the end of the path.
std::string_view Segment(std::string_view path, std::size_t pos, std::size_t& next) {
  // In "/a/b", pos 1 gives "a" with next 3, and pos 3 gives "b" with npos. In "/a/" next is 3 as
  // well, the length of the path, where substr still yields an empty segment; a trailing slash
  // thus counts as one more, empty segment.
  std::size_t slash = path.find('/', pos);
  next = slash == std::string_view::npos ? std::string_view::npos : slash + 1;
  return path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
}

// Answers with a redirect to the same path with its trailing slash toggled.
void RedirectTrailingSlash(Context& ctx) {
  const Request& req = ctx.Req();
  // The raw path keeps its percent escapes as the client sent them.
  std::string location = req.raw_path;
  if (location.size() > 1 && location.back() == '/') {
    location.pop_back();
  } else {
    location += '/';
  }
  if (!req.raw_query.empty()) location += "?" + req.raw_query;
  bool get_like = req.method == "GET" || req.method == "HEAD";
  // 307 obliges the client to repeat the request with the same method and body. HEAD gets it too,
  // though it shares the HTML branch with GET.
  int status = req.method == "GET" ? 301 : 307;
  ctx.SetHeader("Location", location);
  if (get_like) {
    std::string text = status == 301 ? "Moved Permanently" : "Temporary Redirect";
    // The location holds text from the client and lands inside an attribute, hence the escaping.
    ctx.Data(status, "text/html; charset=utf-8",
             "<a href=\"" + util::HtmlEscape(location) + "\">" + text + "</a>.\n\n");
  } else {
    ctx.AbortWithStatus(status);
  }
}

}  // namespace

// Where a match ends: the pattern as registered, and the complete chain with the middleware first
// and the handler last.
struct Router::Route {
  std::string full_path;
  HandlersChain handlers;
};

// One position in a path and the segments that may follow it. There is a single parameter child
// with a single name, so routes that share the position must agree on that name. std::less<> lets
// a string_view segment be looked up without building a string. `route` is null on a node that
// only leads to longer paths.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::unique_ptr<Node> catchall;
  std::string catchall_name;
  std::unique_ptr<Route> route;
};

RouterGroup RouterGroup::Group(std::string_view relative_path, HandlersChain middleware) const {
  // Copied, so a later Use on the parent does not reach this sub-group.
  HandlersChain combined = middleware_;
  combined.insert(combined.end(), middleware.begin(), middleware.end());
  return RouterGroup(router_, JoinPaths(base_path_, relative_path), std::move(combined));
}

void RouterGroup::Use(HandlerFunc middleware) { middleware_.push_back(std::move(middleware)); }

void RouterGroup::Handle(std::string_view method, std::string_view relative_path,
                         std::string_view name, HandlerFunc handler) {
  HandlersChain chain = middleware_;
  chain.push_back(std::move(handler));
  router_->AddRoute(method, JoinPaths(base_path_, relative_path), name, std::move(chain));
}

// The base class only stores `this`, which is not fully built yet. Building the chains here gives
// a router without middleware its redirect handler too.
Router::Router(bool debug) : RouterGroup(this, "/", {}), debug_(debug) { RebuildFallbackChains(); }

// Defined where Node is complete, as the unique_ptrs in trees_ need that to delete it.
Router::~Router() = default;

// Hides the base's Use, which is not virtual: the fallback chains have to be rebuilt with the new
// middleware.
void Router::Use(HandlerFunc middleware) {
  RouterGroup::Use(std::move(middleware));
  RebuildFallbackChains();
}

void Router::NoRoute(HandlerFunc fallback) {
  no_route_ = std::move(fallback);
  RebuildFallbackChains();
}

void Router::RebuildFallbackChains() {
  no_route_chain_ = middleware_;
  // Without a fallback the chain is middleware alone, and Serve adds the 404 body afterwards.
  if (no_route_) no_route_chain_.push_back(no_route_);
  redirect_chain_ = middleware_;
  redirect_chain_.push_back(RedirectTrailingSlash);
}

void Router::AddRoute(std::string_view method, const std::string& path, std::string_view name,
                      HandlersChain handlers) {
  if (path.empty() || path[0] != '/')
    throw std::logic_error("route path must begin with '/': " + path);
  auto& tree = trees_[std::string(method)];
  if (!tree) tree = std::make_unique<Node>();
  Node* node = tree.get();
  // The path "/" has one empty segment, stored in `statics` under the empty name. A trailing slash
  // adds such a child as well, which makes "/a" and "/a/" two different routes.
  for (std::size_t pos = 1, next; pos != std::string::npos; pos = next) {
    std::string_view segment = Segment(path, pos, next);
    if (!segment.empty() && segment[0] == ':') {
      std::string_view param = segment.substr(1);
      if (param.empty()) throw std::logic_error("unnamed parameter in route " + path);
      if (node->param && node->param_name != param) {
        throw std::logic_error("conflicting parameter names in route " + path);
      }
      if (!node->param) node->param = std::make_unique<Node>();
      node->param_name = param;
      node = node->param.get();
    } else if (!segment.empty() && segment[0] == '*') {
      if (next != std::string::npos || segment.size() == 1) {
        throw std::logic_error("catch-all must be a named last segment in route " + path);
      }
      if (!node->catchall) node->catchall = std::make_unique<Node>();
      node->catchall_name = segment.substr(1);
      node = node->catchall.get();
    } else {
      auto& child = node->statics[std::string(segment)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
  }
  if (node->route)
    throw std::logic_error("route registered twice: " + std::string(method) + " " + path);
  if (debug_) util::Log("endpoint {} {} {} {}", method, path, name, handlers.size());
  node->route = std::make_unique<Route>(Route{path, std::move(handlers)});
  // Reached only after the checks above, so a rejected route is never listed.
  routes_.push_back({std::string(method), path, std::string(name)});
}

const Router::Route* Router::Match(const Node* tree, std::string_view path,
                                   Context::Params& params) const {
  // Depth-first: static segments win over parameters, parameters over
  // catch-alls; a failed branch is undone before the next is tried.
  struct Walker {
    std::string_view path;
    Context::Params& params;
    // At npos the segments are used up and the node's own route decides; if that is null, the
    // caller goes on to its next alternative. With "/a/new" and "/a/:id/done" registered,
    // "/a/new/done" enters "new", finds no "done" there and returns to match the parameter with
    // id=new.
    const Route* Walk(const Node* node, std::size_t pos) const {
      if (pos == std::string_view::npos) return node->route.get();
      std::size_t next;
      std::string_view segment = Segment(path, pos, next);
      if (auto it = node->statics.find(segment); it != node->statics.end()) {
        if (const Route* route = Walk(it->second.get(), next)) return route;
      }
      // An empty segment does not fill a parameter: "/a/" is no match for "/a/:id".
      if (node->param && !segment.empty()) {
        params.emplace_back(node->param_name, std::string(segment));
        if (const Route* route = Walk(node->param.get(), next)) return route;
        params.pop_back();
      }
      if (node->catchall && node->catchall->route) {
        // Starting at pos - 1 keeps the slash in the value: "/swagger/a/b.js" gives "/a/b.js". A
        // bare "/swagger" runs out of segments before this step and so does not match.
        params.emplace_back(node->catchall_name, std::string(path.substr(pos - 1)));
        return node->catchall->route.get();
      }
      return nullptr;
    }
  };
  if (path.empty() || path[0] != '/') return nullptr;
  return Walker{path, params}.Walk(tree, 1);
}

void Router::Serve(Context& ctx) const {
  const Request& req = ctx.Req();
  if (auto tree = trees_.find(req.method); tree != trees_.end()) {
    Context::Params params;
    if (const Route* route = Match(tree->second.get(), req.path, params)) {
      ctx.Start(route->handlers, route->full_path, std::move(params));
      return;
    }
    // Dropping the slash of "/" would leave an empty path. CONNECT requests go straight to the
    // fallback.
    if (req.method != "CONNECT" && req.path != "/") {
      std::string toggled = req.path;
      if (toggled.back() == '/') {
        toggled.pop_back();
      } else {
        toggled += '/';
      }
      // Only the fact of a match counts here; the redirect handler builds its location from the
      // raw path.
      Context::Params ignored;
      if (Match(tree->second.get(), toggled, ignored)) {
        ctx.Start(redirect_chain_, {}, {});
        return;
      }
    }
  }
  // Set before the chain runs, so that the check below can tell whether it was left alone. A
  // fallback that writes its own 404 or sets another status keeps its answer.
  ctx.Resp().status = 404;
  ctx.Start(no_route_chain_, {}, {});
  Response& resp = ctx.Resp();
  if (!resp.written && resp.status == 404) {
    ctx.Data(404, "text/plain", std::string(kNotFoundBody));
  }
}

}  // namespace moku::http
