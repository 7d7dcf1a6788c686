// Hashing for maps keyed by text that are looked up with a string_view, so
// a lookup does not copy the key first:
//   std::unordered_map<std::string, V, util::TextHash, std::equal_to<>>
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace moku::util {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

}  // namespace moku::util
