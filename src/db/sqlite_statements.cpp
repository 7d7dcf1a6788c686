/*
 * Runs SQL on one connection through compiled statements kept in a map keyed by their text. Exec,
 * Query and Cacheable get the statement from Prepared; Exec and Query then wrap it in a Run, which
 * binds the values and resets the statement on every way out. Exec steps to the end and answers
 * the change count, while Query reads each row into one reused Row and hands it to the callback.
 * The map owns the statements, which must be finalized before the connection closes.
 */
#include "db/sqlite_statements.h"

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

namespace moku::db {
namespace {

using sqlite_api::sqlite3_stmt;

// Past this many distinct texts the cache starts over: statements built from
// varying conditions must not grow it without bound.
constexpr std::size_t kMaxStatements = 256;

// SQLite keeps this message per connection and later calls may replace it, so it is fetched right
// after the call that failed.
util::Error ConnectionError(sqlite_api::sqlite3* connection) {
  return util::Error(sqlite_api::sqlite3_errmsg(connection));
}

}  // namespace

// One compiled statement; `single` is false when the text went on past its
// first statement.
struct SqliteStatements::Statement {
  sqlite3_stmt* handle = nullptr;
  bool single = true;
};

void SqliteStatements::UseWithoutConnectionLocks() {
  // Fails harmlessly once SQLite has started: connections then keep locking.
  sqlite_api::sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
}

SqliteStatements::SqliteStatements(soci::session& connection)
    : connection_(static_cast<soci::sqlite3_session_backend*>(connection.get_backend())->conn_) {}

SqliteStatements::~SqliteStatements() {
  // SQLite's plain close refuses while statements are unfinalized, so this has to run before the
  // session closes.
  for (auto& [sql, statement] : statements_) {
    sqlite_api::sqlite3_finalize(statement->handle);
    delete statement;
  }
}

// A miss with 256 entries held empties the whole map first, so the new statement becomes its only
// entry. The pointer stays the map's: callers neither free it nor keep it past their own call.
SqliteStatements::Statement* SqliteStatements::Prepared(std::string_view sql) {
  if (auto found = statements_.find(sql); found != statements_.end()) {
    return found->second;
  }
  if (statements_.size() >= kMaxStatements) {
    for (auto& [text, statement] : statements_) {
      sqlite_api::sqlite3_finalize(statement->handle);
      delete statement;
    }
    statements_.clear();
  }
  auto* statement = new Statement;
  const char* tail = nullptr;
  int rc = sqlite_api::sqlite3_prepare_v3(connection_, sql.data(), static_cast<int>(sql.size()),
                                          SQLITE_PREPARE_PERSISTENT, &statement->handle, &tail);
  // SQLite leaves the handle null on failure, so only the wrapper is freed. Nothing is stored, and
  // the next use of the text compiles it again.
  if (rc != SQLITE_OK) {
    delete statement;
    return nullptr;
  }
  // The tail starts after the first statement. After "SELECT 1; " only a blank remains and
  // `single` stays true; after "SELECT 1; SELECT 2" the S of the second SELECT clears it, as a
  // trailing comment would.
  for (; tail != nullptr && tail < sql.data() + sql.size(); ++tail) {
    if (*tail != ' ' && *tail != '\n' && *tail != '\t' && *tail != '\r' && *tail != ';') {
      statement->single = false;
      break;
    }
  }
  statements_.emplace(std::string(sql), statement);
  return statement;
}

// The compile done here is kept, so an Exec or Query that follows with the same text finds it in
// the map.
bool SqliteStatements::Cacheable(std::string_view sql) {
  Statement* statement = Prepared(sql);
  // A text that does not compile is cacheable: running it reports the error.
  return statement == nullptr || statement->single;
}

namespace {

// Binds the values and, when it goes out of scope, resets the statement so
// that it holds no read snapshot and no bound text between uses.
class Run {
 public:
  Run(sqlite3_stmt* handle) : handle_(handle) {}
  ~Run() {
    sqlite_api::sqlite3_reset(handle_);
    sqlite_api::sqlite3_clear_bindings(handle_);
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  bool Bind(const Values& values) {
    int index = 0;
    for (const Value& value : values) {
      // SQLite numbers parameters from 1; a value beyond the last placeholder fails with a range
      // error.
      ++index;
      int rc = SQLITE_OK;
      if (const auto* i = std::get_if<std::int64_t>(&value)) {
        rc = sqlite_api::sqlite3_bind_int64(handle_, index, *i);
      } else if (const auto* s = std::get_if<std::string>(&value)) {
        // SQLITE_STATIC makes SQLite use the caller's bytes without copying them, so `values` must
        // outlive the Run, whose destructor drops the bindings.
        rc = sqlite_api::sqlite3_bind_text(handle_, index, s->data(), static_cast<int>(s->size()),
                                           SQLITE_STATIC);
      } else {
        rc = sqlite_api::sqlite3_bind_null(handle_, index);
      }
      if (rc != SQLITE_OK) return false;
    }
    return true;
  }

  void Read(const std::vector<ColumnKind>& kinds, Row& row) const {
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      int column = static_cast<int>(i);
      // The type is asked first because it is undefined once sqlite3_column_text has converted the
      // value.
      if (sqlite_api::sqlite3_column_type(handle_, column) == SQLITE_NULL) {
        row[i] = Null{};
      } else if (ReadsAsInteger(kinds[i])) {
        row[i] = static_cast<std::int64_t>(sqlite_api::sqlite3_column_int64(handle_, column));
      } else {
        const auto* bytes =
            reinterpret_cast<const char*>(sqlite_api::sqlite3_column_text(handle_, column));
        std::string_view text =
            bytes == nullptr
                ? std::string_view()
                : std::string_view(bytes, static_cast<std::size_t>(
                                              sqlite_api::sqlite3_column_bytes(handle_, column)));
        if (auto* held = std::get_if<std::string>(&row[i])) {
          held->assign(text);  // keeps its buffer
        } else {
          row[i] = std::string(text);
        }
      }
    }
  }

 private:
  sqlite3_stmt* handle_;
};

}  // namespace

util::Result<std::int64_t> SqliteStatements::Exec(std::string_view sql, const Values& values) {
  Statement* statement = Prepared(sql);
  if (statement == nullptr) return std::unexpected(ConnectionError(connection_));
  Run run(statement->handle);
  if (!run.Bind(values)) return std::unexpected(ConnectionError(connection_));
  int rc = SQLITE_ROW;
  while (rc == SQLITE_ROW) rc = sqlite_api::sqlite3_step(statement->handle);
  if (rc != SQLITE_DONE) return std::unexpected(ConnectionError(connection_));
  return sqlite_api::sqlite3_changes64(connection_);
}

util::Result<void> SqliteStatements::Query(std::string_view sql, const Values& values,
                                           const std::vector<ColumnKind>& kinds,
                                           const std::function<util::Result<void>(Row&)>& on_row) {
  Statement* statement = Prepared(sql);
  if (statement == nullptr) return std::unexpected(ConnectionError(connection_));
  Run run(statement->handle);
  if (!run.Bind(values)) return std::unexpected(ConnectionError(connection_));
  // Surplus columns are ignored, but reading past the last one is undefined in SQLite.
  if (sqlite_api::sqlite3_column_count(statement->handle) < static_cast<int>(kinds.size())) {
    return std::unexpected(util::Error("query answers fewer columns than it is read with"));
  }
  Row row(kinds.size());
  for (;;) {
    int rc = sqlite_api::sqlite3_step(statement->handle);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return std::unexpected(ConnectionError(connection_));
    run.Read(kinds, row);
    // A failure from the callback ends the query early, and the Run resets the half-read
    // statement.
    if (auto handled = on_row(row); !handled) return handled;
  }
}

std::int64_t SqliteStatements::LastInsertId() const {
  return sqlite_api::sqlite3_last_insert_rowid(connection_);
}

}  // namespace moku::db
