// What differs between the four SQL engines: the engine named by a driver,
// the driver's connection string, column types, identifier quoting, paging,
// and how the schema is inspected. Immutable values; safe to share.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/value.h"
#include "util/result.h"

namespace moku::db {

enum class Engine { kSqlite, kMysql, kPostgres, kSqlServer };

// Exact, case-sensitive driver names; anything else is SQLite.
Engine EngineFromDriver(std::string_view driver);

// The DSN in SOCI's connection-string form. SQLite takes a file name;
// PostgreSQL libpq's keyword or URL form; MySQL "user:pass@tcp(host:port)/db?..."
// or SOCI's "key=value" form; SQL Server "sqlserver://user:pass@host:port?database=db"
// or a raw ODBC string. PostgreSQL and MySQL get `bound` as their connect
// timeout (MySQL also as its read and write timeouts) unless the DSN sets them.
util::Result<std::string> ConnectString(Engine engine, std::string_view dsn,
                                        std::chrono::seconds bound);

enum class ColumnRole { kPlain, kId, kCreated, kUpdated, kDeleted };

struct ColumnSpec {
  std::string name;
  ColumnKind kind = ColumnKind::kInt;
  int size = 0;  // integers: bits (0 = 64); strings: characters
  bool nullable = false;
  ColumnRole role = ColumnRole::kPlain;
  bool binary = false;       // compared byte for byte (names, paths, aliases, keys)
  bool create_only = false;  // written on insert, never by a whole-row update
};

struct IndexSpec {
  std::string name;
  std::vector<std::string> columns;
  bool retired = false;  // made by an older release; migrations drop it
  // Answers LIKE '%text%' on its one column (see substring_index.h); made
  // after the tables, by EnsureSubstringIndexes.
  bool substring = false;
};

struct TableSpec {
  std::string name;
  std::vector<ColumnSpec> columns;
  std::vector<IndexSpec> indexes;
};

// MySQL-family collations that compare byte for byte and, unlike
// utf8mb4_bin, do not pad: 'a ' and 'a' differ. MariaDB has the first,
// MySQL 8 the second; a server with neither keeps utf8mb4_bin.
inline constexpr const char* kMariadbExactCollation = "utf8mb4_nopad_bin";
inline constexpr const char* kMysqlExactCollation = "utf8mb4_0900_bin";
inline constexpr const char* kMysqlPaddedBinCollation = "utf8mb4_bin";

class Dialect {
 public:
  // `binary_collation`: what binary columns get on MySQL-family servers.
  explicit Dialect(Engine engine, std::string binary_collation = kMariadbExactCollation)
      : engine_(engine), binary_collation_(std::move(binary_collation)) {}
  Engine engine() const { return engine_; }
  const std::string& binary_collation() const { return binary_collation_; }
  // On MySQL, answers the exact collation the server has (bind nothing).
  std::string ExactCollationQuery() const;
  const char* BackendName() const;  // SOCI backend

  std::string Quote(std::string_view identifier) const;
  std::string ColumnType(const ColumnSpec& column) const;
  std::string ColumnDefinition(const ColumnSpec& column, bool adding) const;
  std::string CreateTable(const TableSpec& table) const;
  std::string AddColumn(std::string_view table, const ColumnSpec& column) const;
  std::string CreateIndex(const TableSpec& table, const IndexSpec& index) const;
  std::string DropIndex(const TableSpec& table, const IndexSpec& index) const;
  // Lists a table's column names with their declared character lengths
  // (NULL or 0 where none is declared, always 0 on SQLite) and, on MySQL,
  // their collations (NULL or '' elsewhere); bind the table name.
  std::string ColumnsQuery() const;
  // Counts an index by table and index name, for engines without
  // CREATE INDEX IF NOT EXISTS; empty when not needed.
  std::string IndexExistsQuery() const;

  // " LIMIT l OFFSET o" or the engine's form; `order_by` is required by SQL Server.
  std::string Paging(std::int64_t offset, std::int64_t limit, bool has_order) const;
  // INSERT ... that answers the new id as a one-column row, or "" when the
  // id is read afterwards (SQLite, MySQL).
  std::string InsertReturningId(std::string_view table,
                                const std::vector<std::string>& columns) const;
  std::string Insert(std::string_view table, const std::vector<std::string>& columns) const;
  std::string LastInsertIdQuery() const;
  std::string BeginTransaction() const;

 private:
  Engine engine_;
  std::string binary_collation_;
};

}  // namespace moku::db
