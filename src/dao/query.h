// Query: the condition builder behind the user and key listings. Conditions
// are joined in the order added, with no parentheses, so the database's own
// precedence applies ("and" binds tighter than "or"). A plain value; not
// safe to change from two threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/page.h"
#include "db/value.h"

namespace moku::dao {

// A column name written into SQL text. Only constants can become one (the
// constructor runs at compile time), so request input never reaches the SQL.
class FieldName {
 public:
  consteval FieldName(const char* name) : name_(Checked(name)) {}  // NOLINT: implicit by design

  std::string_view name() const { return name_; }

 private:
  static consteval std::string_view Checked(const char* name) {
    std::string_view text(name);
    if (text.empty()) throw "empty column name";
    for (std::size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
      bool digit = c >= '0' && c <= '9';
      if (!letter && !(i > 0 && (digit || c == '.'))) throw "not a column name";
    }
    return text;
  }

  std::string_view name_;
};

class Query {
 public:
  // Each appends "field<op>?" joined by the current mode, and binds the value.
  Query& WithEq(FieldName field, db::Value value);
  Query& WithNe(FieldName field, db::Value value);
  Query& WithGt(FieldName field, db::Value value);
  Query& WithGte(FieldName field, db::Value value);
  Query& WithLt(FieldName field, db::Value value);
  Query& WithLte(FieldName field, db::Value value);
  // "LOWER(field) like LOWER(?)" bound to the value's text with "%" before
  // and after; the text's own "%" and "_" stay wildcards. Both sides are
  // lowered so that ASCII letters match whatever their case on every engine
  // (SQLite's LIKE ignores it, PostgreSQL's and binary collations do not).
  Query& WithLike(FieldName field, const db::Value& value);
  // One placeholder per value. An empty list matches no row (WithIn) or
  // every row (WithNin) and binds nothing.
  Query& WithIn(FieldName field, const db::Values& values);
  Query& WithNin(FieldName field, const db::Values& values);

  // Conditions added afterwards are joined with " or ", respectively " and ".
  Query& OR();
  Query& AND();

  // Page numbers count from 1.
  Query& WithPage(std::int64_t page, std::int64_t size);
  Query& SetOffset(std::int64_t offset);
  // Negative: every row; 0 (the default): no rows, though totals still count.
  Query& SetLimit(std::int64_t limit);

  // The conditions joined as added; empty when there are none.
  std::string SQL() const;
  const db::Values& Params() const { return params_; }
  // Per condition: joined with " or " (true) or " and " (false).
  const std::vector<bool>& JoinStr() const { return join_or_; }
  std::int64_t Offset() const { return page_.offset; }
  std::int64_t Limit() const { return page_.limit; }
  const db::QueryPage& Paging() const { return page_; }

 private:
  Query& Compare(FieldName field, std::string_view op, db::Value value);
  Query& Add(std::string condition);

  std::vector<std::string> conditions_;
  db::Values params_;
  std::vector<bool> join_or_;
  bool or_ = false;
  db::QueryPage page_;
};

}  // namespace moku::dao
