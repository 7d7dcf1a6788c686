// The yardstick of bench/run's "P3 create a file" scenario: the matter row
// that POST /api/matters stores, inserted with one prepared SQLite statement
// per row, each in its own transaction, on the project's own schema and with
// the connection settings the server uses (WAL, 5 s busy timeout, default
// synchronous). Nothing else: no HTTP, no access check, no signing.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "db/database.h"
#include "db/migrate.h"
#include "model/account.h"
#include "model/matter.h"
#include "new_file_row.h"

namespace {

using namespace moku;
using bench::NewFileRow;

// The project's executables reach SQLite only through the database driver,
// which loads it at run time; so does this program, rather than link it.
struct Sqlite {
  decltype(&sqlite3_open_v2) open = nullptr;
  decltype(&sqlite3_close_v2) close = nullptr;
  decltype(&sqlite3_exec) exec = nullptr;
  decltype(&sqlite3_prepare_v2) prepare = nullptr;
  decltype(&sqlite3_bind_int64) bind_int64 = nullptr;
  decltype(&sqlite3_bind_text) bind_text = nullptr;
  decltype(&sqlite3_bind_null) bind_null = nullptr;
  decltype(&sqlite3_step) step = nullptr;
  decltype(&sqlite3_reset) reset = nullptr;
  decltype(&sqlite3_finalize) finalize = nullptr;
  decltype(&sqlite3_errmsg) errmsg = nullptr;

  static const Sqlite& Get() {
    static const Sqlite api = Load();
    return api;
  }

 private:
  template <class F>
  static void Bind(void* library, F& fn, const char* name) {
    fn = reinterpret_cast<F>(::dlsym(library, name));
    if (fn == nullptr) {
      std::fprintf(stderr, "%s not found in the SQLite library\n", name);
      std::abort();
    }
  }
  static Sqlite Load() {
    void* library = ::dlopen("libsqlite3.so.0", RTLD_NOW);
    if (library == nullptr) {
      std::fprintf(stderr, "cannot load SQLite: %s\n", ::dlerror());
      std::abort();
    }
    Sqlite api;
    Bind(library, api.open, "sqlite3_open_v2");
    Bind(library, api.close, "sqlite3_close_v2");
    Bind(library, api.exec, "sqlite3_exec");
    Bind(library, api.prepare, "sqlite3_prepare_v2");
    Bind(library, api.bind_int64, "sqlite3_bind_int64");
    Bind(library, api.bind_text, "sqlite3_bind_text");
    Bind(library, api.bind_null, "sqlite3_bind_null");
    Bind(library, api.step, "sqlite3_step");
    Bind(library, api.reset, "sqlite3_reset");
    Bind(library, api.finalize, "sqlite3_finalize");
    Bind(library, api.errmsg, "sqlite3_errmsg");
    return api;
  }
};

// A fresh database file with the project's tables, removed at the end.
class InsertDatabase {
 public:
  InsertDatabase()
      : path_(std::filesystem::temp_directory_path() /
              fmt::format("moku-bench-insert-{}.db", ::getpid())) {
    Remove();
    {
      auto opened = db::Database::Open("sqlite3", path_.string(), false);
      if (!opened || !db::MigrateAll(**opened, model::Tables())) std::abort();
    }
    const Sqlite& api = Sqlite::Get();
    if (api.open(path_.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) Fail("open");
    // What every pooled connection of the server is given.
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA busy_timeout=5000");
    std::string columns;
    const std::size_t count = NewFileRow(0, columns).size();
    std::string marks;
    for (std::size_t i = 0; i < count; ++i) marks += i == 0 ? "?" : ", ?";
    const std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ({})",
                                        model::Matter::Describe().table().name, columns, marks);
    if (api.prepare(db_, sql.c_str(), -1, &insert_, nullptr) != SQLITE_OK) Fail("prepare");
  }
  ~InsertDatabase() {
    const Sqlite& api = Sqlite::Get();
    api.finalize(insert_);
    api.close(db_);
    Remove();
  }
  InsertDatabase(const InsertDatabase&) = delete;
  InsertDatabase& operator=(const InsertDatabase&) = delete;

  bool Insert(const db::Values& values) {
    const Sqlite& api = Sqlite::Get();
    int i = 0;
    for (const db::Value& value : values) {
      ++i;
      if (const auto* number = std::get_if<std::int64_t>(&value)) {
        api.bind_int64(insert_, i, *number);
      } else if (const auto* text = std::get_if<std::string>(&value)) {
        api.bind_text(insert_, i, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
      } else {
        api.bind_null(insert_, i);
      }
    }
    const bool done = api.step(insert_) == SQLITE_DONE;
    api.reset(insert_);
    return done;
  }

  const char* Error() const { return Sqlite::Get().errmsg(db_); }

 private:
  void Exec(const char* sql) {
    if (Sqlite::Get().exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(sql);
  }
  [[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "%s: %s\n", what, db_ ? Sqlite::Get().errmsg(db_) : "no connection");
    std::abort();
  }
  void Remove() {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(path_.string() + suffix);
    }
  }

  std::filesystem::path path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

void BM_InsertMatter(benchmark::State& state) {
  // One table for every run of the benchmark, so it grows as the server's does.
  static InsertDatabase database;
  static std::int64_t n = 0;
  std::string columns;
  for (auto _ : state) {
    if (!database.Insert(NewFileRow(++n, columns))) {
      state.SkipWithError(database.Error());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertMatter)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
