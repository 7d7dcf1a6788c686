/*
 * Builds an in-memory file tree with a gzip copy beside each file, sends requests straight to a
 * router without a socket, and unpacks gzip bodies. The tree's strings own the bytes, and the file
 * entries only view them, so the strings must stay in place. A test routes to the tree's file
 * system, calls Serve, and can pass the answer's body to Gunzip.
 */
#include "web/testing.h"

#include <stdexcept>

#include <zlib.h>

#include "web/gzip.h"

namespace moku::web::testing {

Tree::Tree() {
  std::string png("\x89PNG\r\n\x1A\n", 8);
  png.resize(32, '\0');
  const std::pair<std::string_view, std::string> sources[] = {
      {"dist/index.html", std::string(kPage)},
      {"dist/js/index-Bx9kLm2Q.js", std::string(kScript)},
      {"dist/css/app.css", std::string(kStyle)},
      {"dist/img/pdf.367cd90b.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
      {"dist/img/logo.png", png},
      {"dist/fonts/element-icons.woff", "wOFF" + std::string(16, '\1')},
      {"dist/notes", "plain words\n"},
      {"dist/blob", std::string("\x01\x02\x03", 3)},
  };
  // Room for both copies of each source, 2 * 8 = 16 strings. A reallocation would move them and
  // leave earlier views dangling, notably for short strings stored inline.
  storage_.reserve(2 * std::size(sources));
  for (const auto& [name, data] : sources) {
    storage_.push_back(data);
    std::string_view kept = storage_.back();
    storage_.push_back(Gzip(data));
    files_.push_back({name, kept, storage_.back()});
  }
  app_ = std::make_unique<FileSystem>(
      files_, TreeOptions{.root = "dist",
                          .fallback = "index.html",
                          .fallback_headers = {{"Cache-Control", "no-cache"}},
                          .hashed_names_immutable = true});
}

Answer Serve(const http::Router& router, std::string method, std::string target,
             http::Headers headers) {
  http::Request req;
  req.method = std::move(method);
  req.target = target;
  std::size_t q = target.find('?');
  // "/a?x=1" splits into "/a" and "x=1"; without '?', q is npos and substr keeps the whole target.
  // No percent-decoding happens here.
  req.raw_path = target.substr(0, q);
  req.raw_query = q == std::string::npos ? "" : target.substr(q + 1);
  req.path = req.raw_path;
  req.headers = std::move(headers);
  http::Context ctx(std::move(req));
  router.Serve(ctx);
  return {ctx.Resp().status, ctx.Resp().headers, ctx.Resp().body};
}

std::string Gunzip(std::string_view data) {
  z_stream stream{};
  // 15 selects the largest window, and adding 16 accepts only a gzip wrapper.
  if (inflateInit2(&stream, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[4096];
  int status = Z_OK;
  // Empty or truncated input ends in Z_BUF_ERROR once inflate can make no progress, so the loop
  // stops and the check below throws.
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  inflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("not a complete gzip stream");
  return out;
}

}  // namespace moku::web::testing
