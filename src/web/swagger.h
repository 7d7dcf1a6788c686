// The API documentation under /swagger/: the Swagger 2.0 document (doc.json),
// rendered once from its embedded source with the description below filled
// in, and the interactive page (index.html) with its static files. Set up
// once at start; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/router.h"

namespace moku::web {

struct SwaggerInfo {
  std::string version;
  std::string host;  // empty: the host that serves the document
  std::string base_path;
  std::vector<std::string> schemes;
  std::string title;
  std::string description;
};

const SwaggerInfo& DocumentInfo();

// The document as served: `source` with its info, host, base path and
// schemes filled in from `info`; the source unchanged if it does not parse.
std::string RenderSwaggerDoc(std::string_view source, const SwaggerInfo& info);

// The documentation file a request URI names ("doc.json",
// "/oauth2-redirect.html", …): the last one that appears in it, the longest
// where two start at the same place; empty when none does.
std::string_view MatchSwaggerName(std::string_view uri);

// GET /swagger/*any.
void SetupSwagger(http::RouterGroup& group);

}  // namespace moku::web
