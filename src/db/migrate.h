// Schema migration: creates missing tables, adds missing columns, widens text
// columns whose declared size grew, gives binary columns the exact collation
// on MySQL and creates missing indexes; never drops or narrows anything. Runs on one thread at a
// time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"

namespace moku::db {

util::Result<void> Migrate(const Database& db, const TableSpec& table);

// Migrates each table in order, then makes the substring indexes; stops at
// the first error.
util::Result<void> MigrateAll(const Database& db, const std::vector<const TableSpec*>& tables);

// The statement that gives an existing column the declared type of `column`;
// empty for SQLite, which ignores declared sizes.
std::string WidenColumn(const Dialect& dialect, std::string_view table, const ColumnSpec& column);

}  // namespace moku::db
