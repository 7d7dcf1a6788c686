// Helpers the fuzz targets share: the input as text, and splitting it at the
// first line break into two parts (pattern and text, template and name...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace moku::fuzz {

inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Before and after the first "\n"; all of it and "" when there is none.
inline std::pair<std::string_view, std::string_view> SplitLine(std::string_view text) {
  auto at = text.find('\n');
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at + 1)};
}

// The first byte picks a variant (modulo `count`); the rest is the input.
inline std::pair<unsigned, std::string_view> Variant(std::string_view text, unsigned count) {
  if (text.empty()) return {0, text};
  return {static_cast<unsigned char>(text.front()) % count, text.substr(1)};
}

}  // namespace moku::fuzz
