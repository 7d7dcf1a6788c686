#include "util/json.h"

#include <string_view>

namespace moku::util {

std::string DumpJSON(const Json& value) {
  std::string plain = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Outside strings JSON has none of these characters, so a plain scan is exact.
  std::string out;
  out.reserve(plain.size() + 16);
  for (std::size_t i = 0; i < plain.size(); ++i) {
    char c = plain[i];
    switch (c) {
      case '<':
        out += "\\u003c";
        continue;
      case '>':
        out += "\\u003e";
        continue;
      case '&':
        out += "\\u0026";
        continue;
      default:
        break;
    }
    // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9; the length test comes first so that a
    // text ending early is not read past.
    if (c == '\xE2' && i + 2 < plain.size() && plain[i + 1] == '\x80' &&
        (plain[i + 2] == '\xA8' || plain[i + 2] == '\xA9')) {
      out += plain[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace moku::util
