#include "db/migrate.h"

#include <map>

#include <fmt/format.h>

#include "db/substring_index.h"
#include "util/text.h"

namespace moku::db {
namespace {

// What the database says of an existing column.
struct ExistingColumn {
  std::int64_t length = 0;  // declared characters; 0 where none or on SQLite
  std::string collation;    // MySQL only
};

// Keyed by lower-case column name.
using ExistingColumns = std::map<std::string, ExistingColumn>;

util::Result<ExistingColumns> ReadColumns(Session& session, const std::string& table) {
  ExistingColumns columns;
  auto done = session.Query(session.dialect().ColumnsQuery(), {table},
                            {ColumnKind::kText, ColumnKind::kInt, ColumnKind::kText},
                            [&columns](Row& row) -> util::Result<void> {
                              const auto* name = std::get_if<std::string>(&row[0]);
                              if (!name) return {};
                              ExistingColumn& column = columns[util::AsciiLower(*name)];
                              const auto* length = std::get_if<std::int64_t>(&row[1]);
                              column.length = length ? *length : 0;
                              const auto* collation = std::get_if<std::string>(&row[2]);
                              if (collation) column.collation = *collation;
                              return {};
                            });
  if (!done) return std::unexpected(done.error());
  return columns;
}

bool Narrower(std::int64_t existing_length, const ColumnSpec& column) {
  return column.kind == ColumnKind::kString && existing_length > 0 && existing_length < column.size;
}

// A binary column made by an older release with a padding or case-blind
// collation compares names inexactly until it is given the exact one.
bool Inexact(const Dialect& dialect, const ExistingColumn& existing, const ColumnSpec& column) {
  return dialect.engine() == Engine::kMysql && column.binary &&
         !util::EqualFoldAscii(existing.collation, dialect.binary_collation());
}

util::Result<void> Exec(Session& session, const std::string& sql) {
  if (auto done = session.Exec(sql); !done) return std::unexpected(done.error());
  return {};
}

util::Result<void> EnsureColumns(Session& session, const TableSpec& table,
                                 const ExistingColumns& existing) {
  const Dialect& dialect = session.dialect();
  for (const ColumnSpec& column : table.columns) {
    auto found = existing.find(util::AsciiLower(column.name));
    std::string sql;
    if (found == existing.end()) {
      sql = dialect.AddColumn(table.name, column);
    } else if (Narrower(found->second.length, column) || Inexact(dialect, found->second, column)) {
      sql = WidenColumn(dialect, table.name, column);
    }
    if (sql.empty()) continue;
    if (auto done = Exec(session, sql); !done) return done;
  }
  return {};
}

// Creates the index, or drops it when it is retired; either only when needed.
util::Result<void> EnsureIndex(Session& session, const TableSpec& table, const IndexSpec& index) {
  if (index.substring) return {};  // see EnsureSubstringIndexes
  const Dialect& dialect = session.dialect();
  if (std::string exists = dialect.IndexExistsQuery(); !exists.empty()) {
    auto count = session.QueryInt(exists, {table.name, index.name});
    if (!count) return std::unexpected(count.error());
    if ((*count > 0) != index.retired) return {};
  }
  std::string sql =
      index.retired ? dialect.DropIndex(table, index) : dialect.CreateIndex(table, index);
  return sql.empty() ? util::Result<void>{} : Exec(session, sql);
}

}  // namespace

std::string WidenColumn(const Dialect& dialect, std::string_view table, const ColumnSpec& column) {
  std::string quoted = dialect.Quote(table);
  switch (dialect.engine()) {
    case Engine::kSqlite:
      return {};
    case Engine::kPostgres:
      // Only the type changes; nullability and defaults stay as they are.
      return fmt::format("ALTER TABLE {} ALTER COLUMN {} TYPE {}", quoted,
                         dialect.Quote(column.name), dialect.ColumnType(column));
    case Engine::kMysql:
      return fmt::format("ALTER TABLE {} MODIFY COLUMN {}", quoted,
                         dialect.ColumnDefinition(column, false));
    case Engine::kSqlServer:
      return fmt::format("ALTER TABLE {} ALTER COLUMN {}", quoted,
                         dialect.ColumnDefinition(column, false));
  }
  return {};
}

util::Result<void> Migrate(const Database& db, const TableSpec& table) {
  return db.Run([&table](Session& session) -> util::Result<void> {
    auto existing = ReadColumns(session, table.name);
    if (!existing) return std::unexpected(existing.error());
    auto shaped = existing->empty() ? Exec(session, session.dialect().CreateTable(table))
                                    : EnsureColumns(session, table, *existing);
    if (!shaped) return shaped;
    for (const IndexSpec& index : table.indexes) {
      if (auto ensured = EnsureIndex(session, table, index); !ensured) return ensured;
    }
    return {};
  });
}

util::Result<void> MigrateAll(const Database& db, const std::vector<const TableSpec*>& tables) {
  for (const TableSpec* table : tables) {
    if (auto migrated = Migrate(db, *table); !migrated) return migrated;
  }
  return EnsureSubstringIndexes(db, tables);
}

}  // namespace moku::db
