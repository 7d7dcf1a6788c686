#include "db/database.h"

#include <chrono>
#include <deque>

#include <soci/soci.h>

#include "db/sqlite_file.h"
#include "db/sqlite_statements.h"
#include "util/log.h"

namespace moku::db {
namespace {

constexpr std::size_t kPoolSize = 8;

// "a = ? AND b = ?" becomes "a = :p1 AND b = :p2", SOCI's placeholder form.
// Our statements come from code and carry no "?" inside literals.
std::string Placeholders(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  int n = 0;
  for (char c : sql) {
    if (c == '?') {
      out += ":p" + std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

// Holders that stay put while a statement uses them.
struct Bindings {
  std::deque<long long> integers;
  std::deque<std::string> texts;
  std::deque<soci::indicator> indicators;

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
        texts.emplace_back();
        indicators.push_back(soci::i_null);
        st.exchange(soci::use(texts.back(), indicators.back()));
      }
    }
  }
};

util::Error SqlError(const soci::soci_error& e) {
  // The message without SOCI's context, which repeats the bound values; the
  // drivers' line breaks become blanks so that it logs as one line.
  std::string message;
  for (char c : e.get_error_message()) {
    bool blank = c == '\n' || c == '\r' || c == '\t' || c == ' ';
    if (blank && (message.empty() || message.back() == ' ')) continue;
    message += blank ? ' ' : c;
  }
  while (!message.empty() && message.back() == ' ') message.pop_back();
  return util::Error(message);
}

// Counts a write when it goes out of scope: once the statement or the
// transaction is over, whatever its outcome.
class WriteCount {
 public:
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
  soci::indicator indicator = soci::i_null;
  sql << dialect.ExactCollationQuery() + " LIMIT 1", soci::into(name, indicator);
  if (!sql.got_data() || indicator != soci::i_ok) return kMysqlPaddedBinCollation;
  return name;
}

}  // namespace

template <typename Work>
auto Session::Logged(std::string_view sql, Work&& work) -> decltype(work()) {
  if (!db_.debug()) return work();
  auto start = std::chrono::steady_clock::now();
  auto result = work();
  std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  util::Log("[{:.3f}ms] {}{}", elapsed.count(), sql,
            result ? "" : " -- " + result.error().Message());
  return result;
}

util::Result<std::int64_t> Session::Exec(std::string_view sql, const Values& values) {
  WriteCount counted(db_);
  return Logged(sql, [&]() -> util::Result<std::int64_t> {
    if (statements_ != nullptr && statements_->Cacheable(sql)) {
      return statements_->Exec(sql, values);
    }
    try {
      soci::statement st(sql_);
      Bindings bindings;
      st.alloc();
      st.prepare(Placeholders(sql));
      bindings.Use(st, values);
      st.define_and_bind();
      st.execute(true);
      return st.get_affected_rows();
    } catch (const soci::soci_error& e) {
      return std::unexpected(SqlError(e));
    }
  });
}

util::Result<void> Session::Query(std::string_view sql, const Values& values,
                                  const std::vector<ColumnKind>& kinds,
                                  const std::function<util::Result<void>(Row&)>& on_row) {
  return Logged(sql, [&]() -> util::Result<void> {
    if (statements_ != nullptr && statements_->Cacheable(sql)) {
      return statements_->Query(sql, values, kinds, on_row);
    }
    try {
      soci::statement st(sql_);
      Bindings bindings;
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
      Row row(kinds.size());
      for (bool more = st.execute(true); more; more = st.fetch()) {
        for (std::size_t i = 0; i < kinds.size(); ++i) {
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
    } catch (const soci::soci_error& e) {
      return std::unexpected(SqlError(e));
    }
  });
}

util::Result<std::int64_t> Session::QueryInt(std::string_view sql, const Values& values) {
  std::int64_t answer = 0;
  auto done = Query(sql, values, {ColumnKind::kInt}, [&answer](Row& row) -> util::Result<void> {
    if (const auto* i = std::get_if<std::int64_t>(&row[0])) answer = *i;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return answer;
}

util::Result<std::int64_t> Session::InsertId(std::string_view table,
                                             const std::vector<std::string>& columns,
                                             const Values& values) {
  const Dialect& d = dialect();
  std::string returning = d.InsertReturningId(table, columns);
  if (!returning.empty()) {
    WriteCount counted(db_);
    return QueryInt(returning, values);
  }
  auto inserted = Exec(d.Insert(table, columns), values);
  if (!inserted) return std::unexpected(inserted.error());
  return QueryInt(d.LastInsertIdQuery());
}

const Dialect& Session::dialect() const { return db_.dialect(); }

util::Time Session::Now() const { return db_.Now(); }

Database::Database(Dialect dialect, bool debug, util::Clock clock, std::size_t pool_size)
    : dialect_(dialect),
      debug_(debug),
      clock_(std::move(clock)),
      pool_size_(pool_size),
      pool_(std::make_unique<soci::connection_pool>(pool_size)) {}

Database::~Database() = default;

// A connection held from the pool for one piece of work.
class Database::Lease {
 public:
  explicit Lease(const Database& db) : db_(db), position_(db.pool_->lease()) {}
  ~Lease() { db_.pool_->give_back(position_); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  soci::session& sql() const { return db_.pool_->at(position_); }
  Session session() const {
    return Session(sql(), db_.statements_.empty() ? nullptr : db_.statements_[position_].get(),
                   db_);
  }

 private:
  const Database& db_;
  std::size_t position_;
};

util::Result<std::shared_ptr<Database>> Database::Open(std::string_view driver,
                                                       std::string_view dsn, bool debug,
                                                       util::Clock clock) {
  Engine engine = EngineFromDriver(driver);
  auto connect = ConnectString(engine, dsn);
  if (!connect) return std::unexpected(connect.error());
  // Every connection to an in-memory SQLite database is a database of its own.
  std::optional<SqliteFile> file;
  if (engine == Engine::kSqlite) file = SqliteFileOf(dsn);
  bool memory = engine == Engine::kSqlite && !file;
  if (file && file->created_if_missing) CreatePrivateFile(file->path);
  std::shared_ptr<Database> db(
      new Database(Dialect(engine), debug, std::move(clock), memory ? 1 : kPoolSize));
  if (engine == Engine::kSqlite) SqliteStatements::UseWithoutConnectionLocks();
  try {
    for (std::size_t i = 0; i < db->pool_size_; ++i) {
      soci::session& sql = db->pool_->at(i);
      sql.open(db->dialect_.BackendName(), *connect);
      switch (engine) {
        case Engine::kSqlite:
          sql << "PRAGMA journal_mode=WAL";
          sql << "PRAGMA busy_timeout=5000";
          db->statements_.push_back(std::make_unique<SqliteStatements>(sql));
          break;
        case Engine::kPostgres:
          sql << "SET client_min_messages TO warning";
          break;
        case Engine::kMysql:
        case Engine::kSqlServer:
          break;
      }
    }
    if (engine == Engine::kMysql) {
      db->dialect_ = Dialect(engine, ExactCollation(db->pool_->at(0), db->dialect_));
    }
  } catch (const soci::soci_error& e) {
    return std::unexpected(SqlError(e));
  }
  return db;
}

util::Result<void> Database::Run(const std::function<util::Result<void>(Session&)>& work) const {
  Lease lease(*this);
  Session session = lease.session();
  return work(session);
}

util::Result<void> Database::Transaction(
    const std::function<util::Result<void>(Session&)>& work) const {
  std::unique_lock<std::recursive_mutex> writer;  // before the lease: none is held while waiting
  if (dialect_.engine() == Engine::kSqlite) writer = std::unique_lock(sqlite_writer_);
  WriteCount counted(*this);  // after the commit or rollback: readers then see it
  Lease lease(*this);
  soci::session& sql = lease.sql();
  Session session = lease.session();
  try {
    if (std::string begin = dialect_.BeginTransaction(); !begin.empty()) {
      sql << begin;
    } else {
      sql.begin();
    }
  } catch (const soci::soci_error& e) {
    return std::unexpected(SqlError(e));
  }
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
  try {
    if (result) {
      sql.commit();
    } else {
      sql.rollback();
    }
  } catch (const soci::soci_error& e) {
    return std::unexpected(SqlError(e));
  }
  return result;
}

}  // namespace moku::db
