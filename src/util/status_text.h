// The standard reason phrases of HTTP status codes; 413, 414 and 416 keep
// their older names ("Request Entity Too Large", "Request URI Too Long",
// "Requested Range Not Satisfiable"). Pure function.
#pragma once

#include <string_view>

namespace moku::util {

// Empty for a code without a standard phrase.
std::string_view StatusText(int status);

}  // namespace moku::util
