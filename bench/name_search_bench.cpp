// The public name search: FindAll with a keyword that 10 files match, while
// the table holds 10,000 and then 1,000,000 public files, on SQLite and (when
// scripts/services has started it) PostgreSQL. Argument `indexed` 1 is the
// search as the repository runs it, through the substring index; 0 is the
// plain LIKE test alone, as every search ran before that index (on
// PostgreSQL with its trigram index dropped). The index should make both
// sizes cost about the same.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "db/handle.h"
#include "db/migrate.h"
#include "db/table.h"
#include "db/testing.h"
#include "model/account.h"
#include "repo/matter_repo.h"

namespace {

using namespace moku;

constexpr std::int64_t kMatches = 10;
constexpr const char* kKeyword = "needle";
constexpr std::chrono::seconds kLoadBound{3600};

// {sequence}, {matches}, {time}: rows numbered 1..?, the first 10 of them
// the files the keyword finds. Binds: the time three times, the rows.
constexpr const char* kFill =
    "INSERT INTO moku_matter (uid, sid, is_public, alias, name, type, size, v_click, dirtype, "
    "parent, object, uploaded_at, created_at, updated_at, deleted_at, trashed_by, charged, upload_id, part_size) "
    "SELECT 1 + n % 100, 1, 1, 'a-' || n, CASE WHEN n <= {1} THEN 'Needle-' || n || '.txt' "
    "ELSE 'file-' || n || '.txt' END, 'text/plain', n % 65536, 0, 0, 'folder-' || (n % 1000) || "
    "'/', 'objects/' || n, {2}, {2}, {2}, NULL, '', 0, '', 0 FROM {0}";
constexpr const char* kSqliteSequence =
    "(WITH RECURSIVE seq(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM seq WHERE n < ?) SELECT n "
    "FROM seq) AS seq";
constexpr const char* kPostgresSequence = "generate_series(1, ?::bigint) AS seq(n)";
constexpr const char* kDropTrigramIndex = "DROP INDEX IF EXISTS moku_matter_name_trigrams";
// The search as it ran before the substring index, statement for statement.
constexpr const char* kPlainSearch =
    "is_public = ? AND LOWER(name) LIKE LOWER(?) AND uploaded_at IS NOT NULL";
constexpr const char* kListOrder = "dirtype DESC, id DESC";

const db::testing::EngineCase kEngines[] = {{"sqlite", "sqlite3"}, {"postgres", "postgres"}};

util::Result<void> Exec(const db::Database& db, const std::string& sql,
                        const db::Values& values = {}) {
  return db.Run([&](db::Session& s) -> util::Result<void> {
    if (auto done = s.Exec(sql, values); !done) return std::unexpected(done.error());
    return {};
  });
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A scratch database with `rows` public files, loaded by one statement.
class SearchDatabase {
 public:
  SearchDatabase(const db::testing::EngineCase& engine, std::int64_t rows) : scratch_(engine) {
    auto opened =
        db::Database::Open(engine.driver, scratch_.dsn(), false, util::Time::Now, kLoadBound);
    if (!opened || !db::MigrateAll(**opened, model::Tables())) std::abort();
    db_ = *opened;
    postgres_ = engine.name == "postgres";
    auto start = std::chrono::steady_clock::now();
    // PostgreSQL builds its index faster at once than row by row.
    if (postgres_ && !Exec(*db_, kDropTrigramIndex)) std::abort();
    std::string now = util::Time::Now().DbText();
    // An INSERT ... SELECT gives PostgreSQL no column to read a text as a time by.
    std::string fill = fmt::format(kFill, postgres_ ? kPostgresSequence : kSqliteSequence, kMatches,
                                   postgres_ ? "CAST(? AS TIMESTAMP)" : "?");
    auto loaded = Exec(*db_, fill, {now, now, now, rows});
    if (!loaded) {
      std::fprintf(stderr, "load: %s\n", loaded.error().Message().c_str());
      std::abort();
    }
    double load = Seconds(start);
    start = std::chrono::steady_clock::now();
    Index(true);
    std::fprintf(stderr, "%s: loaded %lld files in %.2f s, index made in %.2f s\n",
                 engine.name.c_str(), static_cast<long long>(rows), load, Seconds(start));
    if (postgres_ && !Exec(*db_, "ANALYZE moku_matter")) std::abort();
  }

  // On PostgreSQL the plain test reads the index by itself where it exists.
  void Index(bool made) {
    if (!postgres_ || made == indexed_) return;
    auto done = made ? db::MigrateAll(*db_, model::Tables()) : Exec(*db_, kDropTrigramIndex);
    if (!done) std::abort();
    indexed_ = made;
  }

  const std::shared_ptr<db::Database>& db() const { return db_; }

 private:
  db::testing::ScratchDatabase scratch_;
  std::shared_ptr<db::Database> db_;
  bool postgres_ = false;
  bool indexed_ = false;
};

std::map<std::pair<std::int64_t, std::int64_t>, std::unique_ptr<SearchDatabase>>& Databases() {
  static std::map<std::pair<std::int64_t, std::int64_t>, std::unique_ptr<SearchDatabase>> all;
  return all;
}

// Arguments: engine (0 SQLite, 1 PostgreSQL), rows, indexed.
void BM_SearchPublicFiles(benchmark::State& state) {
  const db::testing::EngineCase& engine = kEngines[state.range(0)];
  if (engine.name == "postgres" && db::testing::ServiceEnv("postgres").empty()) {
    state.SkipWithError("PostgreSQL is not running (scripts/services start)");
    return;
  }
  auto& database = Databases()[{state.range(0), state.range(1)}];
  if (!database) database = std::make_unique<SearchDatabase>(engine, state.range(1));
  const bool indexed = state.range(2) == 1;
  database->Index(indexed);
  db::InstallHandle(database->db());
  repo::MatterDBQuery repo{db::QueryFactory{}};
  const repo::MatterListOption option{.page = {0, 500}, .keyword = kKeyword, .is_public = 1};
  const db::Table<model::Matter> matters(model::Matter::Describe());
  const db::Where plain{kPlainSearch, {std::int64_t{1}, fmt::format("%{}%", kKeyword)}};
  for (auto _ : state) {
    util::Result<db::Page<model::Matter>> page;
    if (indexed) {
      page = repo.FindAll(option);
    } else {
      auto done = database->db()->Run([&](db::Session& s) -> util::Result<void> {
        page = matters.List(s, plain, {.order_by = kListOrder, .page = option.page});
        if (!page) return std::unexpected(page.error());
        return {};
      });
      if (!done) page = std::unexpected(done.error());
    }
    if (!page || page->rows.size() != kMatches || page->total != kMatches) {
      state.SkipWithError("the search did not find its 10 files");
      break;
    }
    benchmark::DoNotOptimize(page);
  }
  db::InstallHandle(nullptr);
}
BENCHMARK(BM_SearchPublicFiles)
    ->ArgNames({"engine", "rows", "indexed"})
    ->ArgsProduct({{0, 1}, {10000, 1000000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Databases().clear();
  return 0;
}
