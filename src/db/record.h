// Record descriptors: a record is a plain struct plus one table of fields
// (member, column, JSON key, column type and role). That table alone drives
// the record's DDL, column lists, row binding and JSON. Descriptors are built
// once and only read afterwards; safe to share between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "db/dialect.h"
#include "db/opts.h"
#include "db/value.h"
#include "util/json.h"
#include "util/json_writer.h"
#include "util/result.h"
#include "util/time.h"

namespace moku::db {

template <class R>
struct Field {
  std::string json;                  // empty: never sent
  std::string json_key;              // `json` as written before its value; set by Schema
  std::optional<ColumnSpec> column;  // nullopt: lives in memory and JSON only
  bool omit_empty = false;           // JSON member left out when the value is empty
  std::function<Value(const R&)> to_db;
  std::function<util::Result<void>(R&, Value&&)> from_db;  // may take the value's text
  std::function<util::Json(const R&)> to_json;
  std::function<void(util::JsonWriter&, const R&)> write_json;  // the same value, as text
  std::function<bool(const R&)> is_zero;
  std::function<void(R&)> apply_default;         // stored instead of a zero value on insert
  std::function<void(R&, util::Time)> set_time;  // timestamp columns
};

// How each member type travels to the database and to JSON.
template <class T>
struct MemberTraits;

template <class T>
requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)struct MemberTraits<T> {
  static constexpr ColumnKind kKind = std::is_unsigned_v<T> ? ColumnKind::kUInt : ColumnKind::kInt;
  static Value ToDb(T v) { return static_cast<std::int64_t>(v); }
  static util::Result<T> FromDb(const Value& v) {
    const auto* i = std::get_if<std::int64_t>(&v);
    return i ? static_cast<T>(*i) : T{};
  }
  static util::Json ToJSON(T v) { return v; }
  static void WriteJSON(util::JsonWriter& w, T v) {
    if constexpr (std::is_unsigned_v<T>) {
      w.UInt(v);
    } else {
      w.Int(v);
    }
  }
  static bool IsZero(T v) { return v == 0; }
};

template <>
struct MemberTraits<std::string> {
  static constexpr ColumnKind kKind = ColumnKind::kText;
  static Value ToDb(const std::string& v) { return v; }
  static util::Result<std::string> FromDb(Value&& v) {
    auto* s = std::get_if<std::string>(&v);
    return s ? std::move(*s) : std::string();
  }
  static util::Json ToJSON(const std::string& v) { return v; }
  static void WriteJSON(util::JsonWriter& w, const std::string& v) { w.String(v); }
  static bool IsZero(const std::string& v) { return v.empty(); }
};

template <>
struct MemberTraits<util::Time> {
  static constexpr ColumnKind kKind = ColumnKind::kTime;
  static Value ToDb(const util::Time& v) { return v.DbText(); }
  static util::Result<util::Time> FromDb(const Value& v);
  static util::Json ToJSON(const util::Time& v) { return v.RFC3339(); }
  static void WriteJSON(util::JsonWriter& w, const util::Time& v) { w.Timestamp(v); }
  static bool IsZero(const util::Time& v) { return v.IsZero(); }
};

template <>
struct MemberTraits<std::optional<util::Time>> {
  static constexpr ColumnKind kKind = ColumnKind::kTime;
  static Value ToDb(const std::optional<util::Time>& v) {
    return v ? Value(v->DbText()) : Value(Null{});
  }
  static util::Result<std::optional<util::Time>> FromDb(const Value& v);
  static util::Json ToJSON(const std::optional<util::Time>& v) {
    return v ? util::Json(v->RFC3339()) : util::Json(nullptr);
  }
  static void WriteJSON(util::JsonWriter& w, const std::optional<util::Time>& v) {
    if (v) {
      MemberTraits<util::Time>::WriteJSON(w, *v);
    } else {
      w.Null();
    }
  }
  static bool IsZero(const std::optional<util::Time>& v) { return !v.has_value(); }
};

template <>
struct MemberTraits<Opts> {
  static constexpr ColumnKind kKind = ColumnKind::kOpts;
  static Value ToDb(const Opts& v) {
    auto text = v.ToText();
    return text ? Value(*text) : Value(Null{});
  }
  static util::Result<Opts> FromDb(const Value& v);
  static util::Json ToJSON(const Opts& v) { return v.ToJSON(); }
  static void WriteJSON(util::JsonWriter& w, const Opts& v) { w.Value(v.ToJSON()); }
  static bool IsZero(const Opts& v) { return v.IsMissing(); }
};

// Members held in memory and JSON only (JsonMember), never stored.
template <>
struct MemberTraits<util::Json> {
  static util::Json ToJSON(const util::Json& v) { return v; }
  static void WriteJSON(util::JsonWriter& w, const util::Json& v) { w.Value(v); }
};

struct ColumnOptions {
  int size = 0;  // integers: bits; strings: characters (0 = unbounded text)
  ColumnRole role = ColumnRole::kPlain;
  bool nullable = false;
  bool binary = false;
  bool create_only = false;
  bool omit_empty = false;
};

// A stored field. `insert_default` replaces a zero value on insert.
template <class R, class T>
Field<R> Column(T R::*member, std::string column, std::string json, ColumnOptions options = {},
                std::optional<T> insert_default = std::nullopt) {
  using Traits = MemberTraits<T>;
  ColumnSpec spec;
  spec.name = std::move(column);
  spec.kind = Traits::kKind;
  if (spec.kind == ColumnKind::kText && options.size > 0) spec.kind = ColumnKind::kString;
  spec.size = options.size;
  spec.role = options.role;
  spec.nullable = options.nullable || std::is_same_v<T, std::optional<util::Time>>;
  spec.binary = options.binary;
  spec.create_only = options.create_only;

  Field<R> field;
  field.json = std::move(json);
  field.column = std::move(spec);
  field.omit_empty = options.omit_empty;
  field.to_db = [member](const R& r) { return Traits::ToDb(r.*member); };
  field.from_db = [member](R& r, Value&& v) -> util::Result<void> {
    auto value = Traits::FromDb(std::move(v));
    if (!value) return std::unexpected(value.error());
    r.*member = std::move(*value);
    return {};
  };
  field.to_json = [member](const R& r) { return Traits::ToJSON(r.*member); };
  field.write_json = [member](util::JsonWriter& w, const R& r) { Traits::WriteJSON(w, r.*member); };
  field.is_zero = [member](const R& r) { return Traits::IsZero(r.*member); };
  if (insert_default) {
    field.apply_default = [member, value = *insert_default](R& r) { r.*member = value; };
  }
  if constexpr (std::is_same_v<T, util::Time>) {
    field.set_time = [member](R& r, util::Time now) { r.*member = now; };
  } else if constexpr (std::is_same_v<T, std::optional<util::Time>>) {
    field.set_time = [member](R& r, util::Time now) { r.*member = now; };
  }
  return field;
}

// A field that exists only in memory and JSON; `to_json` renders it.
template <class R>
Field<R> JsonOnly(std::string json, std::function<util::Json(const R&)> to_json,
                  bool omit_empty = false) {
  Field<R> field;
  field.json = std::move(json);
  field.to_json = std::move(to_json);
  field.write_json = [render = field.to_json](util::JsonWriter& w, const R& r) {
    w.Value(render(r));
  };
  field.omit_empty = omit_empty;
  return field;
}

// A member that exists only in memory and JSON, written straight from the
// record (no value made for it per record).
template <class R, class T>
Field<R> JsonMember(T R::*member, std::string json) {
  using Traits = MemberTraits<T>;
  Field<R> field;
  field.json = std::move(json);
  field.to_json = [member](const R& r) { return Traits::ToJSON(r.*member); };
  field.write_json = [member](util::JsonWriter& w, const R& r) { Traits::WriteJSON(w, r.*member); };
  return field;
}

// What an omit-empty member leaves out: null and the empty string.
inline bool EmptyJSON(const util::Json& value) {
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

template <class R>
class Schema {
 public:
  Schema(std::string table, std::vector<Field<R>> fields, std::vector<IndexSpec> indexes = {},
         std::function<void(R&)> after_load = {},
         std::function<void(R&, util::Time)> before_insert = {})
      : fields_(std::move(fields)),
        after_load_(std::move(after_load)),
        before_insert_(std::move(before_insert)) {
    table_.name = std::move(table);
    table_.indexes = std::move(indexes);
    for (auto& field : fields_) {
      if (field.column) table_.columns.push_back(*field.column);
      if (!field.json.empty()) field.json_key = util::JsonWriter::KeyText(field.json);
    }
  }

  const TableSpec& table() const { return table_; }
  const std::vector<Field<R>>& fields() const { return fields_; }

  // The stored fields, in column order.
  std::vector<const Field<R>*> Columns() const {
    std::vector<const Field<R>*> out;
    for (const auto& field : fields_) {
      if (field.column) out.push_back(&field);
    }
    return out;
  }
  const Field<R>* Role(ColumnRole role) const {
    for (const auto& field : fields_) {
      if (field.column && field.column->role == role) return &field;
    }
    return nullptr;
  }

  util::Json ToJSON(const R& record) const {
    util::Json out = util::Json::object();
    // Keys are unique by construction: append without looking each one up.
    auto& members = out.get_ref<util::Json::object_t&>();
    members.reserve(fields_.size());
    for (const auto& field : fields_) {
      if (field.json.empty()) continue;
      util::Json value = field.to_json(record);
      if (field.omit_empty && EmptyJSON(value)) continue;
      members.emplace_back(field.json, std::move(value));
    }
    return out;
  }

  // The same object as ToJSON, written as text.
  void WriteJSON(util::JsonWriter& w, const R& record) const {
    w.BeginObject();
    for (const auto& field : fields_) {
      if (field.json.empty()) continue;
      if (field.omit_empty) {  // rare: decide on the value first
        util::Json value = field.to_json(record);
        if (EmptyJSON(value)) continue;
        w.WrittenKey(field.json_key);
        w.Value(value);
        continue;
      }
      w.WrittenKey(field.json_key);
      field.write_json(w, record);
    }
    w.EndObject();
  }

  // A JSON array of the records.
  util::JsonText ListJSON(const std::vector<R>& records) const {
    constexpr std::size_t kTypicalRecord = 384;  // bytes: one allocation for most lists
    util::JsonWriter w;
    w.Reserve(records.size() * kTypicalRecord + 2);
    w.BeginArray();
    for (const R& record : records) WriteJSON(w, record);
    w.EndArray();
    return w.Take();
  }

  // Fills a fresh record, in place, from a row read with ColumnKinds(),
  // taking its texts; runs the after-load hook.
  util::Result<void> FillFromRow(R& record, Row& row) const {
    std::size_t i = 0;
    for (const auto& field : fields_) {
      if (!field.column) continue;
      if (auto set = field.from_db(record, std::move(row[i++])); !set) return set;
    }
    if (after_load_) after_load_(record);
    return {};
  }

  std::vector<ColumnKind> ColumnKinds() const {
    std::vector<ColumnKind> kinds;
    for (const auto& column : table_.columns) kinds.push_back(column.kind);
    return kinds;
  }

  void BeforeInsert(R& record, util::Time now) const {
    if (before_insert_) before_insert_(record, now);
  }

 private:
  TableSpec table_;
  std::vector<Field<R>> fields_;
  std::function<void(R&)> after_load_;
  std::function<void(R&, util::Time)> before_insert_;
};

}  // namespace moku::db
