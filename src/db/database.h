// One opened database: a pool of connections to one engine, with statement
// execution over plain values, transactions and, in debug mode, a log line
// per statement. Thread-safe: each caller leases its own connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "db/dialect.h"
#include "db/value.h"
#include "util/result.h"
#include "util/time.h"

namespace soci {
class connection_pool;
class session;
}  // namespace soci

namespace moku::db {

class Database;
class SqliteStatements;

// A leased connection. Statements use "?" placeholders; values are always bound.
class Session {
 public:
  // `statements`: the connection's statement cache on SQLite, else null.
  Session(soci::session& sql, SqliteStatements* statements, const Database& db)
      : sql_(sql), statements_(statements), db_(db) {}

  // Runs a statement; answers the number of rows it changed.
  util::Result<std::int64_t> Exec(std::string_view sql, const Values& values = {});
  // Runs a query whose columns are read as `kinds`, handing each row over.
  util::Result<void> Query(std::string_view sql, const Values& values,
                           const std::vector<ColumnKind>& kinds,
                           const std::function<util::Result<void>(Row&)>& on_row);
  // One integer (COUNT(*) and the like); 0 when there is no row.
  util::Result<std::int64_t> QueryInt(std::string_view sql, const Values& values = {});
  // Inserts a row and answers the id the database assigned.
  util::Result<std::int64_t> InsertId(std::string_view table,
                                      const std::vector<std::string>& columns,
                                      const Values& values);

  const Dialect& dialect() const;
  util::Time Now() const;

 private:
  template <typename Work>
  auto Logged(std::string_view sql, Work&& work) -> decltype(work());

  soci::session& sql_;
  SqliteStatements* statements_;
  const Database& db_;
};

class Database {
 public:
  // Opens a pool for the driver's engine (see EngineFromDriver, ConnectString).
  static util::Result<std::shared_ptr<Database>> Open(std::string_view driver, std::string_view dsn,
                                                      bool debug,
                                                      util::Clock clock = util::Time::Now);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const Dialect& dialect() const { return dialect_; }
  bool debug() const { return debug_; }
  util::Time Now() const { return clock_(); }

  // Runs `work` on a leased connection.
  util::Result<void> Run(const std::function<util::Result<void>(Session&)>& work) const;
  // Runs `work` in a transaction: committed when it succeeds, rolled back otherwise.
  util::Result<void> Transaction(const std::function<util::Result<void>(Session&)>& work) const;

  // How many statements and transactions that may have changed rows have
  // finished through this object. A reader that takes it before reading
  // knows that what it read is current for as long as it has not moved.
  std::uint64_t Writes() const { return writes_.load(std::memory_order_acquire); }
  void CountWrite() const { writes_.fetch_add(1, std::memory_order_acq_rel); }

 private:
  class Lease;

  Database(Dialect dialect, bool debug, util::Clock clock, std::size_t pool_size);

  Dialect dialect_;
  bool debug_;
  util::Clock clock_;
  std::size_t pool_size_;
  std::unique_ptr<soci::connection_pool> pool_;
  // One per pooled connection on SQLite; declared after the pool so that the
  // statements are finalised before their connections close.
  std::vector<std::unique_ptr<SqliteStatements>> statements_;
  // SQLite's transactions queue here, one at a time. Left to the file lock,
  // many waiters poll it with growing sleeps, and under a steady stream of
  // writes one of them can lose every try until its busy timeout runs out.
  // Recursive, so that work nested on the same thread waits as it did before.
  mutable std::recursive_mutex sqlite_writer_;
  mutable std::atomic<std::uint64_t> writes_{0};
};

}  // namespace moku::db
