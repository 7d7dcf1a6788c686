/*
 * Splits a path into folder and name, finds where the range of strings sharing a prefix ends, and
 * counts characters two ways. PrefixUpperBound isolates the last UTF-8 sequence, has Decode turn
 * it into a number, adds one and lets Encode write it back; bytes that Decode rejects are
 * incremented as plain bytes. No state is kept between calls.
 */
#include "repo/path.h"

#include <cstdint>

namespace moku::repo {
namespace {

bool Continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The code point of a complete, well-formed UTF-8 sequence; none otherwise.
std::optional<char32_t> Decode(std::string_view bytes) {
  auto lead = static_cast<unsigned char>(bytes[0]);
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || length != bytes.size() || lead > 0xF4) return std::nullopt;
  if (length == 1) return lead;
  // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four.
  char32_t point = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    point = (point << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3F);
  }
  // Indexed by length, the smallest point that needs that many bytes. This rejects overlong forms:
  // C0 80 decodes to 0, below 0x80.
  constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (point < kLeast[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
    return std::nullopt;
  }
  return point;
}

std::string Encode(char32_t point) {
  std::string out;
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xC0 | (point >> 6));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    out += static_cast<char>(0xE0 | (point >> 12));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (point >> 18));
    out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
  return out;
}

}  // namespace

PathParts SplitPath(std::string_view path) {
  PathParts parts;
  if (!path.empty() && path.back() == '/') {
    std::string_view rest = path;
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    // Without a slash, rfind gives npos, and adding 1 wraps to 0, so "docs/" yields the whole
    // "docs".
    parts.name = rest.empty() ? "/" : std::string(rest.substr(rest.rfind('/') + 1));
    std::string suffix = parts.name + "/";
    bool ends_with_name = path.size() >= suffix.size() && path.ends_with(suffix);
    // For "///" the suffix is "//", leaving the folder "/"; for "/" the suffix is longer than the
    // path, so the folder is the path itself.
    parts.folder = std::string(ends_with_name ? path.substr(0, path.size() - suffix.size()) : path);
    return parts;
  }
  std::size_t slash = path.rfind('/');
  std::size_t cut = slash == std::string_view::npos ? 0 : slash + 1;
  parts.folder = std::string(path.substr(0, cut));
  parts.name = std::string(path.substr(cut));
  return parts;
}

std::optional<std::string> PrefixUpperBound(std::string_view prefix) {
  std::string bound(prefix);
  while (!bound.empty()) {
    std::size_t start = bound.size() - 1;
    // Steps back over at most three continuation bytes, the longest tail a sequence can have.
    while (start > 0 && bound.size() - start < 4 &&
           Continuation(static_cast<unsigned char>(bound[start]))) {
      --start;
    }
    // A stray tail fails here because the lengths differ: "a\x80" reaches back to "a", which needs
    // one byte, not two, so the byte fallback gives "a\x81".
    if (auto point = Decode(std::string_view(bound).substr(start))) {
      bound.resize(start);
      if (*point == 0x10FFFF) continue;
      char32_t next = *point == 0xD7FF ? 0xE000 : *point + 1;
      return bound + Encode(next);
    }
    // Not UTF-8 at the end: fall back to bytes.
    auto last = static_cast<unsigned char>(bound.back());
    bound.pop_back();
    // 0xFF has no successor, so the shortened string is tried again; each pass removes at least
    // one byte, which ends the loop.
    if (last == 0xFF) continue;
    return bound + static_cast<char>(last + 1);
  }
  return std::nullopt;
}

std::size_t CodePoints(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    // Each sequence is counted once, at its lead byte.
    if (!Continuation(static_cast<unsigned char>(c))) ++count;
  }
  return count;
}

std::size_t Utf16Units(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (!Continuation(byte)) count += byte >= 0xF0 ? 2 : 1;  // beyond U+FFFF: a surrogate pair
  }
  return count;
}

}  // namespace moku::repo
