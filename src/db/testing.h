// Test support: a scratch database of its own for each test, on SQLite and,
// when scripts/services has started them, on PostgreSQL and MariaDB.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/database.h"

namespace moku::db::testing {

struct EngineCase {
  std::string name;    // "sqlite", "postgres", "mariadb"
  std::string driver;  // as configured by users
};

// Reads .services/<name>/env (KEY=value lines) from the nearest parent
// directory that has .services; empty when the peer is not running.
inline std::map<std::string, std::string> ServiceEnv(const std::string& name) {
  std::map<std::string, std::string> env;
  for (auto dir = std::filesystem::current_path();; dir = dir.parent_path()) {
    auto file = dir / ".services" / name / "env";
    if (std::filesystem::exists(file)) {
      std::ifstream in(file);
      for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
      }
      return env;
    }
    if (dir == dir.root_path()) return env;
  }
}

// SQLite always; PostgreSQL and MariaDB when running. MOKU_REQUIRE_ENGINES=1
// (set by `make test`) turns a missing peer into a test failure instead.
inline std::vector<EngineCase> Engines() {
  const char* require = std::getenv("MOKU_REQUIRE_ENGINES");
  bool all = require != nullptr && std::string(require) == "1";
  std::vector<EngineCase> engines{{"sqlite", "sqlite3"}};
  if (all || !ServiceEnv("postgres").empty()) engines.push_back({"postgres", "postgres"});
  if (all || !ServiceEnv("mariadb").empty()) engines.push_back({"mariadb", "mysql"});
  return engines;
}

// A database (SQLite file, PostgreSQL schema or MariaDB database) that no
// other test process uses; removed again at the end.
class ScratchDatabase {
 public:
  explicit ScratchDatabase(const EngineCase& engine) : engine_(engine) {
    static std::atomic<int> counter{0};
    name_ = fmt::format("moku_test_{}_{}", ::getpid(), counter++);
    if (engine.name == "sqlite") {
      path_ = std::filesystem::temp_directory_path() / (name_ + ".db");
      dsn_ = path_.string();
    } else if (engine.name == "postgres") {
      auto env = ServiceEnv("postgres");
      base_ = fmt::format("host={} port={} dbname={} user={}", env["PG_HOST"], env["PG_PORT"],
                          env["PG_DB"], env["PG_USER"]);
      Admin(fmt::format("CREATE SCHEMA {}", name_));
      dsn_ = base_ + fmt::format(" options='-c search_path={}'", name_);
    } else {
      auto env = ServiceEnv("mariadb");
      base_ =
          fmt::format("{}:{}@tcp({}:{})/{}?charset=utf8mb4", env["MYSQL_USER"],
                      env["MYSQL_PASSWORD"], env["MYSQL_HOST"], env["MYSQL_PORT"], env["MYSQL_DB"]);
      Admin(fmt::format("CREATE DATABASE {} CHARACTER SET utf8mb4", name_));
      dsn_ = fmt::format("{}:{}@tcp({}:{})/{}?charset=utf8mb4", env["MYSQL_USER"],
                         env["MYSQL_PASSWORD"], env["MYSQL_HOST"], env["MYSQL_PORT"], name_);
    }
  }
  ~ScratchDatabase() {
    if (engine_.name == "sqlite") {
      for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::remove(path_.string() + suffix);
      }
    } else if (engine_.name == "postgres") {
      Admin(fmt::format("DROP SCHEMA {} CASCADE", name_));
    } else {
      Admin(fmt::format("DROP DATABASE {}", name_));
    }
  }
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  const std::string& dsn() const { return dsn_; }
  const std::string& driver() const { return engine_.driver; }

  std::shared_ptr<Database> Open(util::Clock clock = util::Time::Now) const {
    auto db = Database::Open(engine_.driver, dsn_, false, std::move(clock));
    if (!db) throw std::runtime_error("open " + engine_.name + ": " + db.error().Message());
    return *db;
  }

 private:
  void Admin(const std::string& sql) const {
    auto admin = Database::Open(engine_.driver, base_, false);
    if (!admin) throw std::runtime_error("admin connection: " + admin.error().Message());
    auto done = (*admin)->Run([&sql](Session& s) -> util::Result<void> {
      auto r = s.Exec(sql);
      if (!r) return std::unexpected(r.error());
      return {};
    });
    if (!done) throw std::runtime_error(sql + ": " + done.error().Message());
  }

  EngineCase engine_;
  std::string name_;
  std::string base_;
  std::string dsn_;
  std::filesystem::path path_;
};

inline void PrintTo(const EngineCase& engine, std::ostream* out) { *out << engine.name; }

inline const char* KindName(util::ErrorKind kind) {
  switch (kind) {
    case util::ErrorKind::kInvalid:
      return "invalid";
    case util::ErrorKind::kNotFound:
      return "not found";
    case util::ErrorKind::kConflict:
      return "conflict";
    case util::ErrorKind::kForbidden:
      return "forbidden";
    case util::ErrorKind::kUnavailable:
      return "unavailable";
    case util::ErrorKind::kInternal:
      break;
  }
  return "internal";
}

// "text [kind]" of a failed result, "<succeeded>" otherwise: one value to
// compare, for tables of refusals.
template <class T>
std::string Failure(const util::Result<T>& result) {
  if (result) return "<succeeded>";
  return fmt::format("{} [{}]", result.error().Message(), KindName(result.error().Kind()));
}

// Runs `work` (given the session) on a leased connection of `db`, outside
// any repository; the test fails when no connection could be had.
template <class F>
void RunOn(const Database& db, F&& work) {
  auto done = db.Run([&](Session& s) -> util::Result<void> {
    work(s);
    return {};
  });
  ASSERT_TRUE(done) << done.error().Message();
}

// gtest parameter names.
struct EngineName {
  template <class ParamInfo>
  std::string operator()(const ParamInfo& info) const {
    return info.param.name;
  }
};

}  // namespace moku::db::testing
