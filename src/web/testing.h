// A small application tree for the web tests, with gzip copies as the build
// makes them, and helpers to run requests through a router.
#pragma once

#include <string>
#include <vector>

#include "http/router.h"
#include "web/embedded.h"
#include "web/file_system.h"

namespace moku::web::testing {

inline constexpr std::string_view kPage = "<!doctype html><title>app</title><div id=app></div>";
inline constexpr std::string_view kScript = "console.log('the application starts here');\n";
inline constexpr std::string_view kStyle = "body { margin: 0; }\n";

// dist/index.html, js/index-Bx9kLm2Q.js, css/app.css, img/pdf.367cd90b.svg,
// img/logo.png, fonts/element-icons.woff and extension-less files.
class Tree {
 public:
  Tree();
  const FileSystem& App() const { return *app_; }

 private:
  std::vector<std::string> storage_;
  std::vector<EmbeddedFile> files_;
  std::unique_ptr<FileSystem> app_;
};

struct Answer {
  int status = 0;
  http::Headers headers;
  std::string body;
  std::string Header(std::string_view name) const {
    return std::string(http::FindHeader(headers, name));
  }
};

Answer Serve(const http::Router& router, std::string method, std::string target,
             http::Headers headers = {});

std::string Gunzip(std::string_view data);

}  // namespace moku::web::testing
