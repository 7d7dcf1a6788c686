// The yardstick of bench/run's "P3p create a file on PostgreSQL" scenario:
// the matter row that POST /api/matters stores, inserted over one libpq
// connection with one prepared statement, each row in its own transaction
// (BEGIN, INSERT, COMMIT, as the server's creation commits), on the
// project's own schema. Nothing else: no HTTP, no access check, no lookups.
//
// The database is the empty one MOKU_BENCH_PG_DSN names (a libpq connection
// string, as the server's DSN); bench/run makes a fresh one per run. Without
// it the program says so and measures nothing.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/database.h"
#include "db/migrate.h"
#include "model/account.h"
#include "model/matter.h"
#include "new_file_row.h"

namespace {

using namespace moku;
using bench::NewFileRow;

constexpr const char* kDsnVariable = "MOKU_BENCH_PG_DSN";

class InsertConnection {
 public:
  explicit InsertConnection(const std::string& dsn) {
    {
      auto opened = db::Database::Open("postgres", dsn, false);
      if (!opened || !db::MigrateAll(**opened, model::Tables())) {
        std::fprintf(stderr, "cannot make the schema in %s\n", dsn.c_str());
        std::abort();
      }
    }
    conn_ = PQconnectdb(dsn.c_str());
    if (PQstatus(conn_) != CONNECTION_OK) Fail("connect");
    std::string columns;
    const std::size_t count = NewFileRow(0, columns).size();
    std::string marks;
    for (std::size_t i = 1; i <= count; ++i) marks += fmt::format("{}${}", i == 1 ? "" : ", ", i);
    const std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ({})",
                                        model::Matter::Describe().table().name, columns, marks);
    Check(PQprepare(conn_, "insert", sql.c_str(), static_cast<int>(count), nullptr),
          PGRES_COMMAND_OK, "prepare");
  }
  ~InsertConnection() { PQfinish(conn_); }
  InsertConnection(const InsertConnection&) = delete;
  InsertConnection& operator=(const InsertConnection&) = delete;

  // Values go as text, as the server's driver sends them.
  bool Insert(const db::Values& values) {
    text_.clear();
    for (const db::Value& value : values) {
      if (const auto* number = std::get_if<std::int64_t>(&value)) {
        text_.push_back(std::to_string(*number));
      } else if (const auto* text = std::get_if<std::string>(&value)) {
        text_.push_back(*text);
      } else {
        text_.emplace_back();
      }
    }
    params_.clear();
    for (std::size_t i = 0; i < values.size(); ++i) {
      params_.push_back(std::holds_alternative<db::Null>(values[i]) ? nullptr : text_[i].c_str());
    }
    return Ok(PQexec(conn_, "BEGIN"), PGRES_COMMAND_OK) &&
           Ok(PQexecPrepared(conn_, "insert", static_cast<int>(params_.size()), params_.data(),
                             nullptr, nullptr, 0),
              PGRES_COMMAND_OK) &&
           Ok(PQexec(conn_, "COMMIT"), PGRES_COMMAND_OK);
  }

  const char* Error() const { return PQerrorMessage(conn_); }

 private:
  static bool Ok(PGresult* result, ExecStatusType expected) {
    const bool ok = PQresultStatus(result) == expected;
    PQclear(result);
    return ok;
  }
  void Check(PGresult* result, ExecStatusType expected, const char* what) {
    if (!Ok(result, expected)) Fail(what);
  }
  [[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "%s: %s\n", what, PQerrorMessage(conn_));
    std::abort();
  }

  PGconn* conn_ = nullptr;
  std::vector<std::string> text_;
  std::vector<const char*> params_;
};

void BM_InsertMatterPostgres(benchmark::State& state) {
  // One table for every run of the benchmark, so it grows as the server's does.
  static InsertConnection connection(std::getenv(kDsnVariable));
  static std::int64_t n = 0;
  std::string columns;
  for (auto _ : state) {
    if (!connection.Insert(NewFileRow(++n, columns))) {
      state.SkipWithError(connection.Error());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertMatterPostgres)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kDsnVariable) == nullptr) {
    std::printf("%s is not set: no database to insert into, nothing measured\n", kDsnVariable);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
