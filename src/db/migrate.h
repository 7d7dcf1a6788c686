// Schema migration: creates missing tables, adds missing columns and creates
// missing indexes; never drops anything. Runs on one thread at a time.
#pragma once

#include <vector>

#include "db/database.h"

namespace moku::db {

util::Result<void> Migrate(const Database& db, const TableSpec& table);

// Migrates each table in order; stops at the first error.
util::Result<void> MigrateAll(const Database& db, const std::vector<const TableSpec*>& tables);

}  // namespace moku::db
