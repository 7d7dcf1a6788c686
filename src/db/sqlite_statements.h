// Prepared statements of one SQLite connection, compiled on first use and
// kept for the connection's life, so that a hot query costs one bind and its
// steps instead of a parse and a plan each time. Not thread-safe: used only by
// whoever holds the connection's lease.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/value.h"
#include "util/result.h"
#include "util/text_hash.h"

namespace soci {
class session;
}
namespace sqlite_api {
struct sqlite3;
}

namespace moku::db {

class SqliteStatements {
 public:
  // `connection` must be an open SQLite session that outlives this object.
  explicit SqliteStatements(soci::session& connection);
  ~SqliteStatements();
  SqliteStatements(const SqliteStatements&) = delete;
  SqliteStatements& operator=(const SqliteStatements&) = delete;

  // Turns off SQLite's own per-connection locking: every connection is held
  // by one thread at a time. Call before the first connection opens.
  static void UseWithoutConnectionLocks();

  // Statements use "?" placeholders. A text holding more than one statement
  // is not for this cache (Cacheable is false); run it some other way.
  bool Cacheable(std::string_view sql);
  util::Result<std::int64_t> Exec(std::string_view sql, const Values& values);
  util::Result<void> Query(std::string_view sql, const Values& values,
                           const std::vector<ColumnKind>& kinds,
                           const std::function<util::Result<void>(Row&)>& on_row);
  // The rowid the connection's last successful INSERT gave; 0 before any.
  std::int64_t LastInsertId() const;

 private:
  struct Statement;
  Statement* Prepared(std::string_view sql);

  sqlite_api::sqlite3* connection_;
  std::unordered_map<std::string, Statement*, util::TextHash, std::equal_to<>> statements_;
};

}  // namespace moku::db
