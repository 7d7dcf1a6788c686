#include "db/substring_index.h"

#include <fmt/format.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "util/log.h"

namespace moku::db {
namespace {

// The FTS5 table and its three triggers, when all are there. Binds: the FTS
// table, the content table and the three trigger names.
constexpr const char* kSqliteObjectsPresent =
    "SELECT COUNT(*) FROM sqlite_master WHERE (type = 'table' AND name = ?) OR (type = 'trigger' "
    "AND tbl_name = ? AND name IN (?, ?, ?))";
constexpr std::int64_t kSqliteObjects = 4;
// {fts}, {column}, {table}, {id}. An external-content table: it stores only
// the trigrams and reads the column from the table itself. The trigram
// tokenizer folds case and answers LIKE from the index for patterns with
// three characters between wildcards.
constexpr const char* kSqliteCreateFts =
    "CREATE VIRTUAL TABLE IF NOT EXISTS {0} USING fts5({1}, content='{2}', content_rowid='{3}', "
    "tokenize='trigram')";
// {fts}, {column}, {table}, {id}, {trigger}. An external-content index
// forgets a row by being told the exact text it indexed, which the old row
// still holds; an update that leaves the text as it was leaves the index too.
constexpr const char* kSqliteInsertTrigger =
    "CREATE TRIGGER {4} AFTER INSERT ON {2} BEGIN INSERT INTO {0}(rowid, {1}) VALUES (new.{3}, "
    "new.{1}); END";
constexpr const char* kSqliteDeleteTrigger =
    "CREATE TRIGGER {4} AFTER DELETE ON {2} BEGIN INSERT INTO {0}({0}, rowid, {1}) VALUES "
    "('delete', old.{3}, old.{1}); END";
constexpr const char* kSqliteUpdateTrigger =
    "CREATE TRIGGER {4} AFTER UPDATE OF {3}, {1} ON {2} WHEN old.{1} IS NOT new.{1} OR old.{3} IS "
    "NOT new.{3} BEGIN INSERT INTO {0}({0}, rowid, {1}) VALUES ('delete', old.{3}, old.{1}); "
    "INSERT INTO {0}(rowid, {1}) VALUES (new.{3}, new.{1}); END";
constexpr const char* kSqliteDropTrigger = "DROP TRIGGER IF EXISTS {}";
// {fts}: reads every row of the table again.
constexpr const char* kSqliteRebuild = "INSERT INTO {0}({0}) VALUES ('rebuild')";
// FTS5's trigram tokenizer came with SQLite 3.34.
constexpr int kSqliteTrigramVersion = 3034000;

constexpr const char* kPostgresCreateExtension = "CREATE EXTENSION IF NOT EXISTS pg_trgm";
// Where the extension lives, which need not be on the search path.
constexpr const char* kPostgresExtensionSchema =
    "SELECT n.nspname FROM pg_extension e JOIN pg_namespace n ON n.oid = e.extnamespace WHERE "
    "e.extname = 'pg_trgm'";
// {index}, {table}, {column}, {schema}: the expression the search tests.
constexpr const char* kPostgresCreateIndex =
    "CREATE INDEX IF NOT EXISTS {0} ON {1} USING gin (LOWER({2}) {3}.gin_trgm_ops)";

constexpr const char* kUnindexed = "LIKE on {}.{} scans without the substring index {}: {}";
// The index is made by one statement, under the bound of every statement.
constexpr const char* kOutOfTime = "; a larger database.timeout lets the next start make it";
constexpr const char* kNoFts5 = "this SQLite has no FTS5 trigram tokenizer";

// SQLite is the library linked in, so this holds for the whole process.
bool SqliteHasTrigrams() {
  static const bool has = sqlite_api::sqlite3_libversion_number() >= kSqliteTrigramVersion &&
                          sqlite_api::sqlite3_compileoption_used("ENABLE_FTS5") != 0;
  return has;
}

const ColumnSpec* IdColumn(const TableSpec& table) {
  for (const ColumnSpec& column : table.columns) {
    if (column.role == ColumnRole::kId) return &column;
  }
  return nullptr;
}

const IndexSpec* SubstringIndexOn(const TableSpec& table, std::string_view column) {
  for (const IndexSpec& index : table.indexes) {
    if (index.substring && index.columns.size() == 1 && index.columns.front() == column) {
      return &index;
    }
  }
  return nullptr;
}

// The log line of an index that could not be made; the LIKE test still
// answers, by reading every row.
void LogUnindexed(const TableSpec& table, const IndexSpec& index, const std::string& why) {
  util::Log(kUnindexed, table.name, index.columns.front(), index.name, why);
}

util::Result<void> Exec(Session& session, const std::string& sql) {
  if (auto done = session.Exec(sql); !done) return std::unexpected(done.error());
  return {};
}

struct SqliteNames {
  std::string fts, column, table, id;
  std::string insert, update, remove;  // the triggers
};

SqliteNames SqliteNamesOf(const Dialect& d, const TableSpec& table, const IndexSpec& index,
                          const ColumnSpec& id) {
  return {d.Quote(index.name),
          d.Quote(index.columns.front()),
          d.Quote(table.name),
          d.Quote(id.name),
          d.Quote(index.name + "_insert"),
          d.Quote(index.name + "_update"),
          d.Quote(index.name + "_delete")};
}

// All or nothing, so that a start cut short leaves nothing that looks made
// and is not filled. Triggers are made anew with the index filled again:
// without them (a table dropped and loaded again drops its triggers) the
// index may have missed writes.
util::Result<void> MakeSqliteIndex(const Database& db, const TableSpec& table,
                                   const IndexSpec& index, const ColumnSpec& id) {
  const SqliteNames n = SqliteNamesOf(db.dialect(), table, index, id);
  return db.Transaction([&](Session& s) -> util::Result<void> {
    auto present =
        s.QueryInt(kSqliteObjectsPresent, {index.name, table.name, index.name + "_insert",
                                           index.name + "_update", index.name + "_delete"});
    if (!present) return std::unexpected(present.error());
    if (*present == kSqliteObjects) return {};
    const std::string statements[] = {
        fmt::format(kSqliteCreateFts, n.fts, n.column, table.name, id.name),
        fmt::format(kSqliteDropTrigger, n.insert),
        fmt::format(kSqliteDropTrigger, n.update),
        fmt::format(kSqliteDropTrigger, n.remove),
        fmt::format(kSqliteInsertTrigger, n.fts, n.column, n.table, n.id, n.insert),
        fmt::format(kSqliteUpdateTrigger, n.fts, n.column, n.table, n.id, n.update),
        fmt::format(kSqliteDeleteTrigger, n.fts, n.column, n.table, n.id, n.remove),
        fmt::format(kSqliteRebuild, n.fts),
    };
    for (const std::string& sql : statements) {
      if (auto done = Exec(s, sql); !done) return done;
    }
    return {};
  });
}

util::Result<void> EnsureSqliteIndex(const Database& db, const TableSpec& table,
                                     const IndexSpec& index) {
  const ColumnSpec* id = IdColumn(table);
  if (id == nullptr) return {};
  if (!SqliteHasTrigrams()) {
    LogUnindexed(table, index, kNoFts5);
    return {};
  }
  return MakeSqliteIndex(db, table, index, *id);
}

// Never fails the start: without the index the LIKE test answers the same.
util::Result<void> EnsurePostgresIndex(const Database& db, const TableSpec& table,
                                       const IndexSpec& index) {
  auto done = db.Run([&](Session& s) -> util::Result<void> {
    if (auto created = Exec(s, kPostgresCreateExtension); !created) return created;
    std::string schema;
    auto found = s.Query(kPostgresExtensionSchema, {}, {ColumnKind::kText},
                         [&schema](Row& row) -> util::Result<void> {
                           if (const auto* name = std::get_if<std::string>(&row[0])) schema = *name;
                           return {};
                         });
    if (!found) return found;
    const Dialect& d = s.dialect();
    return Exec(s, fmt::format(kPostgresCreateIndex, d.Quote(index.name), d.Quote(table.name),
                               d.Quote(index.columns.front()), d.Quote(schema)));
  });
  if (!done) {
    bool timed_out = done.error().Kind() == util::ErrorKind::kUnavailable;
    LogUnindexed(table, index, done.error().Message() + (timed_out ? kOutOfTime : ""));
  }
  return {};
}

}  // namespace

util::Result<void> EnsureSubstringIndexes(const Database& db,
                                          const std::vector<const TableSpec*>& tables) {
  for (const TableSpec* table : tables) {
    for (const IndexSpec& index : table->indexes) {
      if (!index.substring || index.columns.size() != 1) continue;
      util::Result<void> ensured;
      switch (db.dialect().engine()) {
        case Engine::kSqlite:
          ensured = EnsureSqliteIndex(db, *table, index);
          break;
        case Engine::kPostgres:
          ensured = EnsurePostgresIndex(db, *table, index);
          break;
        case Engine::kMysql:
        case Engine::kSqlServer:
          break;
      }
      if (!ensured) return ensured;
    }
  }
  return {};
}

bool HasTrigram(std::string_view pattern) {
  int run = 0;
  for (char c : pattern) {
    if (c == '%' || c == '_') {
      run = 0;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++run == 3) {
      return true;  // a UTF-8 continuation byte is no character of its own
    }
  }
  return false;
}

std::string SubstringNarrowing(const Dialect& dialect, const TableSpec& table,
                               std::string_view column, std::string_view pattern) {
  if (dialect.engine() != Engine::kSqlite || !SqliteHasTrigrams() || !HasTrigram(pattern)) {
    return {};
  }
  const IndexSpec* index = SubstringIndexOn(table, column);
  const ColumnSpec* id = IdColumn(table);
  if (index == nullptr || id == nullptr) return {};
  std::string fts = dialect.Quote(index->name);
  return fmt::format("{} IN (SELECT rowid FROM {} WHERE {}.{} LIKE ?)", dialect.Quote(id->name),
                     fts, fts, dialect.Quote(column));
}

}  // namespace moku::db
