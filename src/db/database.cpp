/*
 * Runs SQL for SQLite, PostgreSQL and MySQL-family servers over a fixed pool of connections. A
 * unit of work leases one slot, has its connection reopened if it is broken or older than the last
 * outage, and gets a session tied to that slot. The session sends a statement through the engine's
 * statement cache where that accepts it and through SOCI otherwise, on PostgreSQL under a deadline
 * that cuts the socket. Failures are classified on the way back: a lost connection marks its slot
 * and advances a shared epoch, so the other connections are replaced at their next lease. The
 * outage state is guarded by one mutex, while a slot's own state belongs to whoever holds the
 * lease.
 */
#include "db/database.h"

#include <chrono>
#include <deque>
#include <optional>

#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include "db/outage.h"
#include "db/postgres_statements.h"
#include "db/sqlite_file.h"
#include "db/sqlite_statements.h"
#include "util/log.h"

namespace moku::db {
namespace {

constexpr std::size_t kPoolSize = 8;
// PostgreSQL cancels a statement at the bound itself; the connection is cut
// only when the server does not even answer that.
constexpr std::chrono::seconds kCutGrace{1};
constexpr const char* kUnavailablePrefix = "database unavailable: ";

util::Error Unavailable(std::string_view why) {
  return util::Error(kUnavailablePrefix + std::string(why), util::ErrorKind::kUnavailable);
}

// "a = ? AND b = ?" becomes "a = :p1 AND b = :p2", SOCI's placeholder form.
// Our statements come from code and carry no "?" inside literals.
std::string Placeholders(std::string_view sql) {
  std::string out;
  // Each "?" grows by two characters while the number has one digit, so 16 spare bytes cover eight
  // markers; more only cost a reallocation.
  out.reserve(sql.size() + 16);
  int n = 0;
  for (char c : sql) {
    if (c == '?') {
      // The numbers just keep the names distinct: values are exchanged without a name and so bind
      // by position, the first value to :p1.
      out += ":p" + std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

// Holders that stay put while a statement uses them.
struct Bindings {
  // SOCI keeps references to these until the statement has run. A deque leaves its elements in
  // place when it grows at the end; a vector could move them and leave the references dangling.
  std::deque<long long> integers;
  std::deque<std::string> texts;
  std::deque<soci::indicator> indicators;

  // Call before define_and_bind, with the values in the order of their markers.
  void Use(soci::statement& st, const Values& values) {
    for (const Value& value : values) {
      if (const auto* i = std::get_if<std::int64_t>(&value)) {
        integers.push_back(*i);
        indicators.push_back(soci::i_ok);
        st.exchange(soci::use(integers.back(), indicators.back()));
      } else if (const auto* s = std::get_if<std::string>(&value)) {
        texts.push_back(*s);
        indicators.push_back(soci::i_ok);
        st.exchange(soci::use(texts.back(), indicators.back()));
      } else {
        // A null still has to fill its marker's position, so it gets an empty text whose indicator
        // tells SOCI to send NULL.
        texts.emplace_back();
        indicators.push_back(soci::i_null);
        st.exchange(soci::use(texts.back(), indicators.back()));
      }
    }
  }
};

// The message without SOCI's context, which repeats the bound values, as
// one line.
std::string MessageOf(const soci::soci_error& e) { return OneLine(e.get_error_message()); }

// Counts a write when it goes out of scope: once the statement or the
// transaction is over, whatever its outcome.
class WriteCount {
 public:
  // Declare it ahead of whatever must be over before the count. An Exec inside a transaction
  // counts once by itself, and the transaction counts again after its end.
  explicit WriteCount(const Database& db) : db_(db) {}
  ~WriteCount() { db_.CountWrite(); }
  WriteCount(const WriteCount&) = delete;
  WriteCount& operator=(const WriteCount&) = delete;

 private:
  const Database& db_;
};

// The collation binary columns get on this MySQL-family server: one that
// does not pad where the server has it.
std::string ExactCollation(soci::session& sql, const Dialect& dialect) {
  std::string name;
  // Starts as null so that an empty answer, like a NULL one, falls back to the padded collation.
  soci::indicator indicator = soci::i_null;
  sql << dialect.ExactCollationQuery() + " LIMIT 1", soci::into(name, indicator);
  if (!sql.got_data() || indicator != soci::i_ok) return kMysqlPaddedBinCollation;
  return name;
}

}  // namespace

// Zero and negative settings both mean the default; there is no value for "no limit".
std::chrono::seconds TimeoutOf(std::int64_t configured_seconds) {
  return configured_seconds > 0 ? std::chrono::seconds(configured_seconds) : kDefaultTimeout;
}

// Runs the work under the slot's deadline and, in debug mode, logs its time. For a query, both the
// time and the deadline include the row handler, since that runs inside the work.
template <typename Work>
auto Session::Logged(std::string_view sql, Work&& work) -> decltype(work()) {
  if (!db_.debug()) return db_.Bounded(slot_, work);
  auto start = std::chrono::steady_clock::now();
  auto result = db_.Bounded(slot_, work);
  std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  util::Log("[{:.3f}ms] {}{}", elapsed.count(), sql,
            result ? "" : " -- " + result.error().Message());
  return result;
}

// Turns SOCI's exceptions into results, so callers of a session see one kind of failure. Other
// exceptions pass through. On PostgreSQL the cacheable statements have already taken another path,
// so what arrives here is counted as a possible schema change, even when it failed.
template <typename Work>
auto Session::ThroughSoci(Work&& work) -> decltype(work()) {
  db_.CountRoundTrips(db_.SociStatementCost());
  std::optional<decltype(work())> result;
  try {
    result.emplace(work());
  } catch (const soci::soci_error& e) {
    result.emplace(std::unexpected(db_.Failed(slot_, e)));
  }
  // Anything but a data statement may have changed the schema under the
  // statements kept on every connection, once it is over.
  if (postgres_ != nullptr) db_.CountSchemaChange();
  return std::move(*result);
}

// Gives the number of affected rows. The write is counted after the statement has ended, because
// the counter is declared outside the logged work.
util::Result<std::int64_t> Session::Exec(std::string_view sql, const Values& values) {
  WriteCount counted(db_);
  return Logged(sql, [&]() -> util::Result<std::int64_t> {
    if (sqlite_ != nullptr && sqlite_->Cacheable(sql)) {
      db_.CountRoundTrips(1);
      return sqlite_->Exec(sql, values);
    }
    if (postgres_ != nullptr && PostgresStatements::Cacheable(sql)) {
      auto ran = postgres_->Run(sql, values);
      if (!ran) return std::unexpected(db_.Failed(slot_, ran.error()));
      return ran->Changed(!values.empty());
    }
    return ThroughSoci([&]() -> util::Result<std::int64_t> {
      soci::statement st(sql_);
      Bindings bindings;
      st.alloc();
      st.prepare(Placeholders(sql));
      // The values must be exchanged before define_and_bind, which attaches them to the prepared
      // statement.
      bindings.Use(st, values);
      st.define_and_bind();
      st.execute(true);
      return st.get_affected_rows();
    });
  });
}

// Hands the rows to on_row one at a time and stops at its first error, which becomes the query's
// result. kinds must match the selected columns in number and order.
util::Result<void> Session::Query(std::string_view sql, const Values& values,
                                  const std::vector<ColumnKind>& kinds,
                                  const std::function<util::Result<void>(Row&)>& on_row) {
  return Logged(sql, [&]() -> util::Result<void> {
    if (sqlite_ != nullptr && sqlite_->Cacheable(sql)) {
      db_.CountRoundTrips(1);
      return sqlite_->Query(sql, values, kinds, on_row);
    }
    if (postgres_ != nullptr && PostgresStatements::Cacheable(sql)) {
      auto ran = postgres_->Run(sql, values);
      if (!ran) return std::unexpected(db_.Failed(slot_, ran.error()));
      return ran->Rows(kinds, on_row);
    }
    return ThroughSoci([&]() -> util::Result<void> {
      soci::statement st(sql_);
      Bindings bindings;
      // Sized once and never grown: SOCI writes each fetched row through references into these
      // three vectors.
      std::vector<long long> integers(kinds.size());
      std::vector<std::string> texts(kinds.size());
      std::vector<soci::indicator> indicators(kinds.size());
      st.alloc();
      st.prepare(Placeholders(sql));
      for (std::size_t i = 0; i < kinds.size(); ++i) {
        if (ReadsAsInteger(kinds[i])) {
          st.exchange(soci::into(integers[i], indicators[i]));
        } else {
          st.exchange(soci::into(texts[i], indicators[i]));
        }
      }
      bindings.Use(st, values);
      st.define_and_bind();
      // One row object serves the whole result. Each cell is assigned again before each call, so
      // the handler may move values out but must not keep a reference to the row.
      Row row(kinds.size());
      // execute(true) already fetches the first row and returns false when there is none, in which
      // case on_row is not called.
      for (bool more = st.execute(true); more; more = st.fetch()) {
        for (std::size_t i = 0; i < kinds.size(); ++i) {
          // The indicator is tested first, since the holder of a NULL column has no meaningful
          // value.
          if (indicators[i] == soci::i_null) {
            row[i] = Null{};
          } else if (ReadsAsInteger(kinds[i])) {
            row[i] = static_cast<std::int64_t>(integers[i]);
          } else {
            row[i] = texts[i];
          }
        }
        if (auto handled = on_row(row); !handled) return handled;
      }
      return {};
    });
  });
}

// No row and a NULL both give 0, so a caller cannot tell them from a real 0. With several rows the
// last non-null one wins: 3, 7, NULL gives 7.
util::Result<std::int64_t> Session::QueryInt(std::string_view sql, const Values& values) {
  std::int64_t answer = 0;
  auto done = Query(sql, values, {ColumnKind::kInt}, [&answer](Row& row) -> util::Result<void> {
    if (const auto* i = std::get_if<std::int64_t>(&row[0])) answer = *i;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return answer;
}

// Inserts and returns the new id by the cheapest way the engine has: in the insert itself, from
// the client's record, or by a second query. That query relies on the session staying on one
// connection, as the last id is kept per connection.
util::Result<std::int64_t> Session::InsertId(std::string_view table,
                                             const std::vector<std::string>& columns,
                                             const Values& values) {
  const Dialect& d = dialect();
  std::string returning = d.InsertReturningId(table, columns);
  if (!returning.empty()) {
    // Query does not count writes, so the insert that returns its id is counted here; the other
    // path is counted by Exec.
    WriteCount counted(db_);
    return QueryInt(returning, values);
  }
  auto inserted = Exec(d.Insert(table, columns), values);
  if (!inserted) return std::unexpected(inserted.error());
  if (std::int64_t id = ClientsLastInsertId(); id > 0) return id;
  return QueryInt(d.LastInsertIdQuery());
}

// SQLite and MySQL's client both keep the id of the connection's last
// insert: reading it costs no statement. 0 where there is no such record.
std::int64_t Session::ClientsLastInsertId() const {
  if (sqlite_ != nullptr) return sqlite_->LastInsertId();
  if (dialect().engine() != Engine::kMysql) return 0;
  // The engine test above is what makes this downcast valid.
  auto* backend = static_cast<soci::mysql_session_backend*>(sql_.get_backend());
  return static_cast<std::int64_t>(mysql_insert_id(backend->conn_));
}

const Dialect& Session::dialect() const { return db_.dialect(); }

util::Time Session::Now() const { return db_.Now(); }

// Creates the pool with its sessions still closed; Open connects them. Deadlines exist for
// PostgreSQL only, and their absence makes Bounded a plain call on the other engines.
Database::Database(Dialect dialect, bool debug, util::Clock clock, std::size_t pool_size,
                   std::string connect, std::chrono::seconds timeout)
    : dialect_(dialect),
      debug_(debug),
      clock_(std::move(clock)),
      pool_size_(pool_size),
      connect_(std::move(connect)),
      timeout_(timeout),
      pool_(std::make_unique<soci::connection_pool>(pool_size)),
      slots_(pool_size) {
  if (dialect_.engine() == Engine::kPostgres) deadlines_ = std::make_unique<Deadlines>(pool_size);
}

Database::~Database() = default;

bool Database::Networked() const {
  return dialect_.engine() == Engine::kPostgres || dialect_.engine() == Engine::kMysql;
}

std::uint64_t Database::SociStatementCost() const {
  return dialect_.engine() == Engine::kPostgres ? 3 : 1;
}

void Database::Prepare(soci::session& sql) const {
  if (dialect_.engine() != Engine::kPostgres) return;
  CountRoundTrips(1);
  sql << "SET client_min_messages TO warning";
  // A DSN that sets its own bound (options='-c statement_timeout=…') keeps it.
  if (connect_.find("statement_timeout") == std::string::npos) {
    CountRoundTrips(1);
    // PostgreSQL reads a bare number as milliseconds: a timeout of 30 s becomes 30000.
    sql << fmt::format("SET statement_timeout = {}", std::chrono::milliseconds(timeout_).count());
  }
}

// Runs work with a deadline on the slot's socket. With a timeout of 30 s, PostgreSQL cancels a
// statement at 30 s and the socket is cut at 31 s, so a server that still answers reports its own
// error and keeps the connection.
template <typename Work>
auto Database::Bounded(std::size_t slot, Work&& work) const -> decltype(work()) {
  if (!deadlines_) return work();
  int socket = PostgresSocket(pool_->at(slot));
  // Without an open socket there is nothing to cut.
  if (socket < 0) return work();
  deadlines_->Arm(slot, socket, Deadlines::Clock::now() + timeout_ + kCutGrace);
  std::optional<decltype(work())> result;
  try {
    result.emplace(work());
  } catch (...) {
    // A deadline left armed could later cut the connection under work it was not set for.
    deadlines_->Disarm(slot);
    throw;
  }
  if (deadlines_->Disarm(slot)) {
    // Cut: whatever the server did, this connection is done.
    std::string why = fmt::format("no answer within {} s", timeout_.count());
    Lost(slot, why);
    // Work that had succeeded before the cut keeps its result, though the connection is still
    // replaced. A failure is reported as the timeout instead of the driver's message about a
    // closed socket.
    if (!*result) return std::unexpected(Unavailable(why));
  }
  return std::move(*result);
}

// The session's first statements, under the deadline.
util::Result<void> Database::Prepared(std::size_t slot) const {
  return Bounded(slot, [&]() -> util::Result<void> {
    try {
      Prepare(pool_->at(slot));
    } catch (const soci::soci_error& e) {
      // Not passed to Failed, because the callers decide what it means: Open gives up, Refresh
      // records an outage.
      return std::unexpected(util::Error(MessageOf(e)));
    }
    return {};
  });
}

util::Error Database::Failed(std::size_t slot, const soci::soci_error& error) const {
  return Failed(slot,
                DriverFailure{.message = MessageOf(error),
                              .failure = Classify(dialect_.engine(), error, pool_->at(slot))});
}

// Maps a driver failure to the caller's error. A failed statement and a timeout leave the
// connection in use, the timeout being reported as unavailable; only a loss marks the slot for
// replacement.
util::Error Database::Failed(std::size_t slot, const DriverFailure& failure) const {
  switch (failure.failure) {
    case Failure::kStatement:
      return util::Error(failure.message);
    case Failure::kTimeout:
      return Unavailable(failure.message);
    case Failure::kLost:
      Lost(slot, failure.message);
      return Unavailable(failure.message);
  }
  return util::Error(failure.message);
}

void Database::Lost(std::size_t slot, const std::string& why) const {
  // Needs no lock, as the caller holds this slot.
  slots_[slot].broken = true;
  std::lock_guard lock(outage_mutex_);
  // A connection made before the last outage tells nothing new.
  if (slots_[slot].epoch == epoch_.load(std::memory_order_relaxed)) NoteLost(why);
}

// The caller must hold outage_mutex_. Repeated calls during one outage change nothing, so the
// epoch advances and the loss is logged once per outage.
void Database::NoteLost(const std::string& why) const {
  if (lost_) return;
  lost_ = true;
  lost_reason_ = why;
  // Every connection made before now is suspect: each is replaced when next leased.
  epoch_.fetch_add(1, std::memory_order_release);
  util::Log("database lost: {}", why);
}

util::Result<void> Database::Reconnect(std::size_t slot) const {
  soci::session& sql = pool_->at(slot);
  // What the old server session had prepared went with it.
  if (!postgres_statements_.empty()) postgres_statements_[slot]->Forget();
  try {
    // The same session object is reopened, so references to it, such as those held by sessions,
    // remain valid.
    sql.close();
    sql.open(dialect_.BackendName(), connect_);
  } catch (const soci::soci_error& e) {
    return std::unexpected(util::Error(MessageOf(e)));
  }
  return Prepared(slot);
}

// Makes a leased connection usable or fails with the outage's reason. During an outage one caller
// at a time probes the server; the first reconnect that succeeds ends the outage, and the
// remaining slots reconnect as they are leased.
util::Result<void> Database::Refresh(std::size_t slot) const {
  Slot& state = slots_[slot];
  // The usual path takes no mutex: the slot belongs to this caller, and the epoch is atomic. An
  // outage advances the epoch, so older connections cannot pass here.
  if (!state.broken && state.epoch == epoch_.load(std::memory_order_acquire)) return {};
  bool probe = false;
  {
    std::lock_guard lock(outage_mutex_);
    if (lost_) {
      // Everyone else answers at once instead of waiting for a silent server.
      if (probing_) return std::unexpected(Unavailable(lost_reason_));
      // The local flag remembers who set probing_, so that only the prober clears it. Outside an
      // outage several slots may reconnect at once.
      probing_ = probe = true;
    }
  }
  // The mutex is not held here: connecting can take long, and a deadline cut during the first
  // statements ends in Lost, which locks it.
  auto connected = Reconnect(slot);
  std::lock_guard lock(outage_mutex_);
  if (probe) probing_ = false;
  if (!connected) {
    state.broken = true;
    NoteLost(connected.error().Message());
    // NoteLost keeps the first reason of an outage; this replaces it with the latest one, which
    // callers turned away during a probe then see.
    lost_reason_ = connected.error().Message();
    return std::unexpected(Unavailable(lost_reason_));
  }
  state.broken = false;
  state.epoch = epoch_.load(std::memory_order_relaxed);
  if (lost_) {
    lost_ = false;
    util::Log("database back");
  }
  return {};
}

// A connection held from the pool for one piece of work.
class Database::Lease {
 public:
  explicit Lease(const Database& db) : db_(db) {}
  ~Lease() {
    // Empty when no connection came free in time, so nothing is given back.
    if (position_) db_.pool_->give_back(*position_);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Waits for a connection (on a networked engine at most the bound) and
  // makes sure it has its server.
  util::Result<void> Take() {
    if (!db_.Networked()) {
      position_ = db_.pool_->lease();
      return {};
    }
    std::size_t position = 0;
    int wait_ms = static_cast<int>(std::chrono::milliseconds(db_.timeout_).count());
    if (!db_.pool_->try_lease(position, wait_ms)) {
      return std::unexpected(
          Unavailable(fmt::format("no connection free within {} s", db_.timeout_.count())));
    }
    // Set before the refresh, so that the destructor returns the slot even when the refresh fails.
    position_ = position;
    return db_.Refresh(position);
  }

  std::size_t position() const { return *position_; }
  soci::session& sql() const { return db_.pool_->at(*position_); }
  // The session borrows the slot's connection and statement cache and must not outlive the lease.
  // An engine without a cache has an empty list, which becomes the null pointer that the session
  // tests for.
  Session session() const {
    auto kept = [this](const auto& caches) {
      return caches.empty() ? nullptr : caches[*position_].get();
    };
    return Session(sql(), kept(db_.sqlite_statements_), kept(db_.postgres_statements_), db_,
                   *position_);
  }

 private:
  const Database& db_;
  std::optional<std::size_t> position_;
};

// Opens every connection up front, and one failure fails the whole call. No other thread can see
// the database yet, so its fields are set without locks.
util::Result<std::shared_ptr<Database>> Database::Open(std::string_view driver,
                                                       std::string_view dsn, bool debug,
                                                       util::Clock clock,
                                                       std::chrono::seconds timeout) {
  Engine engine = EngineFromDriver(driver);
  auto connect = ConnectString(engine, dsn, timeout);
  if (!connect) return std::unexpected(connect.error());
  // Every connection to an in-memory SQLite database is a database of its own.
  std::optional<SqliteFile> file;
  if (engine == Engine::kSqlite) file = SqliteFileOf(dsn);
  bool memory = engine == Engine::kSqlite && !file;
  if (file && file->created_if_missing) CreatePrivateFile(file->path);
  // A single connection keeps all work on the same in-memory database; a second one would see none
  // of its tables.
  std::shared_ptr<Database> db(new Database(Dialect(engine), debug, std::move(clock),
                                            memory ? 1 : kPoolSize, *connect, timeout));
  if (engine == Engine::kSqlite) SqliteStatements::UseWithoutConnectionLocks();
  try {
    for (std::size_t i = 0; i < db->pool_size_; ++i) {
      soci::session& sql = db->pool_->at(i);
      sql.open(db->dialect_.BackendName(), *connect);
      if (engine == Engine::kSqlite) {
        // With a write-ahead log, readers can go on while another connection writes.
        sql << "PRAGMA journal_mode=WAL";
        // A locked database is retried for up to 5000 ms before SQLite reports it busy.
        sql << "PRAGMA busy_timeout=5000";
        // The caches are appended in pool order, because a lease finds its cache by slot number.
        db->sqlite_statements_.push_back(std::make_unique<SqliteStatements>(sql));
      }
      if (engine == Engine::kPostgres) {
        db->postgres_statements_.push_back(
            std::make_unique<PostgresStatements>(sql, db->schema_changes_, db->round_trips_));
      }
    }
    if (engine == Engine::kMysql) {
      db->CountRoundTrips(1);
      // The collation can be asked for only once a connection is open, so the dialect is built
      // again with the answer.
      db->dialect_ = Dialect(engine, ExactCollation(db->pool_->at(0), db->dialect_));
    }
  } catch (const soci::soci_error& e) {
    return std::unexpected(util::Error(MessageOf(e)));
  }
  for (std::size_t i = 0; i < db->pool_size_; ++i) {
    if (auto prepared = db->Prepared(i); !prepared) return std::unexpected(prepared.error());
  }
  return db;
}

// The work should use the session it is given. A nested Run leases a second connection, and an
// in-memory database has only one to lease.
util::Result<void> Database::Run(const std::function<util::Result<void>(Session&)>& work) const {
  Lease lease(*this);
  if (auto taken = lease.Take(); !taken) return taken;
  Session session = lease.session();
  return work(session);
}

// Commits when work returns success and rolls back when it returns an error or throws. On return
// the locals unwind in reverse: the connection goes back to the pool, the write is counted, and
// the SQLite writer lock is released last.
util::Result<void> Database::Transaction(
    const std::function<util::Result<void>(Session&)>& work) const {
  std::unique_lock<std::recursive_mutex> writer;  // before the lease: none is held while waiting
  if (dialect_.engine() == Engine::kSqlite) writer = std::unique_lock(sqlite_writer_);
  WriteCount counted(*this);  // after the commit or rollback: readers then see it
  Lease lease(*this);
  if (auto taken = lease.Take(); !taken) return taken;
  soci::session& sql = lease.sql();
  Session session = lease.session();
  std::size_t slot = lease.position();
  // Each control statement under the deadline, its failure classified.
  auto control = [&](auto&& statement) -> util::Result<void> {
    return Bounded(slot, [&]() -> util::Result<void> {
      CountRoundTrips(1);
      try {
        statement();
      } catch (const soci::soci_error& e) {
        return std::unexpected(Failed(slot, e));
      }
      return {};
    });
  };
  auto begun = control([&] {
    if (std::string begin = dialect_.BeginTransaction(); !begin.empty()) {
      sql << begin;
    } else {
      sql.begin();
    }
  });
  if (!begun) return begun;
  // Read after the transaction has begun and compared after its end, to notice schema changes made
  // in between.
  std::uint64_t schema = schema_changes_.load(std::memory_order_acquire);
  util::Result<void> result;
  try {
    result = work(session);
  } catch (...) {
    try {
      sql.rollback();
    } catch (const soci::soci_error&) {
    }
    throw;
  }
  // A commit that fails may or may not have happened: never reported done.
  auto ended = control([&] {
    if (result) {
      sql.commit();
    } else {
      sql.rollback();
    }
  });
  // A schema changed in the transaction is seen by others from its commit:
  // statements they prepared since the change started are renewed too.
  if (schema != schema_changes_.load(std::memory_order_acquire)) CountSchemaChange();
  // A failure to commit or roll back takes precedence over the work's own result.
  if (!ended) return ended;
  return result;
}

}  // namespace moku::db
