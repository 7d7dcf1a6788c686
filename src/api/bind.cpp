#include "api/bind.h"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "util/text.h"

namespace moku::api {
namespace bind_detail {

// Well-formed UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool IsUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return false;
    }
    i += extra + 1;
  }
  return true;
}

std::optional<bool> ParseBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "True", "TRUE"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "False", "FALSE"};
  for (auto word : kTrue) {
    if (text == word) return true;
  }
  for (auto word : kFalse) {
    if (text == word) return false;
  }
  return std::nullopt;
}

std::variant<std::int64_t, std::uint64_t, const char*> ParseWhole(std::string_view text) {
  bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return kBindInteger;
  }
  std::uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;  // of INT64_MIN
  if (error != std::errc() || (negative && magnitude > kMinMagnitude)) return kBindRange;
  if (!negative) return magnitude;
  return magnitude == kMinMagnitude ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
}

namespace {

// The library's own tree builder, told to stop at the first failure and
// keep its position instead of throwing: a syntax error and a number no
// double holds (1e400, which the library refuses with an exception of
// another kind) are then the same failure, at the byte where it shows.
class TreeReader : public nlohmann::detail::json_sax_dom_parser<util::Json> {
 public:
  explicit TreeReader(util::Json& root) : json_sax_dom_parser(root, false) {}

  template <class Exception>
  bool parse_error(std::size_t position, const std::string& /*token*/, const Exception& /*why*/) {
    failed_at = position;
    return false;
  }

  std::optional<std::size_t> failed_at;
};

}  // namespace

util::Result<util::Json> ParseObject(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return util::Fail(kBindEmptyBody, util::ErrorKind::kInvalid);
  }
  util::Json value;
  TreeReader reader(value);
  util::Json::sax_parse(body, &reader);
  if (reader.failed_at) {
    return util::Fail(fmt::format(kBindNotJson, *reader.failed_at), util::ErrorKind::kInvalid);
  }
  if (!value.is_object()) return util::Fail(kBindNotObject, util::ErrorKind::kInvalid);
  return value;
}

const util::Json* Member(const util::Json& object, std::string_view key) {
  if (auto exact = object.find(key); exact != object.end()) return &*exact;
  for (const auto& [name, value] : object.items()) {
    if (util::EqualFoldAscii(name, key)) return &value;
  }
  return nullptr;
}

}  // namespace bind_detail

bool IsFormBody(const http::Context& ctx) {
  std::string_view type = ctx.Header("Content-Type");
  type = type.substr(0, type.find(';'));
  return util::EqualFoldAscii(util::TrimBlanks(type), "application/x-www-form-urlencoded");
}

std::unexpected<util::Error> BindFailure(const char* pattern, const std::string& key) {
  return util::Fail(fmt::format(fmt::runtime(pattern), key), util::ErrorKind::kInvalid);
}

}  // namespace moku::api
