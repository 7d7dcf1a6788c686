/*
 * Opens the configured database, runs the migration and the folder count step on it, and prints
 * one line about the outcome. The first step that fails supplies the message, and the caller gets
 * a handle only when all of them succeeded.
 */
#include "crontab/database.h"

#include <iostream>

#include <fmt/format.h>

#include "db/migrate.h"
#include "model/account.h"
#include "model/folder_counts.h"

namespace moku::crontab {
namespace {

constexpr const char* kOpenFailed = "open database failed,";

util::Result<std::shared_ptr<db::Database>> OpenDatabase(const cli::Config& config) {
  auto db = db::Database::Open(config.GetString("database.driver"),
                               config.GetString("database.dsn"), config.GetBool("debug"),
                               util::Time::Now, db::TimeoutOf(config.GetInt(db::kTimeoutKey)));
  if (!db) return std::unexpected(db.error());
  if (auto migrated = db::MigrateAll(**db, model::Tables()); !migrated) {
    return std::unexpected(migrated.error());
  }
  if (auto counted = model::EnsureFolderCounts(**db); !counted) {
    return std::unexpected(counted.error());
  }
  return db;
}

}  // namespace

std::shared_ptr<db::Database> ConnectDatabase(const cli::Config& config) {
  auto db = OpenDatabase(config);
  if (!db) {
    std::cout << kOpenFailed << " " << db.error().Message() << std::endl;
    return nullptr;
  }
  // Names the driver alone; a DSN can carry a password and is not printed here.
  std::cout << fmt::format("connect {} ok\n", config.GetString("database.driver")) << std::flush;
  return *db;
}

}  // namespace moku::crontab
