// Media types of served files: by the name's extension, or sniffed from the
// first bytes when the extension is not one we know. Pure functions.
#pragma once

#include <string_view>

namespace moku::web {

// The type for the name's extension (letter case ignored); empty when unknown.
std::string_view TypeByExtension(std::string_view name);

// The type the first 512 bytes suggest, in the manner of the WHATWG sniffing
// rules: markup, images, fonts and archives by signature, then plain text
// unless binary bytes appear, else "application/octet-stream".
std::string_view SniffContentType(std::string_view data);

// TypeByExtension, falling back to SniffContentType.
std::string_view ContentTypeOf(std::string_view name, std::string_view data);

}  // namespace moku::web
