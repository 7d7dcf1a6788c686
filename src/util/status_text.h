// The standard reason phrases of HTTP status codes (as Go's http.StatusText
// names them). Pure function.
#pragma once

#include <string_view>

namespace moku::util {

// Empty for a code without a standard phrase.
std::string_view StatusText(int status);

}  // namespace moku::util
