#include "model/folder_counts.h"

#include <fmt/format.h>

#include <vector>

namespace moku::model {
namespace {

using db::Engine;

// A row that a folder's plain listing shows, as seen through `row`.
// {row}: "NEW.", "OLD." or "" (the table's own columns).
constexpr const char* kEntryOf = "{0}deleted_at IS NULL AND {0}uploaded_at IS NOT NULL";

std::string EntryOf(std::string_view row) { return fmt::format(fmt::runtime(kEntryOf), row); }

// The triggers' names, the same on every engine.
constexpr const char* kOnInsert = "moku_folder_count_insert";
constexpr const char* kOnUpdate = "moku_folder_count_update";
constexpr const char* kOnDelete = "moku_folder_count_delete";

// Whether the table and its three triggers are there: the answer is 4.
constexpr const char* kSqlitePresent =
    "SELECT COUNT(*) FROM sqlite_master WHERE (type = 'table' AND name = 'moku_folder_count') OR "
    "(type = 'trigger' AND tbl_name = 'moku_matter' AND name IN ('moku_folder_count_insert', "
    "'moku_folder_count_update', 'moku_folder_count_delete'))";
constexpr const char* kPostgresPresent =
    "SELECT (SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = "
    "current_schema() AND table_name = 'moku_folder_count') + (SELECT COUNT(*) FROM pg_trigger t "
    "JOIN pg_class c ON c.oid = t.tgrelid JOIN pg_namespace n ON n.oid = c.relnamespace WHERE "
    "n.nspname = current_schema() AND c.relname = 'moku_matter' AND t.tgname IN "
    "('moku_folder_count_insert', 'moku_folder_count_update', 'moku_folder_count_delete'))";
constexpr const char* kMysqlPresent =
    "SELECT (SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND "
    "table_name = 'moku_folder_count') + (SELECT COUNT(*) FROM information_schema.triggers WHERE "
    "trigger_schema = DATABASE() AND event_object_table = 'moku_matter' AND trigger_name IN "
    "('moku_folder_count_insert', 'moku_folder_count_update', 'moku_folder_count_delete'))";
constexpr std::int64_t kAllPresent = 4;

// SQLite and PostgreSQL key the folder by its path itself.
constexpr const char* kSqliteTable =
    "CREATE TABLE IF NOT EXISTS moku_folder_count (uid INTEGER NOT NULL, sid INTEGER NOT NULL, "
    "parent TEXT NOT NULL, entries INTEGER NOT NULL, PRIMARY KEY (uid, sid, parent)) "
    "WITHOUT ROWID";
constexpr const char* kPostgresTable =
    "CREATE TABLE IF NOT EXISTS moku_folder_count (uid BIGINT NOT NULL, sid BIGINT NOT NULL, "
    "parent TEXT NOT NULL, entries BIGINT NOT NULL, PRIMARY KEY (uid, sid, parent))";
// MariaDB indexes only a prefix of a long text: the folder is keyed by the
// SHA-256 of its path, which tells every path apart.
constexpr const char* kMysqlTable =
    "CREATE TABLE IF NOT EXISTS moku_folder_count (uid BIGINT NOT NULL, sid BIGINT NOT NULL, "
    "parent_key BINARY(32) NOT NULL, entries BIGINT NOT NULL, PRIMARY KEY (uid, sid, "
    "parent_key)) ENGINE=InnoDB";

constexpr const char* kSqliteCount =
    "SELECT entries FROM moku_folder_count WHERE uid = ? AND sid = ? AND parent = ?";
// {key of "?"}.
constexpr const char* kMysqlCount =
    "SELECT entries FROM moku_folder_count WHERE uid = ? AND sid = ? AND parent_key = {}";

// The fresh count; {entry condition}.
constexpr const char* kClear = "DELETE FROM moku_folder_count";
constexpr const char* kBackfill =
    "INSERT INTO moku_folder_count (uid, sid, parent, entries) SELECT uid, sid, parent, COUNT(*) "
    "FROM moku_matter WHERE {} GROUP BY uid, sid, parent";
// {key of "parent"}, {entry condition}.
constexpr const char* kMysqlBackfill =
    "INSERT INTO moku_folder_count (uid, sid, parent_key, entries) SELECT uid, sid, {}, COUNT(*) "
    "FROM moku_matter WHERE {} GROUP BY 1, 2, 3";

// Row-level triggers, one upsert or decrement per row. The update trigger
// acts only when the row enters, leaves or changes folder.
// {entry of NEW}.
constexpr const char* kSqliteOnInsert =
    "CREATE TRIGGER moku_folder_count_insert AFTER INSERT ON moku_matter WHEN {} BEGIN "
    "INSERT INTO moku_folder_count (uid, sid, parent, entries) VALUES (NEW.uid, NEW.sid, "
    "NEW.parent, 1) ON CONFLICT (uid, sid, parent) DO UPDATE SET entries = entries + 1; END";
// {entry of OLD}.
constexpr const char* kSqliteOnDelete =
    "CREATE TRIGGER moku_folder_count_delete AFTER DELETE ON moku_matter WHEN {} BEGIN "
    "UPDATE moku_folder_count SET entries = entries - 1 WHERE uid = OLD.uid AND sid = OLD.sid "
    "AND parent = OLD.parent; END";
// {entry of OLD}, {entry of NEW}.
constexpr const char* kSqliteOnUpdate =
    "CREATE TRIGGER moku_folder_count_update AFTER UPDATE OF uid, sid, parent, deleted_at, "
    "uploaded_at ON moku_matter WHEN OLD.uid IS NOT NEW.uid OR OLD.sid IS NOT NEW.sid OR "
    "OLD.parent IS NOT NEW.parent OR (OLD.deleted_at IS NULL) <> (NEW.deleted_at IS NULL) OR "
    "(OLD.uploaded_at IS NULL) <> (NEW.uploaded_at IS NULL) BEGIN "
    "UPDATE moku_folder_count SET entries = entries - 1 WHERE ({0}) AND uid = OLD.uid AND "
    "sid = OLD.sid AND parent = OLD.parent; "
    "INSERT INTO moku_folder_count (uid, sid, parent, entries) SELECT NEW.uid, NEW.sid, "
    "NEW.parent, 1 WHERE {1} ON CONFLICT (uid, sid, parent) DO UPDATE SET entries = entries + 1; "
    "END";

// {entry of NEW}, {key of NEW.parent}.
constexpr const char* kMysqlOnInsert =
    "CREATE TRIGGER moku_folder_count_insert AFTER INSERT ON moku_matter FOR EACH ROW "
    "IF {} THEN INSERT INTO moku_folder_count (uid, sid, parent_key, entries) VALUES (NEW.uid, "
    "NEW.sid, {}, 1) ON DUPLICATE KEY UPDATE entries = entries + 1; END IF";
// {entry of OLD}, {key of OLD.parent}.
constexpr const char* kMysqlOnDelete =
    "CREATE TRIGGER moku_folder_count_delete AFTER DELETE ON moku_matter FOR EACH ROW "
    "IF {} THEN UPDATE moku_folder_count SET entries = entries - 1 WHERE uid = OLD.uid AND "
    "sid = OLD.sid AND parent_key = {}; END IF";
// {entry of OLD}, {key of OLD.parent}, {entry of NEW}, {key of NEW.parent}.
constexpr const char* kMysqlOnUpdate =
    "CREATE TRIGGER moku_folder_count_update AFTER UPDATE ON moku_matter FOR EACH ROW "
    "IF NOT (OLD.uid <=> NEW.uid AND OLD.sid <=> NEW.sid AND OLD.parent <=> NEW.parent AND "
    "(OLD.deleted_at IS NULL) = (NEW.deleted_at IS NULL) AND (OLD.uploaded_at IS NULL) = "
    "(NEW.uploaded_at IS NULL)) THEN "
    "IF {0} THEN UPDATE moku_folder_count SET entries = entries - 1 WHERE uid = OLD.uid AND "
    "sid = OLD.sid AND parent_key = {1}; END IF; "
    "IF {2} THEN INSERT INTO moku_folder_count (uid, sid, parent_key, entries) VALUES (NEW.uid, "
    "NEW.sid, {3}, 1) ON DUPLICATE KEY UPDATE entries = entries + 1; END IF; END IF";

// PostgreSQL: statement-level triggers over the transition tables. Each
// statement adds up its rows per folder and upserts every folder once, in
// key order, however many rows it wrote; a row-level upsert would pile up
// versions of the same counter row within one transaction.
// {function}, {delta rows: uid, sid, parent, d}.
constexpr const char* kPostgresFunction =
    "CREATE OR REPLACE FUNCTION {}() RETURNS trigger LANGUAGE plpgsql AS $moku$ BEGIN "
    "INSERT INTO moku_folder_count AS c (uid, sid, parent, entries) "
    "SELECT uid, sid, parent, SUM(d) FROM ({}) delta GROUP BY uid, sid, parent "
    "HAVING SUM(d) <> 0 ORDER BY uid, sid, parent "
    "ON CONFLICT (uid, sid, parent) DO UPDATE SET entries = c.entries + EXCLUDED.entries; "
    "RETURN NULL; END $moku$";
// {entry}.
constexpr const char* kPostgresArrived = "SELECT uid, sid, parent, 1 AS d FROM moku_new WHERE {}";
constexpr const char* kPostgresLeft = "SELECT uid, sid, parent, -1 AS d FROM moku_old WHERE {}";
// {trigger}, {event}, {transition tables}, {function}.
constexpr const char* kPostgresTrigger =
    "CREATE TRIGGER {} AFTER {} ON moku_matter REFERENCING {} FOR EACH STATEMENT EXECUTE "
    "FUNCTION {}()";
// {trigger}.
constexpr const char* kDropTrigger = "DROP TRIGGER IF EXISTS {}";
constexpr const char* kPostgresDropTrigger = "DROP TRIGGER IF EXISTS {} ON moku_matter";

// MariaDB's key of a path expression. A server whose binary collation pads
// compares "a" and "a " as equal, so their keys must be too.
std::string MysqlKey(const db::Dialect& dialect, std::string_view path) {
  if (dialect.binary_collation() == db::kMysqlPaddedBinCollation) {
    return fmt::format("UNHEX(SHA2(TRIM(TRAILING ' ' FROM {}), 256))", path);
  }
  return fmt::format("UNHEX(SHA2({}, 256))", path);
}

std::vector<std::string> SqliteSchema() {
  return {
      kSqliteTable,
      fmt::format(kDropTrigger, kOnInsert),
      fmt::format(kDropTrigger, kOnUpdate),
      fmt::format(kDropTrigger, kOnDelete),
      fmt::format(kSqliteOnInsert, EntryOf("NEW.")),
      fmt::format(kSqliteOnUpdate, EntryOf("OLD."), EntryOf("NEW.")),
      fmt::format(kSqliteOnDelete, EntryOf("OLD.")),
  };
}

std::vector<std::string> PostgresSchema() {
  const std::string arrived = fmt::format(kPostgresArrived, EntryOf(""));
  const std::string left = fmt::format(kPostgresLeft, EntryOf(""));
  struct Event {
    const char* trigger;
    const char* event;
    const char* tables;
    const char* function;
    std::string delta;
  };
  const Event events[] = {
      {kOnInsert, "INSERT", "NEW TABLE AS moku_new", "moku_folder_count_inserted", arrived},
      {kOnUpdate, "UPDATE", "OLD TABLE AS moku_old NEW TABLE AS moku_new",
       "moku_folder_count_updated", arrived + " UNION ALL " + left},
      {kOnDelete, "DELETE", "OLD TABLE AS moku_old", "moku_folder_count_deleted", left},
  };
  std::vector<std::string> schema{kPostgresTable};
  for (const Event& e : events) {
    schema.push_back(fmt::format(kPostgresFunction, e.function, e.delta));
    schema.push_back(fmt::format(kPostgresDropTrigger, e.trigger));
    schema.push_back(fmt::format(kPostgresTrigger, e.trigger, e.event, e.tables, e.function));
  }
  return schema;
}

std::vector<std::string> MysqlSchema(const db::Dialect& dialect) {
  const std::string old_key = MysqlKey(dialect, "OLD.parent");
  const std::string new_key = MysqlKey(dialect, "NEW.parent");
  return {
      kMysqlTable,
      fmt::format(kDropTrigger, kOnInsert),
      fmt::format(kDropTrigger, kOnUpdate),
      fmt::format(kDropTrigger, kOnDelete),
      fmt::format(kMysqlOnInsert, EntryOf("NEW."), new_key),
      fmt::format(kMysqlOnUpdate, EntryOf("OLD."), old_key, EntryOf("NEW."), new_key),
      fmt::format(kMysqlOnDelete, EntryOf("OLD."), old_key),
  };
}

const char* PresentQuery(Engine engine) {
  switch (engine) {
    case Engine::kSqlite:
      return kSqlitePresent;
    case Engine::kPostgres:
      return kPostgresPresent;
    default:
      return kMysqlPresent;
  }
}

std::vector<std::string> Schema(const db::Dialect& dialect) {
  switch (dialect.engine()) {
    case Engine::kSqlite:
      return SqliteSchema();
    case Engine::kPostgres:
      return PostgresSchema();
    default:
      return MysqlSchema(dialect);
  }
}

std::string Backfill(const db::Dialect& dialect) {
  if (dialect.engine() == Engine::kMysql) {
    return fmt::format(kMysqlBackfill, MysqlKey(dialect, "parent"), EntryOf(""));
  }
  return fmt::format(kBackfill, EntryOf(""));
}

util::Result<void> ExecAll(db::Session& session, const std::vector<std::string>& statements) {
  for (const std::string& sql : statements) {
    if (auto done = session.Exec(sql); !done) return std::unexpected(done.error());
  }
  return {};
}

}  // namespace

bool KeepsFolderCounts(const db::Dialect& dialect) {
  return dialect.engine() != Engine::kSqlServer;
}

std::string FolderCountQuery(const db::Dialect& dialect) {
  switch (dialect.engine()) {
    case Engine::kSqlServer:
      return {};
    case Engine::kMysql:
      return fmt::format(kMysqlCount, MysqlKey(dialect, "?"));
    default:
      return kSqliteCount;
  }
}

// The triggers go in before the fresh count, in its transaction where the
// engine's DDL is transactional: no change made meanwhile is missed.
// MariaDB commits each DDL statement, so there the count is a transaction
// of its own after them.
util::Result<void> EnsureFolderCounts(const db::Database& db) {
  const db::Dialect& dialect = db.dialect();
  if (!KeepsFolderCounts(dialect)) return {};
  bool present = false;
  auto checked = db.Run([&](db::Session& s) -> util::Result<void> {
    auto count = s.QueryInt(PresentQuery(dialect.engine()));
    if (!count) return std::unexpected(count.error());
    present = *count == kAllPresent;
    return {};
  });
  if (!checked) return checked;
  if (present) return {};
  const std::vector<std::string> schema = Schema(dialect);
  const std::vector<std::string> fill{kClear, Backfill(dialect)};
  if (dialect.engine() == Engine::kMysql) {
    auto made = db.Run([&](db::Session& s) { return ExecAll(s, schema); });
    if (!made) return made;
    return db.Transaction([&](db::Session& s) { return ExecAll(s, fill); });
  }
  return db.Transaction([&](db::Session& s) -> util::Result<void> {
    if (auto made = ExecAll(s, schema); !made) return made;
    return ExecAll(s, fill);
  });
}

}  // namespace moku::model
