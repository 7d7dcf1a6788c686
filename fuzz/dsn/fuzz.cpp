// Data source names: the text turned into each engine's connection string,
// and the file a SQLite name opens.
#include <chrono>
#include <cstdint>

#include "db/dialect.h"
#include "db/sqlite_file.h"
#include "input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto dsn = moku::fuzz::Text(data, size);
  using moku::db::Engine;
  for (Engine engine : {Engine::kSqlite, Engine::kMysql, Engine::kPostgres, Engine::kSqlServer}) {
    (void)moku::db::ConnectString(engine, dsn, std::chrono::seconds(5));
  }
  (void)moku::db::SqliteFileOf(dsn);
  return 0;
}
