// Substring indexes: what lets "LOWER(column) LIKE LOWER('%text%')" find its
// rows without reading every row of the table. The database keeps each one
// itself (SQLite through triggers, PostgreSQL as an ordinary index), so
// every writer keeps it true: the server, SQL run by hand or by jobs,
// restores and bulk loads. Stateless functions; thread-safe.
//
// Per engine:
// - SQLite: an FTS5 table with the trigram tokenizer over the column, its
//   content read from the table itself, kept by triggers on insert, update
//   of the column and delete. The query keeps its own LIKE test and narrows
//   the rows with SubstringNarrowing; the index only proposes candidates.
// - PostgreSQL: pg_trgm's GIN index on LOWER(column), which the planner
//   uses for the unchanged LIKE test. Without the extension (not installed,
//   or no right to create it) one line is logged and the test scans.
// - MySQL family, SQL Server: none; the test scans as before.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"

namespace moku::db {

// Makes the substring indexes of every table that lacks them, filling them
// from the rows already stored; a start where all are in place changes
// nothing. Runs after the tables are migrated.
util::Result<void> EnsureSubstringIndexes(const Database& db,
                                          const std::vector<const TableSpec*>& tables);

// Whether a LIKE pattern holds three characters in a row that are not
// wildcards: the least a trigram index can look up.
bool HasTrigram(std::string_view pattern);

// A condition that narrows a LIKE test of `pattern` on `column` to the rows
// the table's substring index proposes, with one "?" for the pattern; empty
// where the plain test is left alone: engines that use their index for the
// plain test by themselves or have none, a table without a substring index
// on the column, and patterns without a trigram. The index folds the case of
// every letter, so it may propose rows the plain test refuses: the plain
// test stays beside it, and the rows are exactly the plain test's.
std::string SubstringNarrowing(const Dialect& dialect, const TableSpec& table,
                               std::string_view column, std::string_view pattern);

}  // namespace moku::db
