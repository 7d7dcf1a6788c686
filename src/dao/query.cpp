/*
 * Builds the text of a WHERE condition together with its bound values. The With methods end in
 * Add, which stores a condition beside the join mode in force, while values go to params_ in the
 * order of their placeholders. SQL then strings the conditions together; paging is kept apart and
 * does not appear in the text.
 */
#include "dao/query.h"

#include <fmt/format.h>

namespace moku::dao {
namespace {

// Values that are neither integer nor string become empty text, which WithLike turns into the
// pattern "%%".
std::string Text(const db::Value& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  return {};
}

// "?,?,?" for n values; n > 0.
std::string Marks(std::size_t n) {
  // Three values give five commas, and positions 0, 2 and 4 become marks. For n = 0 the unsigned
  // size would wrap, so callers handle empty lists first.
  std::string marks(n * 2 - 1, ',');
  for (std::size_t i = 0; i < marks.size(); i += 2) marks[i] = '?';
  return marks;
}

}  // namespace

Query& Query::Compare(FieldName field, std::string_view op, db::Value value) {
  params_.push_back(std::move(value));
  return Add(fmt::format("{}{}?", field.name(), op));
}

Query& Query::Add(std::string condition) {
  conditions_.push_back(std::move(condition));
  // Stored for the first condition too, keeping both vectors the same length.
  join_or_.push_back(or_);
  return *this;
}

Query& Query::WithEq(FieldName field, db::Value value) {
  return Compare(field, "=", std::move(value));
}

Query& Query::WithNe(FieldName field, db::Value value) {
  return Compare(field, "!=", std::move(value));
}

Query& Query::WithGt(FieldName field, db::Value value) {
  return Compare(field, ">", std::move(value));
}

Query& Query::WithGte(FieldName field, db::Value value) {
  return Compare(field, ">=", std::move(value));
}

Query& Query::WithLt(FieldName field, db::Value value) {
  return Compare(field, "<", std::move(value));
}

Query& Query::WithLte(FieldName field, db::Value value) {
  return Compare(field, "<=", std::move(value));
}

Query& Query::WithLike(FieldName field, const db::Value& value) {
  params_.push_back(fmt::format("%{}%", Text(value)));
  return Add(fmt::format("LOWER({}) like LOWER(?)", field.name()));
}

Query& Query::WithIn(FieldName field, const db::Values& values) {
  // "x in ()" is a syntax error on most engines.
  if (values.empty()) return Add("1=0");
  params_.insert(params_.end(), values.begin(), values.end());
  return Add(fmt::format("{} in ({})", field.name(), Marks(values.size())));
}

Query& Query::WithNin(FieldName field, const db::Values& values) {
  // Unlike a real "not in", this also matches rows whose column is NULL.
  if (values.empty()) return Add("1=1");
  params_.insert(params_.end(), values.begin(), values.end());
  return Add(fmt::format("{} not in ({})", field.name(), Marks(values.size())));
}

Query& Query::OR() {
  // The mode stays until AND is called; it is not reset after one condition.
  or_ = true;
  return *this;
}

Query& Query::AND() {
  or_ = false;
  return *this;
}

Query& Query::WithPage(std::int64_t page, std::int64_t size) {
  // Sets offset and limit together, replacing earlier ones: page 3 of size 20 starts at offset 40.
  page_ = {.offset = size * (page - 1), .limit = size};
  return *this;
}

Query& Query::SetOffset(std::int64_t offset) {
  page_.offset = offset;
  return *this;
}

Query& Query::SetLimit(std::int64_t limit) {
  page_.limit = limit;
  return *this;
}

std::string Query::SQL() const {
  std::string sql;
  for (std::size_t i = 0; i < conditions_.size(); ++i) {
    // The flag belongs to the condition on the right of the join, so the first one's is ignored.
    if (i > 0) sql += join_or_[i] ? " or " : " and ";
    sql += conditions_[i];
  }
  return sql;
}

}  // namespace moku::dao
