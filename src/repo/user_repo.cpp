#include "repo/user_repo.h"

#include <limits>

#include "db/table.h"
#include "repo/session.h"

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
    "updated = ? WHERE id = ? AND deleted IS NULL";

const db::Table<UserStorage>& Quotas() {
  static const db::Table<UserStorage> table(UserStorage::Describe());
  return table;
}

}  // namespace

util::Result<UserStorage> UserDBQuery::GetUserStorage(std::int64_t uid) const {
  return internal::WithSession(factory_, [&](Session& s) {
    return Quotas().First(s, {kByUid, {uid}});
  });
}

util::Result<void> UserDBQuery::UserStorageUsedIncr(const model::Matter& matter) const {
  return internal::WithSession(factory_, [&](Session& s) -> util::Result<void> {
    auto added = s.Exec(kUsedIncr, {matter.size, s.Now().DbText(), matter.uid});
    if (!added) return std::unexpected(added.error());
    return {};
  });
}

util::Result<void> UserDBQuery::UserStorageUsedDecr(const model::Matter& matter) const {
  // Sizes compare as unsigned: a negative one is above any usage, so all of
  // it goes.
  std::int64_t amount = matter.size < 0 ? std::numeric_limits<std::int64_t>::max() : matter.size;
  return internal::WithSession(factory_, [&](Session& s) -> util::Result<void> {
    auto quota = Quotas().First(s, {kByUid, {matter.uid}});
    if (!quota) return std::unexpected(quota.error());
    auto taken = s.Exec(kUsedDecr, {amount, amount, s.Now().DbText(), quota->id});
    if (!taken) return std::unexpected(taken.error());
    return {};
  });
}

}  // namespace moku::repo
