// Shared by the DAOs' implementations: making a check-then-insert atomic
// against concurrent creators of the same row (db/work.h runs the rest).
// Stateless; thread-safe.
#pragma once

#include <functional>
#include <string_view>

#include "db/work.h"

namespace moku::dao::internal {

using Work = std::function<util::Result<void>(db::Session&)>;

// Runs `work` in one transaction during which no other caller holding the
// same `identity` (say "moku_user.email:bob@example.com") runs its own, so
// that its existence check sees the rows this one inserts. SQLite: the
// transaction takes the write lock up front. PostgreSQL: an advisory lock
// on a digest of `identity`, held to the transaction's end. MariaDB: a
// named lock taken before the transaction and released after its commit,
// as InnoDB's gap locks would let both creators in and deadlock one of
// them. SQL Server: a plain transaction, no more.
util::Result<void> ExclusiveTransaction(const db::Database& db, std::string_view identity,
                                        const Work& work);

// In one transaction, exclusive for `identity` (see ExclusiveTransaction).
template <class F>
auto CreateTransaction(const db::QueryFactory& factory, std::string_view identity, F&& work) {
  return db::Through(factory, work, [identity](const db::Database& db, const Work& body) {
    return ExclusiveTransaction(db, identity, body);
  });
}

}  // namespace moku::dao::internal
