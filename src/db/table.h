// Generic statements over a record's table, following the conventions every
// table shares: soft deletion (ordinary statements see live rows only),
// automatic creation/update/deletion times, insert defaults for zero values,
// and the paged-listing rule. Stateless apart from the descriptor; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "db/database.h"
#include "db/page.h"
#include "db/record.h"

namespace moku::db {

inline constexpr const char* kRecordNotFound = "record not found";

// The lookup of a single record found no row.
inline std::unexpected<util::Error> RecordNotFound() {
  return util::Fail(kRecordNotFound, util::ErrorKind::kNotFound);
}

// A condition with "?" placeholders and its values. Column names in `sql`
// come from code only.
struct Where {
  std::string sql;
  Values values;
  bool unscoped = false;  // also see soft-deleted rows
};

struct FindOptions {
  std::string order_by;  // "id DESC"; empty: the database's order
  QueryPage page = kEveryRow;
};

struct Assignment {
  std::string column;
  Value value;
};

template <class R>
class Table {
 public:
  explicit Table(const Schema<R>& schema) : schema_(schema) {}

  const Schema<R>& schema() const { return schema_; }

  // Inserts the record: insert defaults, automatic times and the before-insert
  // hook are applied to it, and it receives its new id.
  util::Result<void> Insert(Session& session, R& record) const {
    util::Time now = session.Now();
    schema_.BeforeInsert(record, now);
    std::vector<std::string> columns;
    Values values;
    const Field<R>* id = nullptr;
    for (const Field<R>* field : schema_.Columns()) {
      const ColumnSpec& column = *field->column;
      if (column.role == ColumnRole::kId) {
        id = field;
        continue;
      }
      if (field->apply_default && field->is_zero(record)) field->apply_default(record);
      if ((column.role == ColumnRole::kCreated || column.role == ColumnRole::kUpdated) &&
          field->is_zero(record)) {
        field->set_time(record, now);
      }
      columns.push_back(column.name);
      values.push_back(field->to_db(record));
    }
    auto new_id = session.InsertId(schema_.table().name, columns, values);
    if (!new_id) return std::unexpected(new_id.error());
    if (id != nullptr) return id->from_db(record, Value(*new_id));
    return {};
  }

  util::Result<std::vector<R>> Find(Session& session, const Where& where,
                                    const FindOptions& options = {}) const {
    std::vector<R> rows;
    if (options.page.limit == 0) return rows;
    std::string sql = "SELECT " + ColumnList(session.dialect()) + " FROM " +
                      session.dialect().Quote(schema_.table().name) + WhereClause(where);
    if (!options.order_by.empty()) sql += " ORDER BY " + options.order_by;
    sql += session.dialect().Paging(options.page.offset, options.page.limit,
                                    !options.order_by.empty());
    auto done = session.Query(sql, where.values, schema_.ColumnKinds(),
                              [&](Row& row) {  // built where it stays
                                return schema_.FillFromRow(rows.emplace_back(), row);
                              });
    if (!done) return std::unexpected(done.error());
    return rows;
  }

  // The first matching row; RecordNotFound when there is none.
  util::Result<R> First(Session& session, const Where& where, FindOptions options = {}) const {
    options.page.limit = 1;
    auto rows = Find(session, where, options);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return RecordNotFound();
    return std::move(rows->front());
  }

  util::Result<std::int64_t> Count(Session& session, const Where& where) const {
    return session.QueryInt("SELECT COUNT(*) FROM " +
                                session.dialect().Quote(schema_.table().name) + WhereClause(where),
                            where.values);
  }

  // A page of rows and the listing's total: offset plus the rows when a
  // positive limit was not filled (an empty page says so only from the
  // start), otherwise a count of every matching row.
  util::Result<Page<R>> List(Session& session, const Where& where,
                             const FindOptions& options) const {
    auto rows = Find(session, where, options);
    if (!rows) return std::unexpected(rows.error());
    Page<R> page;
    const auto count = static_cast<std::int64_t>(rows->size());
    page.rows = std::move(*rows);
    if (auto total = ShortPageTotal(options.page, count)) {
      page.total = *total;
      return page;
    }
    auto total = Count(session, where);
    if (!total) return std::unexpected(total.error());
    page.total = *total;
    return page;
  }

  // Sets columns on the matching rows (and the update time, when `touch`).
  util::Result<std::int64_t> Update(Session& session, std::vector<Assignment> assignments,
                                    const Where& where, bool touch = true) const {
    if (touch) {
      if (const Field<R>* updated = schema_.Role(ColumnRole::kUpdated)) {
        assignments.push_back({updated->column->name, Value(session.Now().DbText())});
      }
    }
    std::string sql = "UPDATE " + session.dialect().Quote(schema_.table().name) + " SET ";
    Values values;
    for (std::size_t i = 0; i < assignments.size(); ++i) {
      if (i > 0) sql += ", ";
      sql += session.dialect().Quote(assignments[i].column) + " = ?";
      values.push_back(assignments[i].value);
    }
    sql += WhereClause(where);
    values.insert(values.end(), where.values.begin(), where.values.end());
    return session.Exec(sql, values);
  }

  // Writes every column of the live row with the record's id (zero values
  // included); the update time becomes now.
  util::Result<std::int64_t> Save(Session& session, R& record) const {
    std::vector<Assignment> assignments;
    const Field<R>* id = nullptr;
    util::Time now = session.Now();
    for (const Field<R>* field : schema_.Columns()) {
      const ColumnSpec& column = *field->column;
      if (column.role == ColumnRole::kId) {
        id = field;
        continue;
      }
      if (column.create_only) continue;
      if (column.role == ColumnRole::kUpdated) field->set_time(record, now);
      assignments.push_back({column.name, field->to_db(record)});
    }
    Where where{"id = ?", {id->to_db(record)}};
    return Update(session, std::move(assignments), where, false);
  }

  // Soft deletion: sets the deletion time of the matching live rows.
  util::Result<std::int64_t> SoftDelete(Session& session, const Where& where) const {
    const Field<R>* deleted = schema_.Role(ColumnRole::kDeleted);
    if (deleted == nullptr) return Delete(session, where);
    return Update(session, {{deleted->column->name, Value(session.Now().DbText())}}, where, false);
  }

  // Removes for good the soft-deleted rows that also match `where` (each of
  // them when it is empty). A table without soft deletion has none.
  util::Result<std::int64_t> PurgeDeleted(Session& session, const Where& where = {}) const {
    const Field<R>* deleted = schema_.Role(ColumnRole::kDeleted);
    if (deleted == nullptr) return 0;
    std::string gone = deleted->column->name + " IS NOT NULL";
    if (!where.sql.empty()) gone += " AND (" + where.sql + ")";
    return Delete(session, {std::move(gone), where.values, true});
  }

  // Removes the matching rows for good.
  util::Result<std::int64_t> Delete(Session& session, const Where& where) const {
    return session.Exec(
        "DELETE FROM " + session.dialect().Quote(schema_.table().name) + WhereClause(where),
        where.values);
  }

 private:
  std::string ColumnList(const Dialect& dialect) const {
    std::string list;
    for (const auto& column : schema_.table().columns) {
      if (!list.empty()) list += ", ";
      list += dialect.Quote(column.name);
    }
    return list;
  }

  // " WHERE (cond) AND deleted IS NULL", as far as each part applies.
  std::string WhereClause(const Where& where) const {
    std::string live;
    if (!where.unscoped) {
      if (const Field<R>* deleted = schema_.Role(ColumnRole::kDeleted)) {
        live = deleted->column->name + " IS NULL";
      }
    }
    if (where.sql.empty()) return live.empty() ? "" : " WHERE " + live;
    if (live.empty()) return " WHERE (" + where.sql + ")";
    return " WHERE (" + where.sql + ") AND " + live;
  }

  const Schema<R>& schema_;
};

}  // namespace moku::db
