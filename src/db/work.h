// How repositories and DAOs reach the database current at each call: one
// leased session per operation, or one transaction. Stateless; thread-safe.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "db/handle.h"

namespace moku::db {

template <class Work>
using WorkResult = std::invoke_result_t<Work&, Session&>;

// Runs `work(session)` through `run` (a database's Run or Transaction, or a
// runner built on them) on the current database; answers the work's own result.
template <class Work, class Runner>
WorkResult<Work> Through(const QueryFactory& factory, Work& work, Runner&& run) {
  auto database = factory.Q();
  if (!database) return std::unexpected(database.error());
  std::optional<WorkResult<Work>> answer;
  auto body = [&](Session& session) -> util::Result<void> {
    answer.emplace(work(session));
    if (!*answer) return std::unexpected(answer->error());
    return {};
  };
  auto done = run(**database, body);
  if (!done) return std::unexpected(done.error());
  return std::move(*answer);
}

// On one leased session.
template <class Work>
WorkResult<Work> WithSession(const QueryFactory& factory, Work&& work) {
  return Through(factory, work, [](const Database& db, const auto& body) { return db.Run(body); });
}

// In one transaction that commits when `work` succeeds.
template <class Work>
WorkResult<Work> InTransaction(const QueryFactory& factory, Work&& work) {
  return Through(factory, work,
                 [](const Database& db, const auto& body) { return db.Transaction(body); });
}

}  // namespace moku::db
