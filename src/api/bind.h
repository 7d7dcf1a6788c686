// Request binding: a request record's keys are described once (key, member,
// required, lowest value), and that one table reads a JSON body, a
// URL-encoded form or a query string into the record, refusing bad input with
// a short stable text that names the key and the rule. Binders are built once
// and only read afterwards; safe to share between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "http/context.h"
#include "util/json.h"
#include "util/result.h"
#include "util/url.h"

namespace moku::api {

// Texts of binding failures; those with "{}" name the key.
inline constexpr const char* kBindEmptyBody = "request body is empty";
inline constexpr const char* kBindNotJson = "request body is not valid JSON (at byte {})";
inline constexpr const char* kBindTooDeep = "request body is nested too deeply (at byte {})";
inline constexpr const char* kBindNotObject = "request body must be a JSON object";
inline constexpr const char* kBindRequired = "{} is required";
inline constexpr const char* kBindString = "{} must be a string";
inline constexpr const char* kBindInteger = "{} must be an integer";
inline constexpr const char* kBindBoolean = "{} must be true or false";
inline constexpr const char* kBindRange = "{} is out of range";
inline constexpr const char* kBindNegative = "{} must not be negative";
inline constexpr const char* kBindUtf8 = "{} is not valid UTF-8";

// A failure to read the request itself (its body, query or path values),
// kept apart from the failures of what a route then does: a resource's
// status table answers the two from different rows.
class RequestError : public util::Error {
 public:
  RequestError(util::Error error)
      : util::Error(std::move(error)) {}  // NOLINT: every binder failure is one
};

template <class R>
using Bound = std::expected<R, RequestError>;

// How one key's value is read: from a JSON value, or from the text of a form
// or query field. A reader fails with the text pattern to fill with the key.
template <class R>
struct BindField {
  std::string key;
  bool required = false;
  std::function<std::optional<const char*>(R&, const util::Json&)> from_json;
  std::function<std::optional<const char*>(R&, std::string_view)> from_text;
  std::function<bool(const R&)> is_zero;
};

struct BindRule {
  bool required = false;  // present and not empty, false or zero
  std::optional<std::int64_t> min;
};

inline constexpr BindRule kRequired{.required = true};
inline constexpr BindRule kNotNegative{.min = 0};
inline constexpr BindRule kRequiredNotNegative{.required = true, .min = 0};

namespace bind_detail {

bool IsUtf8(std::string_view text);
std::optional<bool> ParseBool(std::string_view text);
// An optional sign and decimal digits: a negative number, a non-negative
// one, or the failure text (not such text, or beyond 64 bits).
std::variant<std::int64_t, std::uint64_t, const char*> ParseWhole(std::string_view text);
// Arrays and objects nest at most this deep in a body.
inline constexpr int kMaxJsonDepth = 64;

// The whole body as one JSON object tree, at most kMaxJsonDepth deep.
util::Result<util::Json> ParseObject(std::string_view body);
// The values of the members named `keys` in a body holding one JSON object,
// read in one pass without building the body's tree: for each key the member
// named exactly so, else the first named so without regard to letter case;
// null when absent. Arrays and objects come back empty (no key reads one).
// Members not read are still checked as JSON.
util::Result<std::vector<util::Json>> ReadMembers(std::string_view body,
                                                  const std::vector<std::string>& keys);

template <class T>
std::optional<const char*> CheckRange(auto value, const BindRule& rule) {
  if (rule.min && std::cmp_less(value, *rule.min)) {
    return *rule.min == 0 ? kBindNegative : kBindRange;
  }
  if (!std::in_range<T>(value)) return std::cmp_less(value, 0) ? kBindNegative : kBindRange;
  return std::nullopt;
}

template <class T>
std::optional<const char*> Store(T& member, const util::Json& value, const BindRule& rule) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return kBindString;
    member = value.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return kBindBoolean;
    member = value.get<bool>();
  } else {
    static_assert(std::is_integral_v<T>);
    if (value.is_number_unsigned()) {
      auto n = value.get<std::uint64_t>();
      if (auto error = CheckRange<T>(n, rule)) return error;
      member = static_cast<T>(n);
    } else if (value.is_number_integer()) {
      auto n = value.get<std::int64_t>();
      if (auto error = CheckRange<T>(n, rule)) return error;
      member = static_cast<T>(n);
    } else {
      return kBindInteger;
    }
  }
  return std::nullopt;
}

template <class T>
std::optional<const char*> StoreText(T& member, std::string_view text, const BindRule& rule) {
  if (!IsUtf8(text)) return kBindUtf8;
  if constexpr (std::is_same_v<T, std::string>) {
    member = std::string(text);
  } else if constexpr (std::is_same_v<T, bool>) {
    auto parsed = text.empty() ? std::optional<bool>(false) : ParseBool(text);
    if (!parsed) return kBindBoolean;
    member = *parsed;
  } else if (text.empty()) {
    member = T{};
  } else {
    auto parsed = ParseWhole(text);
    if (auto* error = std::get_if<const char*>(&parsed)) return *error;
    return std::visit(
        [&member, &rule](auto n) -> std::optional<const char*> {
          if constexpr (std::is_integral_v<decltype(n)>) {
            if (auto error = CheckRange<T>(n, rule)) return error;
            member = static_cast<T>(n);
          }
          return std::nullopt;
        },
        parsed);
  }
  return std::nullopt;
}

}  // namespace bind_detail

bool IsFormBody(const http::Context& ctx);

// A body that must be one JSON object, whatever its members.
inline Bound<util::Json> ObjectBody(const http::Context& ctx) {
  auto object = bind_detail::ParseObject(ctx.Req().body);
  if (!object) return std::unexpected(object.error());
  return std::move(*object);
}

// The named path parameter as a whole number, read as a bound field is: an
// optional sign and decimal digits, empty text being 0. Text that is no such
// number, or past the int64 range, is refused with the field's texts
// ("<name> must be an integer", "<name> is out of range").
Bound<std::int64_t> PathInt64(const http::Context& ctx, std::string_view name);
std::unexpected<util::Error> BindFailure(const char* pattern, const std::string& key);

namespace bind_detail {

// A field reading into the T that `at` finds in a record (const or not).
template <class R, class T, class At>
BindField<R> FieldAt(std::string key, At at, BindRule rule) {
  BindField<R> field;
  field.key = std::move(key);
  field.required = rule.required;
  field.from_json = [at, rule](R& r, const util::Json& value) {
    return Store<T>(at(r), value, rule);
  };
  field.from_text = [at, rule](R& r, std::string_view text) {
    return StoreText<T>(at(r), text, rule);
  };
  field.is_zero = [at](const R& r) { return at(r) == T{}; };
  return field;
}

}  // namespace bind_detail

// The key `key` read into `member`: text into std::string, true/false into
// bool, whole numbers into integers within the member type's range.
template <class R, class T>
BindField<R> Field(std::string key, T R::*member, BindRule rule = {}) {
  auto at = [member](auto& r) -> auto& { return r.*member; };
  return bind_detail::FieldAt<R, T>(std::move(key), at, rule);
}

// The same, into `inner` of the record's `outer` member.
template <class R, class S, class T>
BindField<R> Field(std::string key, S R::*outer, T S::*inner, BindRule rule = {}) {
  auto at = [outer, inner](auto& r) -> decltype(auto) { return ((r.*outer).*inner); };
  return bind_detail::FieldAt<R, T>(std::move(key), at, rule);
}

template <class R>
class Binder {
 public:
  explicit Binder(std::vector<BindField<R>> fields) : fields_(std::move(fields)) {
    for (const auto& field : fields_) keys_.push_back(field.key);
  }

  // A body holding one JSON object; unknown members are ignored, null counts
  // as absent.
  Bound<R> FromJSON(std::string_view body, R record = {}) const {
    auto values = bind_detail::ReadMembers(body, keys_);
    if (!values) return std::unexpected(values.error());
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      const util::Json& value = (*values)[i];
      if (value.is_null()) continue;
      if (auto error = fields_[i].from_json(record, value)) {
        return BindFailure(*error, fields_[i].key);
      }
    }
    return Checked(std::move(record));
  }

  // Form or query fields; the first value of a repeated key counts.
  Bound<R> FromValues(const util::QueryValues& values, R record = {}) const {
    for (const auto& field : fields_) {
      for (const auto& [key, text] : values) {
        if (key != field.key) continue;
        if (auto error = field.from_text(record, text)) return BindFailure(*error, field.key);
        break;
      }
    }
    return Checked(std::move(record));
  }

  // The request body: a URL-encoded form when the content type says so,
  // JSON otherwise.
  Bound<R> Body(const http::Context& ctx, R record = {}) const {
    if (IsFormBody(ctx)) return FromValues(util::ParseQuery(ctx.Req().body), std::move(record));
    return FromJSON(ctx.Req().body, std::move(record));
  }

  Bound<R> Query(const http::Context& ctx, R record = {}) const {
    return FromValues(util::ParseQuery(ctx.Req().raw_query), std::move(record));
  }

 private:
  Bound<R> Checked(R record) const {
    for (const auto& field : fields_) {
      if (field.required && field.is_zero(record)) return BindFailure(kBindRequired, field.key);
    }
    return record;
  }

  std::vector<BindField<R>> fields_;
  std::vector<std::string> keys_;  // fields_' keys, in order
};

}  // namespace moku::api
