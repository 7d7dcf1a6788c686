// JSON values (member order kept) and their wire form, which escapes the
// characters a browser could misread inside HTML or script: < > & U+2028 U+2029.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace moku::util {

using Json = nlohmann::ordered_json;

// Compact JSON with the HTML-safe escapes; invalid UTF-8 becomes U+FFFD.
std::string DumpJSON(const Json& value);

}  // namespace moku::util
