// Statements on the networked engines: what they cost in exchanges with the
// server, that a statement kept on a connection survives transactions and
// lost connections, and that values and errors read back are the same on a
// statement's first run and on its repeats.
#include <gtest/gtest.h>

#include <limits>

#include "db/postgres_statements.h"
#include "db/testing.h"

namespace moku::db {
namespace {

using testing::EngineCase;
using testing::ScratchDatabase;

// SQLite is left out because these tests count exchanges with a server.
std::vector<EngineCase> Networked() {
  std::vector<EngineCase> engines;
  for (EngineCase& engine : testing::Engines()) {
    if (engine.name != "sqlite") engines.push_back(engine);
  }
  return engines;
}

std::vector<EngineCase> Postgres() {
  std::vector<EngineCase> engines;
  for (EngineCase& engine : testing::Engines()) {
    if (engine.name == "postgres") engines.push_back(engine);
  }
  return engines;
}

// Strings are quoted and the other kinds are not, so an expected text also pins the type a value
// was read as: the integer 7 shows as 7, the string as '7', and a null differs from the string
// 'null'. Quotes inside a string are not escaped.
std::string Text(const Value& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  if (const auto* s = std::get_if<std::string>(&value)) return "'" + *s + "'";
  return "null";
}

// Every row of a query as "a, b; c, d", or its failure as text [kind].
util::Result<std::string> Rows(Session& s, const std::string& sql, const Values& values,
                               const std::vector<ColumnKind>& kinds) {
  // No rows give an empty text, while one row holding an empty string gives '', so the two can be
  // told apart.
  std::string rows;
  auto done = s.Query(sql, values, kinds, [&rows](Row& row) -> util::Result<void> {
    if (!rows.empty()) rows += "; ";
    for (std::size_t i = 0; i < row.size(); ++i) rows += (i == 0 ? "" : ", ") + Text(row[i]);
    return {};
  });
  // Rows gathered before the failure are dropped; a query that breaks midway shows only its error.
  if (!done) return std::unexpected(done.error());
  return rows;
}

// Folding success and failure into one text lets a single comparison cover both, and a mismatch
// then prints the error itself.
std::string Shown(const util::Result<std::string>& result) {
  return result ? *result : testing::Failure(result);
}

// GoogleTest builds a new fixture for each test, so SetUp gives each one its own ScratchDatabase
// and the Database opened on it. Tests reach the server through Run, which leases a connection
// from db_, and measure it with Cost.
class NetworkedStatements : public ::testing::TestWithParam<EngineCase> {
 protected:
  void SetUp() override {
    scratch_ = std::make_unique<ScratchDatabase>(GetParam());
    db_ = scratch_->Open();
  }

  // Runs `work` on a leased connection, failing the test if it fails.
  template <class F>
  void Run(F&& work) {
    testing::RunOn(*db_, work);
  }

  // The round trips `work` took.
  template <class F>
  std::uint64_t Cost(F&& work) {
    // The counter belongs to the whole Database, so the difference includes whatever else runs on
    // db_ meanwhile, but nothing sent through another Database object.
    std::uint64_t before = db_->RoundTrips();
    work();
    return db_->RoundTrips() - before;
  }

  // Declared before db_ so that it is destroyed after it: the fixture lets go of its Database
  // before the scratch database goes away.
  std::unique_ptr<ScratchDatabase> scratch_;
  std::shared_ptr<Database> db_;
};

// The first Run executes both statements once, which gets them prepared. Each later Run must then
// cost exactly one exchange, which leaves no room for another prepare or for a check of the
// connection when it is leased.
TEST_P(NetworkedStatements, ARepeatedStatementCostsOneRoundTrip) {
  const std::string query = "SELECT COUNT(*) FROM moku_costs WHERE v > ?";
  const std::string update = "UPDATE moku_costs SET v = v + ? WHERE v > ?";
  Run([&](Session& s) {
    ASSERT_TRUE(s.Exec("CREATE TABLE moku_costs (v BIGINT NOT NULL)"));
    ASSERT_TRUE(s.Exec("INSERT INTO moku_costs (v) VALUES (1), (2)"));
    ASSERT_EQ(Shown(Rows(s, query, {std::int64_t{0}}, {ColumnKind::kInt})), "2");
    // Adding 0 counts both rows as changed yet keeps them at 1 and 2, so the counts expected in
    // the loop below hold on each pass.
    ASSERT_EQ(s.Exec(update, {std::int64_t{0}, std::int64_t{0}}).value(), 2);
  });
  // With the rows 1 and 2, "v > i" matches 2 - i of them: two for 0, one for 1 and none for 2. The
  // changing value shows that a repeat binds afresh instead of replaying an earlier answer.
  for (std::int64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Cost([&] {
                Run([&](Session& s) {
                  EXPECT_EQ(Shown(Rows(s, query, {i}, {ColumnKind::kInt})), std::to_string(2 - i));
                });
              }),
              1u);
    EXPECT_EQ(
        Cost([&] {
          Run([&](Session& s) { EXPECT_EQ(s.Exec(update, {std::int64_t{0}, i}).value(), 2 - i); });
        }),
        1u);
  }
}

// The query runs for the first time inside a transaction that is then undone. Afterwards the
// answer 2 shows that the deleted rows came back, and the cost of 1 shows that the prepared
// statement was not lost with them.
TEST_P(NetworkedStatements, AStatementFirstRunInARolledBackTransactionStaysKept) {
  const std::string query = "SELECT COUNT(*) FROM moku_costs WHERE v > ?";
  Run([&](Session& s) {
    ASSERT_TRUE(s.Exec("CREATE TABLE moku_costs (v BIGINT NOT NULL)"));
    ASSERT_TRUE(s.Exec("INSERT INTO moku_costs (v) VALUES (1), (2)"));
  });
  auto rolled_back = db_->Transaction([&](Session& s) -> util::Result<void> {
    EXPECT_EQ(s.Exec("DELETE FROM moku_costs").value(), 2);
    // The transaction sees its own delete, so the count is 0 here and 2 once it is rolled back.
    EXPECT_EQ(Shown(Rows(s, query, {std::int64_t{0}}, {ColumnKind::kInt})), "0");
    // Returning a failure is what makes Transaction roll back.
    return util::Fail("roll back");
  });
  ASSERT_FALSE(rolled_back);
  EXPECT_EQ(Cost([&] {
              Run([&](Session& s) {
                EXPECT_EQ(Shown(Rows(s, query, {std::int64_t{0}}, {ColumnKind::kInt})), "2");
              });
            }),
            1u);
}

INSTANTIATE_TEST_SUITE_P(Engines, NetworkedStatements, ::testing::ValuesIn(Networked()),
                         testing::EngineName());
// If Networked() finds no engine the suite has no tests, which GoogleTest would otherwise report
// as a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(NetworkedStatements);

// A suite of its own, so that these tests can be instantiated for PostgreSQL alone while sharing
// the fixture's setup and helpers.
class PostgresStatementsTest : public NetworkedStatements {};

// One statement and how it reads back: its rows (Query with `kinds`) or the
// rows it changed (Exec, when `kinds` is empty), or its failure.
struct ValueCase {
  std::string sql;
  Values values;
  std::vector<ColumnKind> kinds;
  std::string want;
};

// Runs the whole table of cases twice and expects the same text both times. The first pass meets
// each statement new; the second finds it already used, so a difference between the two paths
// shows up as a mismatch labelled "repeated".
TEST_P(PostgresStatementsTest, ValuesAndErrorsReadTheSameOnFirstRunAndRepeats) {
  // The two ends of the 64-bit range catch a narrowing or a detour through floating point. The
  // lowest is read as kUInt and still expected negative, so that kind must keep the signed value.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  using K = ColumnKind;
  // The cases must leave moku_kinds holding 1, 2 and 3, or the second pass would read something
  // else. The update writes back the same values, the delete matches no row, and both inserts
  // break a constraint. A new case has to keep to this.
  const ValueCase cases[] = {
      {"SELECT CAST(? AS BIGINT)", {std::int64_t{42}}, {K::kInt}, "42"},
      {"SELECT CAST(? AS BIGINT), CAST(? AS BIGINT)",
       {kMax, kMin},
       {K::kInt, K::kUInt},
       "9223372036854775807, -9223372036854775808"},
      {"SELECT CAST(-7 AS SMALLINT), CAST(? AS INTEGER)",
       {std::int64_t{70000}},
       {K::kInt, K::kInt},
       "-7, 70000"},
      {"SELECT TRUE, FALSE, 1 = ?", {std::int64_t{1}}, {K::kInt, K::kInt, K::kInt}, "1, 0, 1"},
      {"SELECT TRUE, CAST(? AS BIGINT)", {std::int64_t{5}}, {K::kString, K::kString}, "'t', '5'"},
      {"SELECT CAST(NULL AS BIGINT), CAST(? AS TEXT), CAST(? AS TIMESTAMP)",
       {Null{}, Null{}},
       {K::kInt, K::kString, K::kTime},
       "null, null, null"},
      {"SELECT CAST(? AS TEXT), CAST(? AS TEXT), ?",
       {std::string(), std::string("h\xC3\xA9llo \xE2\x9C\x93 'q' \\ ?"), std::string("untyped")},
       {K::kText, K::kString, K::kString},
       "'', 'h\xC3\xA9llo \xE2\x9C\x93 'q' \\ ?', 'untyped'"},
      {"SELECT CAST(? AS TEXT), CAST(? AS VARCHAR(8))",
       {std::int64_t{7}, std::string("{\"a\":1}")},
       {K::kString, K::kOpts},
       "'7', '{\"a\":1}'"},
      {"SELECT CAST(? AS TIMESTAMP), CAST(? AS TIMESTAMP)",
       {std::string("2024-03-15 02:00:00.123456"), std::string("2024-03-15 02:00:00")},
       {K::kTime, K::kTime},
       "'2024-03-15 02:00:00.123456', '2024-03-15 02:00:00'"},
      {"SELECT SUM(x), COUNT(*), MAX(x) FROM (VALUES (CAST(? AS BIGINT)), (2)) AS t(x)",
       {std::int64_t{40}},
       {K::kInt, K::kInt, K::kInt},
       "42, 2, 40"},
      {"SELECT v, 'n' || v FROM moku_kinds WHERE v > ? ORDER BY v",
       {std::int64_t{0}},
       {K::kInt, K::kString},
       "1, 'n1'; 2, 'n2'; 3, 'n3'"},
      {"SELECT v FROM moku_kinds WHERE v > ?", {std::int64_t{100}}, {K::kInt}, ""},
      {"SELECT 1.5", {}, {K::kInt}, "Cannot convert data. [internal]"},
      {"SELECT 'abc'", {}, {K::kInt}, "Cannot convert data. [internal]"},
      {"SELECT 1 / CAST(? AS BIGINT)",
       {std::int64_t{0}},
       {K::kInt},
       "Cannot execute query. Fatal error. ERROR: division by zero [internal]"},
      {"SELECT 1 FROM moku_nowhere",
       {},
       {K::kInt},
       "Cannot prepare statement. Fatal error. ERROR: relation \"moku_nowhere\" does not exist "
       "LINE 1: SELECT 1 "
       "FROM moku_nowhere ^ [internal]"},
      {"UPDATE moku_kinds SET v = v WHERE v > ?", {std::int64_t{1}}, {}, "2"},
      {"DELETE FROM moku_kinds WHERE v < ?", {std::int64_t{-100}}, {}, "0"},
      {"SELECT v FROM moku_kinds", {}, {}, "3"},
      {"INSERT INTO moku_kinds (v) VALUES (?)",
       {std::int64_t{1}},
       {},
       "Cannot execute query. Fatal error. ERROR: duplicate key value violates unique constraint "
       "\"moku_kinds_pkey\" DETAIL: Key (v)=(1) already exists. [internal]"},
      {"INSERT INTO moku_kinds (v) VALUES (?)",
       {Null{}},
       {},
       "Cannot execute query. Fatal error. ERROR: null value in column \"v\" of relation "
       "\"moku_kinds\" "
       "violates not-null constraint DETAIL: Failing row contains (null). [internal]"},
  };
  Run([](Session& s) {
    ASSERT_TRUE(s.Exec("CREATE TABLE moku_kinds (v BIGINT PRIMARY KEY)"));
    ASSERT_TRUE(s.Exec("INSERT INTO moku_kinds (v) VALUES (1), (2), (3)"));
  });
  for (const char* run : {"first", "repeated"}) {
    for (const ValueCase& c : cases) {
      Run([&](Session& s) {
        // Without kinds the case goes through Exec, whose count for a SELECT is the number of rows
        // it returned: "SELECT v FROM moku_kinds" expects 3.
        if (c.kinds.empty()) {
          auto changed = s.Exec(c.sql, c.values);
          EXPECT_EQ(changed ? std::to_string(*changed) : testing::Failure(changed), c.want)
              << run << ": " << c.sql;
        } else {
          EXPECT_EQ(Shown(Rows(s, c.sql, c.values, c.kinds)), c.want) << run << ": " << c.sql;
        }
      });
    }
  }
}

// Follows one connection through its loss: the first statement after the server ends the session
// fails as unavailable, and the next Run gets a new session. A second Database with a short time
// bound then checks that a timeout is classed the same way without costing the connection.
TEST_P(PostgresStatementsTest, FailuresAreClassifiedAndALostConnectionIsReplaced) {
  const std::string query = "SELECT CAST(? AS BIGINT) + 1";
  std::int64_t pid = 0;
  Run([&](Session& s) {
    ASSERT_EQ(Shown(Rows(s, query, {std::int64_t{1}}, {ColumnKind::kInt})), "2");
    // Asked under the same lease as the query, so this is the server process that holds the
    // prepared statement.
    pid = s.QueryInt("SELECT pg_backend_pid()").value();
  });
  // The server ends the session the connection holds, as a restart does.
  auto admin = scratch_->Open();
  // A separate Database sends the termination, so the session being ended is not the one asking,
  // and db_ learns of the loss only when it next uses its connection.
  ASSERT_TRUE(admin->Run([&](Session& s) -> util::Result<void> {
    auto ended =
        s.QueryInt("SELECT CAST(pg_terminate_backend(CAST(? AS INTEGER)) AS INTEGER)", {pid});
    if (!ended) return std::unexpected(ended.error());
    EXPECT_EQ(*ended, 1);
    return {};
  }));
  // Calls Database::Run directly because the fixture's Run would fail the test on the error
  // expected here. The loss reaches the caller and is not hidden by a silent retry.
  auto lost = db_->Run([&](Session& s) -> util::Result<void> {
    auto r = s.QueryInt(query, {std::int64_t{1}});
    if (!r) return std::unexpected(r.error());
    return {};
  });
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Kind(), util::ErrorKind::kUnavailable);
  EXPECT_TRUE(lost.error().Message().starts_with("database unavailable: "))
      << lost.error().Message();
  // The new connection prepares the statement afresh: one prepare, one run.
  Run([&](Session& s) {
    // Taken inside the lease, so the exchanges counted are those of the query alone.
    std::uint64_t before = db_->RoundTrips();
    EXPECT_EQ(Shown(Rows(s, query, {std::int64_t{2}}, {ColumnKind::kInt})), "3");
    EXPECT_EQ(db_->RoundTrips() - before, 2u);
    // A different process id proves that the session was replaced. It is asked after the count is
    // checked, since this query costs exchanges too.
    EXPECT_NE(s.QueryInt("SELECT pg_backend_pid()").value(), pid);
  });
  // The server cancelling a statement at the bound leaves the connection usable.
  auto bounded = Database::Open(scratch_->driver(), scratch_->dsn(), false, util::Time::Now,
                                std::chrono::seconds(1));
  ASSERT_TRUE(bounded);
  // The bound value is text, such as "1.500000" from std::to_string, and the server casts it to a
  // number.
  const std::string sleep = "SELECT CAST(pg_sleep(CAST(? AS FLOAT8)) AS TEXT)";
  // Against the bound of one second, 0.0 passes, 1.5 is cancelled, and the second 0.0 shows that
  // work goes on after the cancellation.
  for (double seconds : {0.0, 1.5, 0.0}) {
    auto slept = (*bounded)->Run([&](Session& s) -> util::Result<void> {
      return s.Query(sleep, {std::to_string(seconds)}, {ColumnKind::kString},
                     [](Row&) -> util::Result<void> { return {}; });
    });
    EXPECT_EQ(slept ? std::string("<succeeded>") : testing::Failure(slept),
              seconds == 0.0 ? "<succeeded>"
                             : "database unavailable: Cannot execute query. Fatal error. ERROR: "
                               "canceling statement due to statement timeout [unavailable]");
  }
}

// The server refuses a prepared query whose columns changed under it, and
// inside a transaction that cannot be retried: a schema change renews the
// statements kept on every connection.
TEST_P(PostgresStatementsTest, ASchemaChangeRenewsTheStatementsOfEveryConnection) {
  // The statement must stay the same text throughout, since a different one would be prepared anew
  // and hide a stale one.
  const std::string query = "SELECT v FROM moku_widened WHERE v <> ?";
  // Gives the rows or the failure as text, so a refused statement appears in the comparison as the
  // server's own error.
  auto in_transaction = [&] {
    std::string rows;
    auto done = db_->Transaction([&](Session& s) -> util::Result<void> {
      auto read = Rows(s, query, {std::string("x")}, {ColumnKind::kString});
      if (!read) return std::unexpected(read.error());
      rows = *read;
      return {};
    });
    return done ? rows : testing::Failure(done);
  };
  Run([&](Session& s) {
    ASSERT_TRUE(s.Exec("CREATE TABLE moku_widened (v VARCHAR(8) NOT NULL)"));
    ASSERT_TRUE(s.Exec("INSERT INTO moku_widened (v) VALUES ('abc')"));
  });
  // The statement is kept on the connection that changes the schema.
  EXPECT_EQ(in_transaction(), "'abc'");
  Run([&](Session& s) {
    // Widening leaves 'abc' as it is and changes only the column's type, so the expected rows stay
    // the same and a failure can come only from the kept statement.
    ASSERT_TRUE(s.Exec("ALTER TABLE moku_widened ALTER COLUMN v TYPE VARCHAR(16)"));
  });
  EXPECT_EQ(in_transaction(), "'abc'");
  // Then on another connection: the first stays leased while the statement
  // is kept on the second, and changes the schema.
  Run([&](Session& first) {
    // The outer Run still holds its connection, so this transaction has to lease another one, and
    // the statement is then kept on both.
    EXPECT_EQ(in_transaction(), "'abc'");
    ASSERT_TRUE(first.Exec("ALTER TABLE moku_widened ALTER COLUMN v TYPE VARCHAR(32)"));
    // The second connection did not run the ALTER itself, so this passes only if the change made
    // on the first reaches its statements too.
    EXPECT_EQ(in_transaction(), "'abc'");
  });
}

// Runs 20 more distinct texts than one connection may keep, then asks the server how many are
// left. Counting on the server shows that statements put out of the cache are released there as
// well, not just forgotten by the client.
TEST_P(PostgresStatementsTest, TheStatementsKeptOnAConnectionAreBounded) {
  Run([&](Session& s) {
    // The number added makes each text distinct, and with 1 bound the answer is i + 1, so a mix-up
    // between kept statements would show as a wrong sum.
    for (std::size_t i = 0; i < PostgresStatements::kCapacity + 20; ++i) {
      ASSERT_EQ(Shown(Rows(s, "SELECT CAST(? AS BIGINT) + " + std::to_string(i), {std::int64_t{1}},
                           {ColumnKind::kInt})),
                std::to_string(i + 1));
    }
    // pg_prepared_statements lists only the current session's statements, so this has to run under
    // the same lease as the loop.
    EXPECT_EQ(s.QueryInt("SELECT COUNT(*) FROM pg_prepared_statements").value(),
              static_cast<std::int64_t>(PostgresStatements::kCapacity));
    // The first, put out of the cache long ago, runs again.
    EXPECT_EQ(Shown(Rows(s, "SELECT CAST(? AS BIGINT) + 0", {std::int64_t{1}}, {ColumnKind::kInt})),
              "1");
  });
}

INSTANTIATE_TEST_SUITE_P(Engines, PostgresStatementsTest, ::testing::ValuesIn(Postgres()),
                         testing::EngineName());
// Allows a run in which no PostgreSQL engine is on offer and the suite stays empty.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(PostgresStatementsTest);

}  // namespace
}  // namespace moku::db
