#include "db/handle.h"

#include <mutex>

#include "db/migrate.h"

namespace moku::db {
namespace {

std::mutex handle_mutex;
std::shared_ptr<const Database> handle;

}  // namespace

std::shared_ptr<const Database> CurrentHandle() {
  std::lock_guard lock(handle_mutex);
  return handle;
}

void InstallHandle(std::shared_ptr<const Database> db) {
  std::lock_guard lock(handle_mutex);
  handle = std::move(db);
}

util::Result<void> Init(std::string_view driver, std::string_view dsn, bool debug,
                        const std::vector<const TableSpec*>& tables, std::chrono::seconds timeout) {
  auto db = Database::Open(driver, dsn, debug, util::Time::Now, timeout);
  if (!db) return std::unexpected(db.error());
  InstallHandle(*db);
  return MigrateAll(**db, tables);
}

util::Result<std::shared_ptr<const Database>> QueryFactory::Q() const {
  auto db = CurrentHandle();
  if (!db) return util::Fail(kNoDatabase);
  return db;
}

}  // namespace moku::db
