// UserDBQuery: users' storage quotas (moku_storage_quota). Usage changes are
// single relative statements, so concurrent calls neither lose updates nor
// take `used` below zero. Thread-safe: every call takes the current database
// from the factory and a session of its own.
#pragma once

#include <cstdint>

#include "db/database.h"
#include "db/handle.h"
#include "model/matter.h"
#include "util/result.h"

namespace moku::repo {

class UserDBQuery {
 public:
  explicit UserDBQuery(db::QueryFactory factory) : factory_(factory) {}

  // The user's live quota; "record not found" when there is none.
  util::Result<model::UserStorage> GetUserStorage(std::int64_t uid) const;
  // Adds the matter's size to its owner's usage; no check against the maximum.
  util::Result<void> UserStorageUsedIncr(const model::Matter& matter) const;
  // Takes the matter's size off its owner's usage, never below zero.
  util::Result<void> UserStorageUsedDecr(const model::Matter& matter) const;

 private:
  db::QueryFactory factory_;
};

namespace internal {

// The usage changes on the caller's session, for changes that must commit
// together with others (a confirmed upload, a purge). Every live quota row
// of the user changes; `used` never falls below zero.
util::Result<void> AddUsed(db::Session& session, std::int64_t uid, std::int64_t amount);
util::Result<void> TakeUsed(db::Session& session, std::int64_t uid, std::int64_t amount);
// Lock the user's live quota rows until the transaction ends, without
// changing them: LockQuota all of them, LockQuotaWithRoom those whose usage
// leaves room for `size` (used + size < max; `size` is not negative),
// answering how many it locked. A transaction that writes both matter rows
// and the quota takes the quota row first, as a file's creation does, so
// that neither waits for the other's rows while holding its own.
util::Result<void> LockQuota(db::Session& session, std::int64_t uid);
util::Result<std::int64_t> LockQuotaWithRoom(db::Session& session, std::int64_t uid,
                                             std::int64_t size);

}  // namespace internal

}  // namespace moku::repo
