// One opened database: a pool of connections to one engine, with statement
// execution over plain values, transactions and, in debug mode, a log line
// per statement. On PostgreSQL and MySQL every wait is bounded (connecting,
// each statement, a free connection) and a connection that lost its server
// is replaced when next leased; such failures are kUnavailable errors.
// On SQLite and PostgreSQL each pooled connection keeps the statements it
// has prepared (SqliteStatements, PostgresStatements).
// Thread-safe: each caller leases its own connection.
#pragma once

#include <atomic>
#include <chrono>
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
class soci_error;
}  // namespace soci

namespace moku::db {

class Database;
class Deadlines;
class PostgresStatements;
class SqliteStatements;
struct DriverFailure;

// The setting that bounds every wait on a networked database, in seconds.
inline constexpr const char* kTimeoutKey = "database.timeout";
inline constexpr std::chrono::seconds kDefaultTimeout{5};
// The configured bound: unset, zero or negative means the default.
std::chrono::seconds TimeoutOf(std::int64_t configured_seconds);

// A leased connection. Statements use "?" placeholders; values are always bound.
class Session {
 public:
  // `sqlite`, `postgres`: the connection's statement cache on that engine,
  // else null; `slot`: the connection's place in the pool.
  Session(soci::session& sql, SqliteStatements* sqlite, PostgresStatements* postgres,
          const Database& db, std::size_t slot)
      : sql_(sql), sqlite_(sqlite), postgres_(postgres), db_(db), slot_(slot) {}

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
  std::int64_t ClientsLastInsertId() const;
  // Runs a statement through SOCI, its failure classified.
  template <typename Work>
  auto ThroughSoci(Work&& work) -> decltype(work());

  soci::session& sql_;
  SqliteStatements* sqlite_;
  PostgresStatements* postgres_;
  const Database& db_;
  std::size_t slot_;
};

class Database {
 public:
  // Opens a pool for the driver's engine (see EngineFromDriver, ConnectString).
  static util::Result<std::shared_ptr<Database>> Open(
      std::string_view driver, std::string_view dsn, bool debug,
      util::Clock clock = util::Time::Now, std::chrono::seconds timeout = kDefaultTimeout);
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

  // How many exchanges with the server this object's connections have had:
  // each prepare, execution, deallocation and control statement (BEGIN,
  // COMMIT, a session setting) is one. SQLite has no server; there each
  // statement run counts one.
  std::uint64_t RoundTrips() const { return round_trips_.load(std::memory_order_relaxed); }

 private:
  class Lease;

  friend class Session;
  // What the pool knows of one connection; touched only by its leaseholder.
  struct Slot {
    std::uint64_t epoch = 0;  // the outage count when it connected
    bool broken = false;
  };

  Database(Dialect dialect, bool debug, util::Clock clock, std::size_t pool_size,
           std::string connect, std::chrono::seconds timeout);

  bool Networked() const;
  void CountRoundTrips(std::uint64_t n) const {
    round_trips_.fetch_add(n, std::memory_order_relaxed);
  }
  void CountSchemaChange() const { schema_changes_.fetch_add(1, std::memory_order_acq_rel); }
  // What one statement run through SOCI costs: on PostgreSQL it prepares,
  // executes and deallocates.
  std::uint64_t SociStatementCost() const;
  // The statements every new connection runs first.
  void Prepare(soci::session& sql) const;
  util::Result<void> Prepared(std::size_t slot) const;
  // Runs `work` on the slot's connection under the statement deadline.
  template <typename Work>
  auto Bounded(std::size_t slot, Work&& work) const -> decltype(work());
  // Replaces the slot's connection when it is broken or older than the
  // last outage; while the database is lost, one caller at a time tries.
  util::Result<void> Refresh(std::size_t slot) const;
  util::Result<void> Reconnect(std::size_t slot) const;
  // Turns a driver error into the error callers see, noting a lost server.
  util::Error Failed(std::size_t slot, const soci::soci_error& error) const;
  util::Error Failed(std::size_t slot, const DriverFailure& failure) const;
  void Lost(std::size_t slot, const std::string& why) const;
  // The one "lost" log line of an outage; the caller holds outage_mutex_.
  void NoteLost(const std::string& why) const;

  Dialect dialect_;
  bool debug_;
  util::Clock clock_;
  std::size_t pool_size_;
  std::string connect_;
  std::chrono::seconds timeout_;
  std::unique_ptr<soci::connection_pool> pool_;
  mutable std::vector<Slot> slots_;
  // PostgreSQL's statement deadlines (MySQL's client has its own).
  std::unique_ptr<Deadlines> deadlines_;
  // Outages: one log line when the server is lost, one when it is back.
  mutable std::atomic<std::uint64_t> epoch_{0};
  mutable std::mutex outage_mutex_;
  mutable bool lost_ = false;
  mutable bool probing_ = false;
  mutable std::string lost_reason_;
  // One per pooled connection on SQLite and on PostgreSQL; declared after
  // the pool so that the statements are finalised before their connections
  // close.
  std::vector<std::unique_ptr<SqliteStatements>> sqlite_statements_;
  std::vector<std::unique_ptr<PostgresStatements>> postgres_statements_;
  // SQLite's transactions queue here, one at a time. Left to the file lock,
  // many waiters poll it with growing sleeps, and under a steady stream of
  // writes one of them can lose every try until its busy timeout runs out.
  // Recursive, so that work nested on the same thread waits as it did before.
  mutable std::recursive_mutex sqlite_writer_;
  mutable std::atomic<std::uint64_t> writes_{0};
  mutable std::atomic<std::uint64_t> round_trips_{0};
  // Statements run that may have changed the schema (anything but data
  // statements); PostgreSQL's kept statements are renewed when it moves.
  mutable std::atomic<std::uint64_t> schema_changes_{0};
};

}  // namespace moku::db
