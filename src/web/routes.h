// The browser application's routes: GET and HEAD under its asset folders
// (/css/, /js/, /fonts/) behind gzip, and the fallback that answers every
// path no route knows with the file there or else the application page, so
// that the application's own client-side paths load it. Unknown /api paths
// are left to the router's plain 404. Registered once at start.
#pragma once

#include <span>
#include <string_view>

#include "http/router.h"
#include "web/file_system.h"

namespace moku::web {

// The application's tree ("dist"), opened on first use. Its index.html, the
// application page, is sent with the page's security policy and revalidated
// at every load; files with content-hashed names may be cached for a year.
const FileSystem& AppFiles();

// For each prefix ("/css"), GET and HEAD of every path beneath it, served
// from `fs` by the path with the group's base path removed.
void SetupEmbedAssets(http::RouterGroup& group, const FileSystem& fs,
                      std::span<const std::string_view> prefixes);

// The asset routes on the router's root group behind gzip, and the fallback.
void SetupRoutes(http::Router& router, const FileSystem& fs = AppFiles());

}  // namespace moku::web
