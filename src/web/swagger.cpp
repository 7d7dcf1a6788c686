/*
 * Serves the Swagger page, its files and the API document from one wildcard route. SetupSwagger
 * renders the document once from the embedded source. Each request is then mapped by
 * MatchSwaggerName to one of a fixed set of names, and a URI that contains none gets a 404. The
 * document and the page are answered from data the handler holds, the rest through ServeFile.
 */
#include "web/swagger.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "web/embedded.h"
#include "web/file_system.h"
#include "web/static_files.h"

namespace moku::web {
namespace {

constexpr std::array<std::string_view, 16> kNames = {
    "index.html",
    "index.css",               // the page's own rules
    "swagger-initializer.js",  // the page's script
    "doc.json",
    "favicon-16x16.png",
    "favicon-32x32.png",
    "/oauth2-redirect.html",
    "oauth2-redirect.js",  // the redirect page's script
    "swagger-ui.css",
    "swagger-ui.css.map",
    "swagger-ui.js",
    "swagger-ui.js.map",
    "swagger-ui-bundle.js",
    "swagger-ui-bundle.js.map",
    "swagger-ui-standalone-preset.js",
    "swagger-ui-standalone-preset.js.map",
};

// The page runs swagger-ui's scripts and its own from this server only and
// is never framed. swagger-ui draws icons from data: URLs and writes some
// inline style, which the policy allows: a style cannot run script.
constexpr std::string_view kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; "
    "frame-ancestors 'none'";

// Empty for other endings, such as .png and .css.map, and ServeFile then uses the file's own type.
std::string_view ContentTypeFor(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".js")) return "application/javascript";
  if (name.ends_with(".json")) return "application/json";
  return {};
}

std::string_view Bytes(const FileSystem& files, std::string_view name) {
  const Entry* entry = files.Open(name);
  return entry != nullptr ? entry->data : std::string_view();
}

void NotFound(http::Context& ctx) { ctx.Data(404, "text/plain", "404 page not found"); }

}  // namespace

const SwaggerInfo& DocumentInfo() {
  static const SwaggerInfo info{.version = "1.0.0",
                                .host = "",
                                .base_path = "/api/",
                                .schemes = {},
                                .title = "moku",
                                .description = "moku apis"};
  return info;
}

std::string RenderSwaggerDoc(std::string_view source, const SwaggerInfo& info) {
  auto doc = nlohmann::ordered_json::parse(source, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a failed parse gives a discarded value, which is no object either.
  if (!doc.is_object()) return std::string(source);
  doc["schemes"] = info.schemes;
  // Filled in before host is erased or added: ordered_json keeps its members in a vector, so
  // changing the keys of doc may move what this reference points to.
  nlohmann::ordered_json& about = doc["info"];
  about["description"] = info.description;
  about["title"] = info.title;
  about["version"] = info.version;
  // An empty host is not a valid one: left out, it means the serving host.
  if (info.host.empty()) {
    doc.erase("host");
  } else {
    doc["host"] = info.host;
  }
  doc["basePath"] = info.base_path;
  return doc.dump(2);
}

std::string_view MatchSwaggerName(std::string_view uri) {
  // Scans from the end, so the first hit is the last name in the URI. In
  // "/swagger/swagger-ui.css.map" two names start at offset 9, and the 18 characters of
  // "swagger-ui.css.map" beat the 14 of "swagger-ui.css". The result points into kNames, not into
  // uri.
  for (std::size_t pos = uri.size(); pos-- > 0;) {
    std::string_view rest = uri.substr(pos);
    std::string_view best;
    for (std::string_view name : kNames) {
      if (rest.starts_with(name) && name.size() > best.size()) best = name;
    }
    if (!best.empty()) return best;
  }
  return {};
}

void SetupSwagger(http::RouterGroup& group) {
  // Static, so the handler can use it without a capture, and the view of the page stays valid
  // after this function returns.
  static const FileSystem files(SwaggerTree(), TreeOptions{});
  auto doc = std::make_shared<const std::string>(
      RenderSwaggerDoc(Bytes(files, "doc.json"), DocumentInfo()));
  std::string_view page = Bytes(files, "index.html");
  group.GET("/swagger/*any", "web.Swagger", [doc, page](http::Context& ctx) {
    ctx.SetHeader("Content-Security-Policy", std::string(kPagePolicy));
    std::string_view name = MatchSwaggerName(ctx.Req().target);
    if (name.empty()) return NotFound(ctx);
    std::string_view type = ContentTypeFor(name);
    if (name == "doc.json") return ctx.Data(200, type, *doc);
    // Not left to ServeFile, which would answer "/index.html" with a 301 to "./", and "/swagger/"
    // names no file.
    if (name == "index.html") return ctx.Data(200, type, std::string(page));
    if (name.starts_with('/')) name.remove_prefix(1);
    ServeFile(ctx, files, fmt::format("/{}", name), type);
  });
}

}  // namespace moku::web
