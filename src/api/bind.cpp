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

std::unexpected<util::Error> NotJson(std::size_t at) {
  return util::Fail(fmt::format(kBindNotJson, at), util::ErrorKind::kInvalid);
}

// The byte (counted from 1, as the parser counts) of the first "[" or "{"
// that opens a level beyond kMaxJsonDepth. Called once the parser has
// stopped there, so everything before it is well-formed JSON.
std::size_t TooDeepAt(std::string_view body) {
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (quoted) {
      if (c == '\\') ++i;
      if (c == '"') quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return i + 1;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return body.size();
}

std::unexpected<util::Error> TooDeep(std::string_view body) {
  return util::Fail(fmt::format(kBindTooDeep, TooDeepAt(body)), util::ErrorKind::kInvalid);
}

// Counts nesting for a parser's callbacks: false once a level goes beyond
// kMaxJsonDepth, which stops the parse.
class DepthGuard {
 public:
  bool Enter() {
    too_deep_ = ++depth_ > kMaxJsonDepth;
    return !too_deep_;
  }
  void Leave() { --depth_; }
  int depth() const { return depth_; }
  bool too_deep() const { return too_deep_; }

 private:
  int depth_ = 0;
  bool too_deep_ = false;
};

// The library's own tree builder, told to stop at the first failure and
// keep its position instead of throwing: a syntax error and a number no
// double holds (1e400, which the library refuses with an exception of
// another kind) are then the same failure, at the byte where it shows.
// It also stops at a level nested too deeply.
class TreeReader : public nlohmann::detail::json_sax_dom_parser<util::Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<util::Json>;

 public:
  explicit TreeReader(util::Json& root) : Base(root, false) {}

  bool start_object(std::size_t size) { return depth.Enter() && Base::start_object(size); }
  bool start_array(std::size_t size) { return depth.Enter() && Base::start_array(size); }
  bool end_object() {
    depth.Leave();
    return Base::end_object();
  }
  bool end_array() {
    depth.Leave();
    return Base::end_array();
  }

  template <class Exception>
  bool parse_error(std::size_t position, const std::string& /*token*/, const Exception& /*why*/) {
    failed_at = position;
    return false;
  }

  std::optional<std::size_t> failed_at;
  DepthGuard depth;
};

// Keeps only the values of the root object's members that a binder reads;
// everything else is checked by the parser and dropped at once, so memory
// stays near the body's own size whatever its shape.
class MemberReader {
 public:
  explicit MemberReader(const std::vector<std::string>& keys)
      : keys_(keys), exact_(keys.size()), folded_(keys.size()), folded_name_(keys.size()) {}

  bool null() { return Value(nullptr); }
  bool boolean(bool value) { return Value(value); }
  bool number_integer(std::int64_t value) { return Value(value); }
  bool number_unsigned(std::uint64_t value) { return Value(value); }
  bool number_float(double value, const std::string& /*text*/) { return Value(value); }
  bool string(std::string& value) { return Value(value); }
  bool binary(util::Json::binary_t& value) { return Value(value); }

  bool start_object(std::size_t /*size*/) {
    if (depth_.depth() == 0) root_is_object_ = true;
    return Value(util::Json::object()) && depth_.Enter();
  }
  bool start_array(std::size_t /*size*/) { return Value(util::Json::array()) && depth_.Enter(); }
  bool end_object() {
    depth_.Leave();
    return true;
  }
  bool end_array() {
    depth_.Leave();
    return true;
  }

  // A member of the root object: which keys it answers.
  bool key(std::string& name) {
    if (depth_.depth() != 1 || !root_is_object_) return true;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (name == keys_[i]) {
        pending_.push_back(&exact_[i]);
      } else if (util::EqualFoldAscii(name, keys_[i]) &&
                 (!folded_name_[i] || *folded_name_[i] == name)) {
        folded_name_[i] = name;  // a later duplicate of this name replaces its value
        pending_.push_back(&folded_[i]);
      }
    }
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t position, const std::string& /*token*/, const Exception& /*why*/) {
    failed_at = position;
    return false;
  }

  bool root_is_object() const { return root_is_object_; }
  bool too_deep() const { return depth_.too_deep(); }

  // Null for a key no member answers, or answers with null.
  std::vector<util::Json> Values() && {
    std::vector<util::Json> values(keys_.size());
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (exact_[i]) {
        values[i] = std::move(*exact_[i]);
      } else if (folded_[i]) {
        values[i] = std::move(*folded_[i]);
      }
    }
    return values;
  }

  std::optional<std::size_t> failed_at;

 private:
  // Kept only when a key waits for it: values nobody reads are never copied.
  template <class T>
  bool Value(const T& value) {
    if (pending_.empty()) return true;
    util::Json kept(value);
    for (std::optional<util::Json>* slot : pending_) *slot = kept;
    pending_.clear();
    return true;
  }

  const std::vector<std::string>& keys_;
  std::vector<std::optional<util::Json>> exact_;
  std::vector<std::optional<util::Json>> folded_;
  std::vector<std::optional<std::string>> folded_name_;
  std::vector<std::optional<util::Json>*> pending_;  // what the next value answers
  DepthGuard depth_;
  bool root_is_object_ = false;
};

bool Blank(std::string_view body) {
  return body.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

util::Result<util::Json> ParseObject(std::string_view body) {
  if (Blank(body)) return util::Fail(kBindEmptyBody, util::ErrorKind::kInvalid);
  util::Json value;
  TreeReader reader(value);
  util::Json::sax_parse(body, &reader);
  if (reader.depth.too_deep()) return TooDeep(body);
  if (reader.failed_at) return NotJson(*reader.failed_at);
  if (!value.is_object()) return util::Fail(kBindNotObject, util::ErrorKind::kInvalid);
  return value;
}

util::Result<std::vector<util::Json>> ReadMembers(std::string_view body,
                                                  const std::vector<std::string>& keys) {
  if (Blank(body)) return util::Fail(kBindEmptyBody, util::ErrorKind::kInvalid);
  MemberReader reader(keys);
  util::Json::sax_parse(body, &reader);
  if (reader.too_deep()) return TooDeep(body);
  if (reader.failed_at) return NotJson(*reader.failed_at);
  if (!reader.root_is_object()) return util::Fail(kBindNotObject, util::ErrorKind::kInvalid);
  return std::move(reader).Values();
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

Bound<std::int64_t> PathInt64(const http::Context& ctx, std::string_view name) {
  std::int64_t value = 0;
  if (auto error = bind_detail::StoreText(value, ctx.Param(name), BindRule{})) {
    return BindFailure(*error, std::string(name));
  }
  return value;
}

}  // namespace moku::api
