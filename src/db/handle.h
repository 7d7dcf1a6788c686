// The process-wide database handle and the query factory every repository
// holds. The handle is absent until a database is opened, and the
// installation may replace it while requests run; Q() always answers the
// handle current at that moment. Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "db/database.h"

namespace moku::db {

inline constexpr const char* kNoDatabase = "database not initialized";

// The current handle, or null.
std::shared_ptr<const Database> CurrentHandle();
void InstallHandle(std::shared_ptr<const Database> db);

// Opens the database, installs it as the process-wide handle, then migrates
// `tables` in order. Returns the first error (open or migration) unchanged;
// a migration error leaves the new handle installed.
// `timeout` bounds every wait on a networked database (see Database).
util::Result<void> Init(std::string_view driver, std::string_view dsn, bool debug,
                        const std::vector<const TableSpec*>& tables,
                        std::chrono::seconds timeout = kDefaultTimeout);

class QueryFactory {
 public:
  // The handle current now; "database not initialized" when there is none.
  util::Result<std::shared_ptr<const Database>> Q() const;
};

}  // namespace moku::db
