// What one folder listing (FindAll of 50 matters, the route's query) costs
// on the networked engines: time, this process's CPU, and the exchanges with
// the server per listing (counter round_trips). Each engine that
// scripts/services has started is measured on a scratch database of its
// own; an engine that is not running is skipped.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "db/handle.h"
#include "db/migrate.h"
#include "db/table.h"
#include "db/testing.h"
#include "model/account.h"
#include "repo/matter_repo.h"

namespace {

using namespace moku;

constexpr std::int64_t kFolderSize = 50;
constexpr const char* kFolder = "bench";

// A scratch database holding one folder of 50 matters, built once.
class ListingDatabase {
 public:
  explicit ListingDatabase(const db::testing::EngineCase& engine) : scratch_(engine) {
    db_ = scratch_.Open();
    if (!db::MigrateAll(*db_, model::Tables())) std::abort();
    auto loaded = db_->Transaction([](db::Session& s) -> util::Result<void> {
      db::Table<model::Matter> matters(model::Matter::Describe());
      model::Matter folder = model::NewMatter(1, 1, kFolder);
      folder.dir_type = 2;
      if (auto r = matters.Insert(s, folder); !r) return r;
      for (std::int64_t i = 0; i < kFolderSize; ++i) {
        model::Matter m = model::NewMatter(1, 1, fmt::format("item-{:02}", i));
        m.parent = std::string(kFolder) + "/";
        m.dir_type = i % 5 == 0 ? 2 : 0;
        m.uploaded_at = s.Now();
        if (auto r = matters.Insert(s, m); !r) return r;
      }
      return {};
    });
    if (!loaded) {
      std::fprintf(stderr, "load: %s\n", loaded.error().Message().c_str());
      std::abort();
    }
  }

  const std::shared_ptr<db::Database>& db() const { return db_; }

 private:
  db::testing::ScratchDatabase scratch_;
  std::shared_ptr<db::Database> db_;
};

std::map<std::string, std::unique_ptr<ListingDatabase>>& Databases() {
  static std::map<std::string, std::unique_ptr<ListingDatabase>> databases;
  return databases;
}

void ListOneFolder(benchmark::State& state, const db::testing::EngineCase& engine) {
  auto& database = Databases()[engine.name];
  if (!database) database = std::make_unique<ListingDatabase>(engine);
  db::InstallHandle(database->db());
  repo::MatterDBQuery repo{db::QueryFactory{}};
  const repo::MatterListOption option{.page = {0, 500}, .sid = 1, .uid = 1, .dir = "bench/"};
  std::uint64_t before = database->db()->RoundTrips();
  for (auto _ : state) {
    auto page = repo.FindAll(option);
    if (!page || page->rows.size() != kFolderSize || page->total != kFolderSize) {
      state.SkipWithError("the folder did not list its 50 matters");
      break;
    }
    benchmark::DoNotOptimize(page);
  }
  state.counters["round_trips"] =
      benchmark::Counter(static_cast<double>(database->db()->RoundTrips() - before),
                         benchmark::Counter::kAvgIterations);
  db::InstallHandle(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  for (const auto& engine : db::testing::Engines()) {
    if (engine.name == "sqlite") continue;
    benchmark::RegisterBenchmark(("BM_ListOneFolder/" + engine.name).c_str(), ListOneFolder, engine)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Databases().clear();
  return 0;
}
