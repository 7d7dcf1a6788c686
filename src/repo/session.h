// How the repositories reach the database: the handle current at each call,
// one leased session per operation, or one transaction. Stateless;
// thread-safe.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "db/handle.h"

namespace moku::repo::internal {

template <class Work>
using WorkResult = std::invoke_result_t<Work&, db::Session&>;

// Runs `work` on a session of the current database, or in a transaction that
// commits when it succeeds. Answers the work's own result.
template <class Work>
WorkResult<Work> WithSession(const db::QueryFactory& factory, Work&& work,
                             bool transaction = false) {
  auto database = factory.Q();
  if (!database) return std::unexpected(database.error());
  std::optional<WorkResult<Work>> answer;
  auto body = [&](db::Session& session) -> util::Result<void> {
    answer.emplace(work(session));
    if (!*answer) return std::unexpected(answer->error());
    return {};
  };
  auto done = transaction ? (*database)->Transaction(body) : (*database)->Run(body);
  if (!done) return std::unexpected(done.error());
  return std::move(*answer);
}

template <class Work>
WorkResult<Work> InTransaction(const db::QueryFactory& factory, Work&& work) {
  return WithSession(factory, std::forward<Work>(work), true);
}

}  // namespace moku::repo::internal
