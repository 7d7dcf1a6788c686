// Values bound to and read from SQL statements, and the column kinds that
// decide how a value travels: integers as 64-bit, everything else as text
// (times as fixed-width UTC text, option maps as JSON text).
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace moku::db {

using Null = std::monostate;
using Value = std::variant<Null, std::int64_t, std::string>;
using Values = std::vector<Value>;
using Row = std::vector<Value>;

enum class ColumnKind { kInt, kUInt, kString, kText, kTime, kOpts };

// How a value of this kind is read back: integers or text.
inline bool ReadsAsInteger(ColumnKind kind) {
  return kind == ColumnKind::kInt || kind == ColumnKind::kUInt;
}

}  // namespace moku::db
