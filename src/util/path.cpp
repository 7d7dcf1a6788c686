/*
 * Reduces paths to lists of elements by text alone, without looking at a file system, and joins
 * such lists again.
 */
#include "util/path.h"

namespace moku::util {

void AppendCleanElements(std::string_view path, std::string_view separators,
                         std::vector<std::string>& parts, std::size_t floor) {
  // "/a/./b/../c/" yields "a", "c": leading and trailing separators leave only empty parts. A ".."
  // with nothing above the floor is ignored.
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t separator = path.find_first_of(separators, start);
    std::string_view part =
        path.substr(start, separator == std::string_view::npos ? separator : separator - start);
    if (part == "..") {
      if (parts.size() > floor) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    if (separator == std::string_view::npos) break;
    start = separator + 1;
  }
}

std::string JoinElements(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

}  // namespace moku::util
