// Lexical path cleaning shared by matter paths and object keys. Pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace moku::util {

// Splits `path` at any of `separators` and appends its elements to `parts`:
// empty and "." elements vanish, ".." removes the element before it but never
// one of the first `floor` elements of `parts`.
void AppendCleanElements(std::string_view path, std::string_view separators,
                         std::vector<std::string>& parts, std::size_t floor = 0);

// The elements joined with "/".
std::string JoinElements(const std::vector<std::string>& parts);

}  // namespace moku::util
