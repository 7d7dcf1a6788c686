// Opts: a JSON object of settings kept in one text column. Numbers read from
// JSON text are floating point, so GetInt sees only integers the program set.
// A plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace moku::db {

class Opts {
 public:
  Opts() = default;  // missing: written as SQL NULL and JSON null
  explicit Opts(util::Json object);

  bool IsMissing() const { return !object_.has_value(); }
  const util::Json* Object() const { return object_ ? &*object_ : nullptr; }
  void Set(const std::string& key, util::Json value);

  std::string GetString(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  std::int64_t GetInt(std::string_view key) const;

  // Compact JSON with members in ascending key order; nullopt when missing.
  std::optional<std::string> ToText() const;
  // Parses stored or submitted JSON text into a fresh map.
  static util::Result<Opts> FromText(std::string_view text);
  // The failure for a stored value that is not text ("<nil>" for NULL).
  static util::Error UnreadableValue(std::string_view plain_text);
  // The object for API answers (null when missing): members in key order,
  // whole numbers under 1e15 in magnitude without a fraction ("25", not "25.0").
  util::Json ToJSON() const;

  friend bool operator==(const Opts&, const Opts&) = default;

 private:
  std::optional<util::Json> object_;
};

}  // namespace moku::db
