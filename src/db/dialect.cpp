#include "db/dialect.h"

#include <initializer_list>

#include <fmt/format.h>

namespace moku::db {
namespace {

std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// SOCI reads key=value pairs; values with blanks or quotes are quoted.
std::string ConnValue(std::string_view value) {
  if (!value.empty() && value.find_first_of(" '\"\\") == std::string_view::npos) {
    return std::string(value);
  }
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// "user:password@tcp(host:port)/db?charset=utf8mb4&parseTime=True".
util::Result<std::string> MysqlConnect(std::string_view dsn) {
  if (dsn.find('@') == std::string_view::npos && dsn.find('=') != std::string_view::npos &&
      dsn.find('/') == std::string_view::npos) {
    return std::string(dsn);  // already SOCI's form
  }
  std::size_t slash = dsn.rfind('/');
  if (slash == std::string_view::npos) {
    return util::Fail("invalid DSN: missing the slash separating the database name",
                      util::ErrorKind::kInvalid);
  }
  std::string_view head = dsn.substr(0, slash), tail = dsn.substr(slash + 1);
  std::string_view credentials, address = head;
  if (std::size_t at = head.rfind('@'); at != std::string_view::npos) {
    credentials = head.substr(0, at);
    address = head.substr(at + 1);
  }
  std::string out;
  if (!credentials.empty()) {
    std::size_t colon = credentials.find(':');
    out += "user=" + ConnValue(credentials.substr(0, colon));
    if (colon != std::string_view::npos) {
      out += " password=" + ConnValue(credentials.substr(colon + 1));
    }
  }
  std::string_view protocol = address, target;
  if (std::size_t open = address.find('('); open != std::string_view::npos) {
    if (address.back() != ')') {
      return util::Fail("invalid DSN: network address not terminated", util::ErrorKind::kInvalid);
    }
    protocol = address.substr(0, open);
    target = address.substr(open + 1, address.size() - open - 2);
  }
  if (protocol == "unix") {
    out += " unix_socket=" + ConnValue(target);
  } else if (!protocol.empty() && protocol != "tcp") {
    return util::Fail(fmt::format("invalid DSN: unknown network {}", protocol),
                      util::ErrorKind::kInvalid);
  } else {
    std::string_view host = target.empty() ? std::string_view("127.0.0.1") : target;
    std::string_view port = "3306";
    if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    out += " host=" + ConnValue(host) + " port=" + ConnValue(port);
  }
  std::size_t question = tail.find('?');
  out += " db=" + ConnValue(tail.substr(0, question));
  std::string charset = "utf8mb4";
  if (question != std::string_view::npos) {
    std::string_view params = tail.substr(question + 1);
    for (std::size_t pos = 0; pos <= params.size();) {
      std::size_t amp = params.find('&', pos);
      std::string_view pair = params.substr(pos, amp == std::string_view::npos ? amp : amp - pos);
      if (pair.rfind("charset=", 0) == 0) charset = pair.substr(8);
      if (amp == std::string_view::npos) break;
      pos = amp + 1;
    }
  }
  out += " charset=" + ConnValue(charset.substr(0, charset.find(',')));
  return out.substr(out[0] == ' ' ? 1 : 0);
}

// A server that takes the connection and never answers would hold the
// caller (the installation among them) for as long as the client library
// waits, which is forever: each bound is added unless the DSN names its own.
std::string WithBounds(std::string connect, char separator,
                       std::initializer_list<std::string_view> keys, std::chrono::seconds bound) {
  for (std::string_view key : keys) {
    if (connect.find(key) != std::string::npos) continue;
    connect += fmt::format("{}{}={}", separator, key, bound.count());
    separator = separator == '?' ? '&' : separator;
  }
  return connect;
}

// libpq takes keyword pairs, or a URL whose query holds the same keywords.
// Its statement bound is set once connected (see Database).
std::string PostgresConnect(std::string_view dsn, std::chrono::seconds bound) {
  bool url = dsn.find("://") != std::string_view::npos;
  char separator = !url ? ' ' : dsn.find('?') == std::string_view::npos ? '?' : '&';
  return WithBounds(std::string(dsn), separator, {"connect_timeout"}, bound);
}

// "sqlserver://user:password@host:port?database=db" for the FreeTDS ODBC driver.
util::Result<std::string> SqlServerConnect(std::string_view dsn) {
  constexpr std::string_view kScheme = "sqlserver://";
  if (dsn.rfind(kScheme, 0) != 0) return std::string(dsn);  // a raw ODBC string
  std::string_view rest = dsn.substr(kScheme.size());
  std::size_t question = rest.find('?');
  std::string_view authority = rest.substr(0, question);
  std::string_view query = question == std::string_view::npos ? "" : rest.substr(question + 1);
  std::string out = "DRIVER={FreeTDS};TDS_Version=7.4;";
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view credentials = authority.substr(0, at);
    authority = authority.substr(at + 1);
    std::size_t colon = credentials.find(':');
    out += fmt::format("UID={};", credentials.substr(0, colon));
    if (colon != std::string_view::npos)
      out += fmt::format("PWD={{{}}};", credentials.substr(colon + 1));
  }
  std::string_view host = authority.substr(0, authority.find('/')), port = "1433";
  if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  out += fmt::format("SERVER={};PORT={};", host, port);
  for (std::size_t pos = 0; pos < query.size();) {
    std::size_t amp = query.find('&', pos);
    std::string_view pair = query.substr(pos, amp == std::string_view::npos ? amp : amp - pos);
    if (pair.rfind("database=", 0) == 0) out += fmt::format("DATABASE={};", pair.substr(9));
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

}  // namespace

Engine EngineFromDriver(std::string_view driver) {
  if (driver == "mysql") return Engine::kMysql;
  if (driver == "postgres") return Engine::kPostgres;
  if (driver == "sqlserver") return Engine::kSqlServer;
  return Engine::kSqlite;
}

util::Result<std::string> ConnectString(Engine engine, std::string_view dsn,
                                        std::chrono::seconds bound) {
  switch (engine) {
    case Engine::kSqlite:
      if (dsn.empty()) {
        return util::Fail("sqlite: the database file name is empty", util::ErrorKind::kInvalid);
      }
      return "db=" + ConnValue(dsn) + " timeout=5";
    case Engine::kPostgres:
      return PostgresConnect(dsn, bound);
    case Engine::kMysql: {
      auto connect = MysqlConnect(dsn);
      if (!connect) return connect;
      return WithBounds(std::move(*connect), ' ',
                        {"connect_timeout", "read_timeout", "write_timeout"}, bound);
    }
    case Engine::kSqlServer:
      return SqlServerConnect(dsn);
  }
  return util::Fail("unknown engine");
}

const char* Dialect::BackendName() const {
  switch (engine_) {
    case Engine::kMysql:
      return "mysql";
    case Engine::kPostgres:
      return "postgresql";
    case Engine::kSqlServer:
      return "odbc";
    case Engine::kSqlite:
      break;
  }
  return "sqlite3";
}

std::string Dialect::Quote(std::string_view identifier) const {
  switch (engine_) {
    case Engine::kMysql:
      return fmt::format("`{}`", identifier);
    case Engine::kSqlServer:
      return fmt::format("[{}]", identifier);
    default:
      return fmt::format("\"{}\"", identifier);
  }
}

std::string Dialect::ColumnType(const ColumnSpec& column) const {
  const bool sqlite = engine_ == Engine::kSqlite, mysql = engine_ == Engine::kMysql;
  const bool mssql = engine_ == Engine::kSqlServer;
  std::string binary =
      mysql && column.binary ? " CHARACTER SET utf8mb4 COLLATE " + binary_collation_ : "";
  switch (column.kind) {
    case ColumnKind::kInt:
    case ColumnKind::kUInt: {
      bool is_unsigned = column.kind == ColumnKind::kUInt;
      if (sqlite) return "INTEGER";
      if (column.size > 0 && column.size <= 8) {
        if (mysql) return is_unsigned ? "TINYINT UNSIGNED" : "TINYINT";
        return mssql && is_unsigned ? "TINYINT" : "SMALLINT";
      }
      if (column.size > 0 && column.size <= 16)
        return mysql && is_unsigned ? "SMALLINT UNSIGNED" : "SMALLINT";
      if (column.size > 0 && column.size <= 32)
        return mysql && is_unsigned ? "INT UNSIGNED" : "INTEGER";
      return mysql && is_unsigned ? "BIGINT UNSIGNED" : "BIGINT";
    }
    case ColumnKind::kString:
      if (sqlite) return fmt::format("VARCHAR({})", column.size);
      if (mssql) return fmt::format("NVARCHAR({})", column.size);
      return fmt::format("VARCHAR({}){}", column.size, binary);
    case ColumnKind::kText:
      if (mysql) return "LONGTEXT" + binary;
      return mssql ? "NVARCHAR(MAX)" : "TEXT";
    case ColumnKind::kTime:
      if (sqlite) return "TEXT";
      if (mysql) return "DATETIME(6)";
      return mssql ? "DATETIME2(6)" : "TIMESTAMP(6)";
    case ColumnKind::kOpts:
      return mssql ? "NVARCHAR(MAX)" : "TEXT";
  }
  return "TEXT";
}

std::string Dialect::ColumnDefinition(const ColumnSpec& column, bool adding) const {
  std::string name = Quote(column.name);
  if (column.role == ColumnRole::kId) {
    switch (engine_) {
      case Engine::kSqlite:
        return name + " INTEGER PRIMARY KEY AUTOINCREMENT";
      case Engine::kPostgres:
        return name + " BIGSERIAL PRIMARY KEY";
      case Engine::kMysql:
        return name + " BIGINT AUTO_INCREMENT PRIMARY KEY";
      case Engine::kSqlServer:
        return name + " BIGINT IDENTITY(1,1) PRIMARY KEY";
    }
  }
  std::string definition = name + " " + ColumnType(column);
  if (column.nullable) return definition + " NULL";
  definition += " NOT NULL";
  // Rows that exist when a column is added need a value for it.
  if (adding) {
    if (ReadsAsInteger(column.kind)) {
      definition += " DEFAULT 0";
    } else if (column.kind == ColumnKind::kTime) {
      definition += " DEFAULT '0001-01-01 00:00:00'";
    } else {
      definition += " DEFAULT ''";
    }
  }
  return definition;
}

std::string Dialect::CreateTable(const TableSpec& table) const {
  std::vector<std::string> columns;
  for (const auto& column : table.columns) columns.push_back(ColumnDefinition(column, false));
  std::string sql = fmt::format("CREATE TABLE {} ({})", Quote(table.name), Join(columns, ", "));
  if (engine_ == Engine::kMysql) sql += " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
  return sql;
}

std::string Dialect::AddColumn(std::string_view table, const ColumnSpec& column) const {
  std::string_view keyword = engine_ == Engine::kSqlServer ? "ADD" : "ADD COLUMN";
  return fmt::format("ALTER TABLE {} {} {}", Quote(table), keyword, ColumnDefinition(column, true));
}

std::string Dialect::CreateIndex(const TableSpec& table, const IndexSpec& index) const {
  std::vector<std::string> columns;
  for (const auto& name : index.columns) {
    auto it = std::find_if(table.columns.begin(), table.columns.end(),
                           [&](const ColumnSpec& c) { return c.name == name; });
    bool unbounded = it != table.columns.end() &&
                     (it->kind == ColumnKind::kText || it->kind == ColumnKind::kOpts);
    if (unbounded && engine_ == Engine::kMysql) {
      columns.push_back(Quote(name) + "(255)");  // MySQL indexes a prefix of long text
    } else if (unbounded && engine_ == Engine::kSqlServer) {
      continue;  // NVARCHAR(MAX) cannot be an index key
    } else {
      columns.push_back(Quote(name));
    }
  }
  if (columns.empty()) return {};  // nothing this engine can index
  std::string_view if_not_exists =
      engine_ == Engine::kSqlite || engine_ == Engine::kPostgres ? "IF NOT EXISTS " : "";
  return fmt::format("CREATE INDEX {}{} ON {} ({})", if_not_exists, Quote(index.name),
                     Quote(table.name), Join(columns, ", "));
}

std::string Dialect::DropIndex(const TableSpec& table, const IndexSpec& index) const {
  if (engine_ == Engine::kSqlite || engine_ == Engine::kPostgres) {
    return "DROP INDEX IF EXISTS " + Quote(index.name);
  }
  return fmt::format("DROP INDEX {} ON {}", Quote(index.name), Quote(table.name));
}

// "nopad" sorts after "0900", so MariaDB's name comes first where both exist.
std::string Dialect::ExactCollationQuery() const {
  if (engine_ != Engine::kMysql) return {};
  return fmt::format(
      "SELECT collation_name FROM information_schema.collations WHERE collation_name IN "
      "('{}', '{}') ORDER BY collation_name DESC",
      kMariadbExactCollation, kMysqlExactCollation);
}

std::string Dialect::ColumnsQuery() const {
  switch (engine_) {
    case Engine::kSqlite:
      return "SELECT name, 0, '' FROM pragma_table_info(?)";
    case Engine::kPostgres:
      return "SELECT column_name, character_maximum_length, '' FROM information_schema.columns "
             "WHERE table_schema = current_schema() AND table_name = ?";
    case Engine::kMysql:
      return "SELECT column_name, character_maximum_length, collation_name FROM "
             "information_schema.columns WHERE table_schema = DATABASE() AND table_name = ?";
    case Engine::kSqlServer:
      return "SELECT column_name, character_maximum_length, '' FROM information_schema.columns "
             "WHERE table_name = ?";
  }
  return {};
}

std::string Dialect::IndexExistsQuery() const {
  switch (engine_) {
    case Engine::kMysql:
      return "SELECT COUNT(*) FROM information_schema.statistics "
             "WHERE table_schema = DATABASE() AND table_name = ? AND index_name = ?";
    case Engine::kSqlServer:
      return "SELECT COUNT(*) FROM sys.indexes WHERE object_id = OBJECT_ID(?) AND name = ?";
    default:
      return {};
  }
}

std::string Dialect::Paging(std::int64_t offset, std::int64_t limit, bool has_order) const {
  if (offset <= 0 && limit < 0) return {};
  if (engine_ == Engine::kSqlServer) {
    std::string sql = has_order ? "" : " ORDER BY (SELECT NULL)";
    sql += fmt::format(" OFFSET {} ROWS", offset > 0 ? offset : 0);
    if (limit >= 0) sql += fmt::format(" FETCH NEXT {} ROWS ONLY", limit);
    return sql;
  }
  std::string sql;
  if (limit >= 0) {
    sql = fmt::format(" LIMIT {}", limit);
  } else if (engine_ == Engine::kSqlite) {
    sql = " LIMIT -1";
  } else if (engine_ == Engine::kMysql) {
    sql = " LIMIT 18446744073709551615";
  }
  if (offset > 0) sql += fmt::format(" OFFSET {}", offset);
  return sql;
}

std::string Dialect::Insert(std::string_view table, const std::vector<std::string>& columns) const {
  std::vector<std::string> quoted, marks;
  for (const auto& column : columns) {
    quoted.push_back(Quote(column));
    marks.emplace_back("?");
  }
  return fmt::format("INSERT INTO {} ({}) VALUES ({})", Quote(table), Join(quoted, ", "),
                     Join(marks, ", "));
}

std::string Dialect::InsertReturningId(std::string_view table,
                                       const std::vector<std::string>& columns) const {
  std::string insert = Insert(table, columns);
  if (engine_ == Engine::kPostgres) return insert + " RETURNING " + Quote("id");
  if (engine_ == Engine::kSqlServer) {
    std::size_t values = insert.find(" VALUES ");
    return insert.substr(0, values) + " OUTPUT INSERTED." + Quote("id") + insert.substr(values);
  }
  return {};
}

std::string Dialect::LastInsertIdQuery() const {
  return engine_ == Engine::kMysql ? "SELECT LAST_INSERT_ID()" : "SELECT last_insert_rowid()";
}

std::string Dialect::BeginTransaction() const {
  // SQLite takes the write lock up front, so concurrent writers wait on the
  // busy timeout instead of failing when a read transaction upgrades.
  return engine_ == Engine::kSqlite ? "BEGIN IMMEDIATE" : "";
}

}  // namespace moku::db
