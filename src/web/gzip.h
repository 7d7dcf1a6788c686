// gzip compression at zlib's default level, with a header that carries no
// time stamp or name (the same input always gives the same bytes). Pure.
#pragma once

#include <string>
#include <string_view>

namespace moku::web {

std::string Gzip(std::string_view data);

}  // namespace moku::web
