// Files built into the program at build time: the browser application's
// `dist` tree and the API documentation page. The bytes are read-only and
// live as long as the process; safe from any thread.
#pragma once

#include <span>
#include <string_view>

namespace moku::web {

struct EmbeddedFile {
  std::string_view name;     // slash-separated path inside the tree
  std::string_view data;     // the file's bytes
  std::string_view gzipped;  // the same, gzip-compressed at the default level; empty if not made
};

// "dist/index.html", "dist/js/…", …: the application bundle (compressed copies made).
std::span<const EmbeddedFile> AppTree();
// "index.html", "doc.json", "swagger-ui.css", …: the documentation page.
std::span<const EmbeddedFile> SwaggerTree();

}  // namespace moku::web
