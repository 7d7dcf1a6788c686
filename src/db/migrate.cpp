#include "db/migrate.h"

#include <cctype>
#include <set>

namespace moku::db {
namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

util::Result<std::set<std::string>> ExistingColumns(Session& session, const std::string& table) {
  std::set<std::string> names;
  auto done = session.Query(session.dialect().ColumnsQuery(), {table}, {ColumnKind::kText},
                            [&names](Row& row) -> util::Result<void> {
                              if (const auto* name = std::get_if<std::string>(&row[0])) {
                                names.insert(Lower(*name));
                              }
                              return {};
                            });
  if (!done) return std::unexpected(done.error());
  return names;
}

util::Result<void> EnsureIndex(Session& session, const TableSpec& table, const IndexSpec& index) {
  const Dialect& dialect = session.dialect();
  if (std::string exists = dialect.IndexExistsQuery(); !exists.empty()) {
    auto count = session.QueryInt(exists, {table.name, index.name});
    if (!count) return std::unexpected(count.error());
    if (*count > 0) return {};
  }
  auto created = session.Exec(dialect.CreateIndex(table, index));
  if (!created) return std::unexpected(created.error());
  return {};
}

}  // namespace

util::Result<void> Migrate(const Database& db, const TableSpec& table) {
  return db.Run([&table](Session& session) -> util::Result<void> {
    const Dialect& dialect = session.dialect();
    auto existing = ExistingColumns(session, table.name);
    if (!existing) return std::unexpected(existing.error());
    if (existing->empty()) {
      if (auto created = session.Exec(dialect.CreateTable(table)); !created) {
        return std::unexpected(created.error());
      }
    } else {
      for (const ColumnSpec& column : table.columns) {
        if (existing->contains(Lower(column.name))) continue;
        if (auto added = session.Exec(dialect.AddColumn(table.name, column)); !added) {
          return std::unexpected(added.error());
        }
      }
    }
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
  return {};
}

}  // namespace moku::db
