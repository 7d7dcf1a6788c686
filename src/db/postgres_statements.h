// Prepared statements of one PostgreSQL connection, kept in its server
// session: a text is prepared on first use under a name of its own and each
// later run is one exchange (bind, execute, answer) instead of SOCI's three
// (prepare, execute, deallocate), with no parse and no fresh plan. Values
// travel as text and results are read as text, converted as SOCI converts
// them, so that callers see the same values and the same errors either way.
// Not thread-safe: used only by whoever holds the connection's lease.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/outage.h"
#include "db/value.h"
#include "util/result.h"
#include "util/text_hash.h"

namespace soci {
class session;
}
struct pg_result;

namespace moku::db {

// The answer of one run: its rows or the count of rows it changed.
class PostgresResult {
 public:
  explicit PostgresResult(pg_result* result);
  ~PostgresResult();
  PostgresResult(PostgresResult&& other) noexcept;
  PostgresResult& operator=(PostgresResult&&) = delete;
  PostgresResult(const PostgresResult&) = delete;
  PostgresResult& operator=(const PostgresResult&) = delete;

  // Rows changed (for a query, rows answered); with no count, SOCI's answer:
  // -1 for a statement without values, else 0.
  std::int64_t Changed(bool had_values) const;
  // Hands each row over, its columns read as `kinds`.
  util::Result<void> Rows(const std::vector<ColumnKind>& kinds,
                          const std::function<util::Result<void>(Row&)>& on_row) const;

 private:
  friend class PostgresStatements;
  pg_result* result_;
};

class PostgresStatements {
 public:
  // At most this many statements are kept per connection; past it the one
  // used longest ago is deallocated. Statements built with varying lists
  // of values must not grow the server's memory without bound.
  static constexpr std::size_t kCapacity = 256;

  // `connection` must be a PostgreSQL session that outlives this object;
  // each exchange with the server adds one to `round_trips`. When
  // `schema_changes` has moved since the last run, every kept statement is
  // deallocated first: the server refuses to run a prepared query whose
  // columns a change of its tables changed, and inside a transaction that
  // refusal could not be retried.
  PostgresStatements(soci::session& connection, const std::atomic<std::uint64_t>& schema_changes,
                     std::atomic<std::uint64_t>& round_trips);

  // Single data statements (SELECT, INSERT, UPDATE, DELETE, WITH) are kept;
  // anything else (schema changes, settings, several statements in one text)
  // is for another path.
  static bool Cacheable(std::string_view sql);

  // Runs a statement with "?" placeholders; prepares it first when this
  // connection has not yet.
  std::expected<PostgresResult, DriverFailure> Run(std::string_view sql, const Values& values);

  // The server session is gone (the connection was replaced): whatever was
  // prepared in it is gone with it.
  void Forget();

 private:
  struct Statement {
    std::string sql;
    std::string name;
  };
  using Statements = std::list<Statement>;

  std::expected<Statements::iterator, DriverFailure> Prepared(std::string_view sql);
  std::expected<PostgresResult, DriverFailure> Execute(const Statement& statement,
                                                       const Values& values);
  // `deallocate`: the server still has it.
  void Drop(Statements::iterator statement, bool deallocate);
  // Deallocates everything kept when the schema changed since the last run.
  void Renew();

  soci::session& connection_;
  const std::atomic<std::uint64_t>& schema_changes_;
  std::uint64_t schema_seen_;
  std::atomic<std::uint64_t>& round_trips_;
  // Most recently used first.
  Statements statements_;
  std::unordered_map<std::string_view, Statements::iterator, util::TextHash, std::equal_to<>>
      by_text_;
  std::uint64_t named_ = 0;
};

}  // namespace moku::db
