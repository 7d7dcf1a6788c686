// What one folder listing (FindAll of 50 matters, the route's query) and
// one creation of a matter in that folder (the repository's Create: its
// transaction, the two path checks and the insert) cost on the networked
// engines: time, this process's CPU, the exchanges with the server per
// operation (counter round_trips) and, on PostgreSQL, whose server process
// for the connection is local, that process's CPU per operation (counter
// server_cpu_us). Each engine that scripts/services has started is
// measured on a scratch database of its own; an engine that is not running
// is skipped.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "listed_folder.h"
#include "db/handle.h"
#include "db/migrate.h"
#include "db/table.h"
#include "db/testing.h"
#include "model/account.h"
#include "repo/matter_repo.h"

namespace {

using namespace moku;

using bench::kFolder;
using bench::kFolderSize;

// A scratch database holding one folder of 50 matters, built once.
class ListingDatabase {
 public:
  explicit ListingDatabase(const db::testing::EngineCase& engine) : scratch_(engine) {
    db_ = scratch_.Open();
    if (!db::MigrateAll(*db_, model::Tables())) std::abort();
    auto loaded = db_->Transaction(bench::InsertListedFolder);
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

// The CPU seconds a local process has used, from /proc; 0 when unknown.
double ProcessCpu(std::int64_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto end_of_name = stat.rfind(')');
  if (end_of_name == std::string::npos) return 0;
  std::istringstream fields(stat.substr(end_of_name + 2));
  std::string field;
  // State, then ten fields up to utime and stime.
  for (int i = 0; i < 11; ++i) fields >> field;
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The PostgreSQL server process of the connection that listings lease
// (the first free one: the first); 0 on another engine.
std::int64_t ServerProcess(const db::Database& db) {
  if (db.dialect().engine() != db::Engine::kPostgres) return 0;
  std::int64_t pid = 0;
  auto found = db.Run([&pid](db::Session& s) -> util::Result<void> {
    auto r = s.QueryInt("SELECT pg_backend_pid()");
    if (!r) return std::unexpected(r.error());
    pid = *r;
    return {};
  });
  return found ? pid : 0;
}

std::map<std::string, std::unique_ptr<ListingDatabase>>& Databases() {
  static std::map<std::string, std::unique_ptr<ListingDatabase>> databases;
  return databases;
}

// Measures `operation` (false: it failed) on the engine's listing database.
template <class Operation>
void Measure(benchmark::State& state, const db::testing::EngineCase& engine,
             Operation&& operation) {
  auto& database = Databases()[engine.name];
  if (!database) database = std::make_unique<ListingDatabase>(engine);
  db::InstallHandle(database->db());
  repo::MatterDBQuery repo{db::QueryFactory{}};
  std::int64_t server = ServerProcess(*database->db());
  double server_before = ProcessCpu(server);
  std::uint64_t before = database->db()->RoundTrips();
  for (auto _ : state) {
    if (!operation(repo)) {
      state.SkipWithError("the operation failed");
      break;
    }
  }
  state.counters["round_trips"] =
      benchmark::Counter(static_cast<double>(database->db()->RoundTrips() - before),
                         benchmark::Counter::kAvgIterations);
  if (server != 0) {
    state.counters["server_cpu_us"] = benchmark::Counter((ProcessCpu(server) - server_before) * 1e6,
                                                         benchmark::Counter::kAvgIterations);
  }
  db::InstallHandle(nullptr);
}

void ListOneFolder(benchmark::State& state, const db::testing::EngineCase& engine) {
  const repo::MatterListOption option{.page = {0, 500}, .sid = 1, .uid = 1, .dir = "bench/"};
  Measure(state, engine, [&option](const repo::MatterDBQuery& repo) {
    auto page = repo.FindAll(option);
    benchmark::DoNotOptimize(page);
    return page && page->rows.size() == kFolderSize && page->total == kFolderSize;
  });
}

// Into a folder of its own, so that the listing's stays at 50.
void CreateOneFile(benchmark::State& state, const db::testing::EngineCase& engine) {
  std::int64_t n = 0;
  bool made_folder = false;
  Measure(state, engine, [&](const repo::MatterDBQuery& repo) {
    if (!made_folder) {
      model::Matter folder = model::NewMatter(1, 1, "created");
      folder.dir_type = 2;
      if (!repo.Create(folder)) return false;
      made_folder = true;
    }
    model::Matter m = model::NewMatter(1, 1, fmt::format("file-{}", n++));
    m.parent = "created/";
    return repo.Create(m).has_value();
  });
}

}  // namespace

int main(int argc, char** argv) {
  for (const auto& engine : db::testing::Engines()) {
    if (engine.name == "sqlite") continue;
    benchmark::RegisterBenchmark(("BM_ListOneFolder/" + engine.name).c_str(), ListOneFolder, engine)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("BM_CreateOneFile/" + engine.name).c_str(), CreateOneFile, engine)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Databases().clear();
  return 0;
}
