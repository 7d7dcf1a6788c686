// Listing one folder: FindAll of 50 matters (one owner, storage and folder,
// the default page of 500) while the SQLite table holds 1,000 and then
// 1,000,000 matters of other owners and folders. The listing's index
// should make both cost about the same.
// The folder's listing text as a cache miss makes it (FindAll, then JSON),
// and its JSON part alone.
// Purging one deletion: GetUnsharedObjects, the permanent deletion's check
// for other holders of its objects, on the 1,000,000-row table with and
// without the index on `object`.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "listed_folder.h"
#include "db/handle.h"
#include "db/migrate.h"
#include "db/table.h"
#include "model/account.h"
#include "repo/matter_repo.h"

namespace {

using namespace moku;

using bench::kFolder;
using bench::kFolderSize;

// Everybody else's rows in one statement: 100 owners (owner 1 among them)
// over three storages and 1,000 folders, one row in ten a folder.
constexpr const char* kFill =
    "INSERT INTO moku_matter (uid, sid, is_public, alias, name, type, size, v_click, dirtype, "
    "parent, object, uploaded_at, created_at, updated_at, deleted_at, trashed_by, charged, upload_id, part_size) "
    "WITH RECURSIVE seq(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM seq WHERE n < ?) "
    "SELECT 1 + n % 100, 1 + n % 3, 0, printf('%016x', n), 'file-' || n, 'text/plain', "
    "n % 65536, 0, CASE WHEN n % 10 = 0 THEN 2 ELSE 0 END, 'folder-' || (n % 1000) || '/', "
    "CASE WHEN n % 10 = 0 THEN '' ELSE 'objects/' || n END, ?, ?, ?, NULL, '', 0, '', 0 FROM seq";
constexpr const char* kDropIndex = "DROP INDEX ";
constexpr const char* kCheckpoint = "PRAGMA wal_checkpoint(TRUNCATE)";
constexpr const char* kTrashTen =
    "UPDATE moku_matter SET trashed_by = 'bench-deletion', deleted_at = ? WHERE id IN "
    "(SELECT id FROM moku_matter WHERE uid = 2 AND sid = 2 AND object <> '' AND "
    "parent <> 'bench/' ORDER BY id LIMIT 10)";
constexpr const char* kDeletedOne =
    "SELECT id FROM moku_matter WHERE trashed_by = 'bench-deletion' LIMIT 1";
// Room for the indexes while they fill in random order (the default is 2 MB).
constexpr const char* kLoadCache = "PRAGMA cache_size = -524288";

// A database file with `rows` matters, built once and removed at exit.
class ListingDatabase {
 public:
  explicit ListingDatabase(std::int64_t rows)
      : path_(std::filesystem::temp_directory_path() /
              fmt::format("moku-bench-matters-{}-{}.db", ::getpid(), rows)) {
    auto opened = db::Database::Open("sqlite3", path_.string(), false);
    if (!opened || !db::MigrateAll(**opened, model::Tables())) std::abort();
    db_ = *opened;
    auto start = std::chrono::steady_clock::now();
    auto loaded = db_->Transaction([rows](db::Session& s) -> util::Result<void> {
      if (auto r = s.Exec(kLoadCache); !r) return std::unexpected(r.error());
      // Indexes are built faster by sorting afterwards than row by row.
      for (const auto& index : model::Matter::Describe().table().indexes) {
        if (index.retired || index.substring) continue;  // a substring index is no plain index
        if (auto r = s.Exec(std::string(kDropIndex) + s.dialect().Quote(index.name)); !r) {
          return std::unexpected(r.error());
        }
      }
      if (auto r = bench::InsertListedFolder(s); !r) return r;
      std::string now = s.Now().DbText();
      auto filled = s.Exec(kFill, {rows - kFolderSize - 1, now, now, now});
      if (!filled) return std::unexpected(filled.error());
      // One deletion of ten files whose objects nobody else holds.
      auto trashed = s.Exec(kTrashTen, {now});
      if (!trashed) return std::unexpected(trashed.error());
      return {};
    });
    if (loaded) loaded = db::MigrateAll(*db_, model::Tables());  // the indexes again
    if (!loaded) {
      std::fprintf(stderr, "load: %s\n", loaded.error().Message().c_str());
      std::abort();
    }
    auto checkpoint = db_->Run([](db::Session& s) {
      return s.Query(kCheckpoint, {},
                     {db::ColumnKind::kInt, db::ColumnKind::kInt, db::ColumnKind::kInt},
                     [](db::Row&) -> util::Result<void> { return {}; });
    });
    if (!checkpoint) std::abort();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::fprintf(stderr, "loaded %lld matters in %.2f s\n", static_cast<long long>(rows),
                 took.count());
  }
  ~ListingDatabase() {
    db_.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(path_.string() + suffix);
    }
  }
  ListingDatabase(const ListingDatabase&) = delete;
  ListingDatabase& operator=(const ListingDatabase&) = delete;

  const std::shared_ptr<db::Database>& db() const { return db_; }

 private:
  std::filesystem::path path_;
  std::shared_ptr<db::Database> db_;
};

std::map<std::int64_t, std::unique_ptr<ListingDatabase>>& Databases() {
  static std::map<std::int64_t, std::unique_ptr<ListingDatabase>> databases;
  return databases;
}

// Makes the database of the benchmark's row count the process's handle,
// building it on first use.
void InstallDatabaseOf(const benchmark::State& state) {
  auto& database = Databases()[state.range(0)];
  if (!database) database = std::make_unique<ListingDatabase>(state.range(0));
  db::InstallHandle(database->db());
}

void BM_FindAllOneFolder(benchmark::State& state) {
  InstallDatabaseOf(state);
  repo::MatterDBQuery repo{db::QueryFactory{}};
  const repo::MatterListOption option{.page = {0, 500}, .sid = 1, .uid = 1, .dir = "bench/"};
  for (auto _ : state) {
    auto page = repo.FindAll(option);
    if (!page || page->rows.size() != kFolderSize || page->total != kFolderSize) {
      state.SkipWithError("the folder did not list its 50 matters");
      break;
    }
    benchmark::DoNotOptimize(page);
  }
  db::InstallHandle(nullptr);
}
BENCHMARK(BM_FindAllOneFolder)
    ->ArgName("rows")
    ->Arg(1000)
    ->Arg(1000000)
    ->Unit(benchmark::kMicrosecond);

// The listing's text on a cache miss, as the folder listing makes it: the
// page read as above, then written as JSON.
void BM_ListTextOneFolder(benchmark::State& state) {
  InstallDatabaseOf(state);
  repo::MatterDBQuery repo{db::QueryFactory{}};
  const repo::MatterListOption option{.page = {0, 500}, .sid = 1, .uid = 1, .dir = "bench/"};
  for (auto _ : state) {
    auto page = repo.FindAll(option);
    if (!page || page->rows.size() != kFolderSize) {
      state.SkipWithError("the folder did not list its 50 matters");
      break;
    }
    util::JsonText text = model::Matter::Describe().ListJSON(page->rows);
    benchmark::DoNotOptimize(text);
  }
  db::InstallHandle(nullptr);
}
BENCHMARK(BM_ListTextOneFolder)->ArgName("rows")->Arg(1000)->Unit(benchmark::kMicrosecond);

// The JSON part alone: the 50 rows read once, written over and over.
void BM_ListJSONOneFolder(benchmark::State& state) {
  InstallDatabaseOf(state);
  repo::MatterDBQuery repo{db::QueryFactory{}};
  auto page = repo.FindAll({.page = {0, 500}, .sid = 1, .uid = 1, .dir = "bench/"});
  db::InstallHandle(nullptr);
  if (!page || page->rows.size() != kFolderSize) {
    state.SkipWithError("the folder did not list its 50 matters");
    return;
  }
  for (auto _ : state) {
    util::JsonText text = model::Matter::Describe().ListJSON(page->rows);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ListJSONOneFolder)->ArgName("rows")->Arg(1000)->Unit(benchmark::kMicrosecond);

// Argument object_index: 1 with the index on `object`, 0 with it dropped
// (a database of a release before it).
void BM_UnsharedObjects(benchmark::State& state) {
  auto& database = Databases()[state.range(0)];
  if (!database) database = std::make_unique<ListingDatabase>(state.range(0));
  const auto& db = database->db();
  auto shaped = state.range(1) == 1
                    ? db::MigrateAll(*db, model::Tables())
                    : db->Run([](db::Session& s) -> util::Result<void> {
                        auto r = s.Exec("DROP INDEX IF EXISTS idx_moku_matter_object");
                        if (!r) return std::unexpected(r.error());
                        return {};
                      });
  std::int64_t id = 0;
  auto found = db->Run([&id](db::Session& s) -> util::Result<void> {
    auto r = s.QueryInt(kDeletedOne);
    if (!r) return std::unexpected(r.error());
    id = *r;
    return {};
  });
  if (!shaped || !found || id == 0) {
    state.SkipWithError("the deletion could not be set up");
    return;
  }
  db::InstallHandle(db);
  repo::MatterDBQuery repo{db::QueryFactory{}};
  for (auto _ : state) {
    auto objects = repo.GetUnsharedObjects(id);
    if (!objects || objects->size() != 10) {
      state.SkipWithError("the deletion did not answer its 10 objects");
      break;
    }
    benchmark::DoNotOptimize(objects);
  }
  db::InstallHandle(nullptr);
}
BENCHMARK(BM_UnsharedObjects)
    ->ArgNames({"rows", "object_index"})
    ->Args({1000000, 1})
    ->Args({1000000, 0})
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
