#include "repo/user_repo.h"

#include <limits>

#include "db/table.h"
#include "db/work.h"

namespace moku::repo {
namespace {

using db::Session;
using model::UserStorage;

constexpr const char* kByUid = "uid = ?";
constexpr const char* kUsedIncr =
    "UPDATE moku_storage_quota SET used = used + ?, updated = ? WHERE uid = ? AND deleted IS NULL";
// The amount is the smaller of `used` and the size, chosen by the statement
// that subtracts it: concurrent decrements cannot pass zero, and no negative
// intermediate appears (MySQL's column is unsigned). Valid on all four engines.
constexpr const char* kUsedDecr =
    "UPDATE moku_storage_quota SET used = used - CASE WHEN used < ? THEN used ELSE ? END, "
    "updated = ? WHERE uid = ? AND deleted IS NULL";

// An update that changes nothing locks the rows on every engine.
constexpr const char* kLock =
    "UPDATE moku_storage_quota SET used = used WHERE uid = ? AND deleted IS NULL";
// The room test cannot overflow: max - size is taken only when size < max,
// and a size of max or more leaves used < 0, never true. Binds: uid, size, size.
constexpr const char* kLockWithRoom =
    "UPDATE moku_storage_quota SET used = used WHERE uid = ? AND deleted IS NULL AND "
    "used < max - CASE WHEN max > ? THEN ? ELSE max END";

const db::Table<UserStorage>& Quotas() {
  static const db::Table<UserStorage> table(UserStorage::Describe());
  return table;
}

}  // namespace

util::Result<UserStorage> UserDBQuery::GetUserStorage(std::int64_t uid) const {
  return db::WithSession(factory_, [&](Session& s) { return Quotas().First(s, {kByUid, {uid}}); });
}

util::Result<void> UserDBQuery::UserStorageUsedIncr(const model::Matter& matter) const {
  return db::WithSession(factory_,
                         [&](Session& s) { return internal::AddUsed(s, matter.uid, matter.size); });
}

util::Result<void> UserDBQuery::UserStorageUsedDecr(const model::Matter& matter) const {
  return db::WithSession(factory_, [&](Session& s) -> util::Result<void> {
    auto quota = Quotas().First(s, {kByUid, {matter.uid}});
    if (!quota) return std::unexpected(quota.error());
    return internal::TakeUsed(s, matter.uid, matter.size);
  });
}

namespace internal {

util::Result<void> AddUsed(Session& session, std::int64_t uid, std::int64_t amount) {
  auto added = session.Exec(kUsedIncr, {amount, session.Now().DbText(), uid});
  if (!added) return std::unexpected(added.error());
  return {};
}

util::Result<void> TakeUsed(Session& session, std::int64_t uid, std::int64_t amount) {
  // Amounts compare as unsigned: a negative one is above any usage, so all
  // of it goes.
  if (amount < 0) amount = std::numeric_limits<std::int64_t>::max();
  auto taken = session.Exec(kUsedDecr, {amount, amount, session.Now().DbText(), uid});
  if (!taken) return std::unexpected(taken.error());
  return {};
}

util::Result<void> LockQuota(Session& session, std::int64_t uid) {
  auto locked = session.Exec(kLock, {uid});
  if (!locked) return std::unexpected(locked.error());
  return {};
}

util::Result<std::int64_t> LockQuotaWithRoom(Session& session, std::int64_t uid,
                                             std::int64_t size) {
  return session.Exec(kLockWithRoom, {uid, size, size});
}

}  // namespace internal

}  // namespace moku::repo
