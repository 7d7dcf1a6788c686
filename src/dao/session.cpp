/*
 * Runs a check-then-insert so that callers naming the same identity take turns.
 * ExclusiveTransaction picks the means by engine: MySQL goes through MysqlExclusive, which puts a
 * hand-driven transaction inside a named lock, PostgreSQL takes an advisory lock as the first
 * statement of a transaction, and the other engines get the transaction alone. Both locks are
 * keyed by Digest of the identity, so two identities that share a digest merely wait for each
 * other.
 */
#include "dao/session.h"

#include <cstdint>

#include <fmt/format.h>

namespace moku::dao::internal {
namespace {

// The lock function returns void; counting its single row gives QueryInt a number to read.
constexpr const char* kPostgresLock =
    "SELECT COUNT(*) FROM (SELECT pg_advisory_xact_lock(?)) AS held";
constexpr const char* kMysqlLock = "SELECT GET_LOCK(?, ?)";
constexpr const char* kMysqlUnlock = "SELECT RELEASE_LOCK(?)";
constexpr const char* kMysqlBegin = "START TRANSACTION";
constexpr const char* kMysqlCommit = "COMMIT";
constexpr const char* kMysqlRollback = "ROLLBACK";

constexpr std::int64_t kMysqlLockSeconds = 30;
constexpr const char* kLockTimeout = "timed out waiting for a concurrent creation";

// 64-bit FNV-1a: stable across processes, so that every server sharing the
// database takes the same lock for the same row.
std::uint64_t Digest(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  // Unsigned bytes matter: a signed char above 0x7F would sign-extend and change the digest.
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// The named lock is the connection's, not the transaction's: it must be
// released before the connection goes back to the pool, whatever happens.
class MysqlNamedLock {
 public:
  explicit MysqlNamedLock(db::Session& session, std::string name)
      : session_(session), name_(std::move(name)) {}
  ~MysqlNamedLock() {
    // Only a granted lock is released. The result is dropped because a destructor has no way to
    // report it.
    if (held_) (void)session_.QueryInt(kMysqlUnlock, {name_});
  }
  MysqlNamedLock(const MysqlNamedLock&) = delete;
  MysqlNamedLock& operator=(const MysqlNamedLock&) = delete;

  util::Result<void> Acquire() {
    auto granted = session_.QueryInt(kMysqlLock, {name_, kMysqlLockSeconds});
    if (!granted) return std::unexpected(granted.error());
    // GET_LOCK answers 1 when granted and 0 when the wait runs out.
    if (*granted != 1) return util::Fail(kLockTimeout, util::ErrorKind::kUnavailable);
    held_ = true;
    return {};
  }

 private:
  db::Session& session_;
  std::string name_;
  bool held_ = false;
};

util::Result<void> MysqlExclusive(const db::Database& db, std::string_view identity,
                                  const Work& work) {
  return db.Run([&](db::Session& session) -> util::Result<void> {
    // Declared ahead of START TRANSACTION, so its destructor runs after the commit or rollback on
    // every path out. Released earlier, the next creator could check before this row is visible.
    MysqlNamedLock lock(session, fmt::format("moku:{:016x}", Digest(identity)));
    if (auto acquired = lock.Acquire(); !acquired) return acquired;
    if (auto begun = session.Exec(kMysqlBegin); !begun) return std::unexpected(begun.error());
    util::Result<void> result;
    try {
      result = work(session);
    } catch (...) {
      (void)session.Exec(kMysqlRollback);
      throw;
    }
    if (!result) {
      (void)session.Exec(kMysqlRollback);
      return result;
    }
    if (auto committed = session.Exec(kMysqlCommit); !committed) {
      (void)session.Exec(kMysqlRollback);
      return std::unexpected(committed.error());
    }
    return {};
  });
}

}  // namespace

util::Result<void> ExclusiveTransaction(const db::Database& db, std::string_view identity,
                                        const Work& work) {
  switch (db.dialect().engine()) {
    case db::Engine::kMysql:
      return MysqlExclusive(db, identity, work);
    case db::Engine::kPostgres:
      return db.Transaction([&](db::Session& session) -> util::Result<void> {
        // The advisory lock takes a signed 64-bit key. The cast maps digests from 2^63 up to
        // negative numbers, and distinct digests stay distinct.
        auto held = session.QueryInt(kPostgresLock, {static_cast<std::int64_t>(Digest(identity))});
        if (!held) return std::unexpected(held.error());
        return work(session);
      });
    case db::Engine::kSqlite:
    case db::Engine::kSqlServer:
      break;
  }
  return db.Transaction(work);
}

}  // namespace moku::dao::internal
