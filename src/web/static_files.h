// A static-file server over a FileSystem, answering as a standard one does:
// media types, byte ranges (206, multipart/byteranges, 416), canonical paths
// by 301 (a folder gets its trailing "/", a file loses it, ".../index.html"
// becomes ".../"), a folder's index.html or else a listing of it, and no
// Last-Modified (the files carry no time). Safe from any thread.
#pragma once

#include <string_view>

#include "http/context.h"
#include "web/file_system.h"

namespace moku::web {

// Answers the request with the file at `path` (the request path as routed).
// A non-empty `content_type` replaces the file's own.
void ServeFile(http::Context& ctx, const FileSystem& fs, std::string_view path,
               std::string_view content_type = {});

}  // namespace moku::web
