// Shared by the DAOs' implementations: running work on the database current
// at the call, and making a check-then-insert atomic against concurrent
// creators of the same row. Stateless; thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>

#include "db/handle.h"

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

// Runs `work(session)` on the current database through `run` and answers
// what `work` answers.
template <class F, class Runner>
auto Capture(const db::QueryFactory& factory, F& work, Runner&& run)
    -> std::invoke_result_t<F&, db::Session&> {
  using R = std::invoke_result_t<F&, db::Session&>;
  auto db = factory.Q();
  if (!db) return std::unexpected(db.error());
  std::optional<R> out;
  Work body = [&](db::Session& session) -> util::Result<void> {
    out.emplace(work(session));
    if (!*out) return std::unexpected(out->error());
    return {};
  };
  auto done = run(**db, body);
  if (!done) return std::unexpected(done.error());
  return std::move(*out);
}

// On a leased connection.
template <class F>
auto Run(const db::QueryFactory& factory, F&& work) {
  return Capture(factory, work,
                 [](const db::Database& db, const Work& body) { return db.Run(body); });
}

// In one transaction that commits when `work` succeeds.
template <class F>
auto Transaction(const db::QueryFactory& factory, F&& work) {
  return Capture(factory, work,
                 [](const db::Database& db, const Work& body) { return db.Transaction(body); });
}

// In one transaction, exclusive for `identity` (see ExclusiveTransaction).
template <class F>
auto CreateTransaction(const db::QueryFactory& factory, std::string_view identity, F&& work) {
  return Capture(factory, work, [identity](const db::Database& db, const Work& body) {
    return ExclusiveTransaction(db, identity, body);
  });
}

}  // namespace moku::dao::internal
