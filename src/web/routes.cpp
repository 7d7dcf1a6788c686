#include "web/routes.h"

#include <array>

#include "web/compression.h"
#include "web/static_files.h"

namespace moku::web {
namespace {

// Scripts, styles and fonts come from this server only; no inline script or
// style element runs (the application sets styles through the DOM, which the
// policy allows). Files live in buckets of whatever services the
// administrator registers, at addresses that change with the storages, so
// the directives the browser reaches them by (uploads and previews: connect,
// img, media, frame) admit any http(s) origin; scripting stays with 'self'.
// No other site may frame the page (clicks steered through an overlay).
constexpr std::string_view kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; "
    "img-src 'self' data: blob: https: http:; media-src 'self' blob: https: http:; "
    "connect-src 'self' https: http:; frame-src 'self' blob: https: http:; "
    "font-src 'self' data:; object-src 'none'; base-uri 'self'; form-action 'self'; "
    "frame-ancestors 'none'";

constexpr std::array<std::string_view, 3> kAssetPrefixes = {"/css", "/js", "/fonts"};

// Every path the router does not know: the application, never under /api.
void ServeApplication(http::Context& ctx, const FileSystem& fs) {
  const std::string& uri = ctx.Req().target;
  if (uri.size() > 3 && uri.starts_with("/api")) return;
  ServeFile(ctx, fs, ctx.Req().path);
}

}  // namespace

const FileSystem& AppFiles() {
  static const FileSystem files(
      AppTree(),
      TreeOptions{.root = "dist",
                  .fallback = "index.html",
                  .fallback_headers = {{"Content-Security-Policy", std::string(kPagePolicy)},
                                       {"Cache-Control", "no-cache"}},
                  .hashed_names_immutable = true});
  return files;
}

void SetupEmbedAssets(http::RouterGroup& group, const FileSystem& fs,
                      std::span<const std::string_view> prefixes) {
  auto handler = [&fs, base = group.BasePath()](http::Context& ctx) {
    std::string_view path = ctx.Req().path;
    if (base != "/" && path.starts_with(base)) path.remove_prefix(base.size());
    ServeFile(ctx, fs, path);
  };
  for (std::string_view prefix : prefixes) {
    std::string pattern = std::string(prefix) + "/*filepath";
    group.GET(pattern, "web.Asset", handler);
    group.HEAD(pattern, "web.Asset", handler);
  }
}

void SetupRoutes(http::Router& router, const FileSystem& fs) {
  http::RouterGroup assets = router.Group("/", {GzipCompression});
  SetupEmbedAssets(assets, fs, kAssetPrefixes);
  router.NoRoute([&fs](http::Context& ctx) { ServeApplication(ctx, fs); });
}

}  // namespace moku::web
