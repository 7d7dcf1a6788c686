// Path arithmetic of the matter repository: how the existence test splits a
// path, and the half-open range of strings that begin with a literal prefix.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace moku::repo {

// The folder part and the name the existence test looks for.
struct PathParts {
  std::string folder;
  std::string name;
};

// "docs/photos/", "docs/photos" and "/docs/photos" all give {"docs/" or
// "/docs/", "photos"}; a path of "/" characters only gives the name "/".
PathParts SplitPath(std::string_view path);

// The least string above every string that begins with `prefix`: its last
// code point incremented (so valid UTF-8 stays valid), dropping code points
// that cannot grow. None when every code point is U+10FFFF (or it is empty).
// Byte order and code point order agree on UTF-8, so [prefix, bound) holds
// exactly the strings that begin with the prefix.
std::optional<std::string> PrefixUpperBound(std::string_view prefix);

// Characters as SQL's SUBSTR counts them: code points, or UTF-16 code units
// on SQL Server.
std::size_t CodePoints(std::string_view text);
std::size_t Utf16Units(std::string_view text);

}  // namespace moku::repo
