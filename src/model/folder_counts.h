// The number of entries of each folder, kept by the database itself: a table
// keyed by (uid, sid, parent) that triggers on moku_matter update in the
// transaction of every change, whoever writes (this server, the clean job's
// own statements, a restore, a bulk load by SQL). An entry is what a folder's
// plain listing shows: a live, confirmed matter whose parent is the folder.
// SQL Server keeps no such table; its listings count their rows.
#pragma once

#include <string>

#include "db/database.h"

namespace moku::model {

inline constexpr const char* kFolderCountTable = "moku_folder_count";

// Creates the table and its triggers and fills it from a fresh count when a
// trigger is missing; otherwise changes nothing. Run after the tables are
// migrated, at every start.
util::Result<void> EnsureFolderCounts(const db::Database& db);

// Whether the engine keeps the counts.
bool KeepsFolderCounts(const db::Dialect& dialect);

// The entries of one folder; binds uid, sid, parent (the folder's full
// path). No row means none. Empty where the engine keeps no counts.
std::string FolderCountQuery(const db::Dialect& dialect);

}  // namespace moku::model
