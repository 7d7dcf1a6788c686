#include "repo/recycle_bin_repo.h"

#include <algorithm>

#include <fmt/format.h>

#include "db/work.h"
#include "repo/user_repo.h"

namespace moku::repo {
namespace {

using db::Session;
using model::RecycleBin;

constexpr const char* kByAlias = "alias = ?";
constexpr const char* kById = "id = ?";
constexpr const char* kOwnerIs = "uid = ? AND sid = ?";
constexpr const char* kNewestFirst = "id DESC";
// {the charge rule}, {key placeholders}. Binds: uid, sid, then the keys.
// Rows in any state: the charge of a purged row whose object a copy kept
// waits here.
constexpr const char* kChargedFor =
    "SELECT COALESCE(SUM(charged), 0) FROM moku_matter WHERE uid = ? AND sid = ? AND {} AND "
    "object IN ({})";
constexpr const char* kClearChargesFor =
    "UPDATE moku_matter SET charged = 0 WHERE uid = ? AND sid = ? AND {} AND object IN ({})";
// Keys per statement: far below any engine's limit on parameters.
constexpr std::size_t kKeyBatch = 500;

const db::Table<RecycleBin>& Items() {
  static const db::Table<RecycleBin> table(RecycleBin::Describe());
  return table;
}

// Takes the charges of the owner's rows holding one of the keys off those
// rows and answers their sum.
util::Result<std::int64_t> ClearCharges(Session& session, const RecycleBin& item,
                                        const std::vector<std::string>& keys) {
  std::int64_t charged = 0;
  for (std::size_t start = 0; start < keys.size(); start += kKeyBatch) {
    const std::size_t end = std::min(keys.size(), start + kKeyBatch);
    std::string marks = "?";
    for (std::size_t i = start + 1; i < end; ++i) marks += ", ?";
    db::Values values{item.uid, item.sid};
    values.insert(values.end(), keys.begin() + start, keys.begin() + end);
    auto sum = session.QueryInt(fmt::format(kChargedFor, internal::kCharged, marks), values);
    if (!sum) return std::unexpected(sum.error());
    auto cleared = session.Exec(fmt::format(kClearChargesFor, internal::kCharged, marks), values);
    if (!cleared) return std::unexpected(cleared.error());
    charged += *sum;
  }
  return charged;
}

}  // namespace

util::Result<RecycleBin> RecycleBinDBQuery::Find(const std::string& alias) const {
  return db::WithSession(factory_, [&](Session& s) {
    return Items().First(s, {kByAlias, {alias}});
  });
}

util::Result<db::Page<RecycleBin>> RecycleBinDBQuery::FindAll(
    const RecycleBinFindOptions& options) const {
  const db::Where where{kOwnerIs, {options.uid, options.sid}};
  return db::WithSession(factory_, [&](Session& s) -> util::Result<db::Page<RecycleBin>> {
    if (options.page.limit != 0) {
      return Items().List(s, where, {.order_by = kNewestFirst, .page = options.page});
    }
    auto rows = Items().Find(s, where, {.order_by = kNewestFirst});
    if (!rows) return std::unexpected(rows.error());
    return db::Page<RecycleBin>{std::move(*rows), 0};  // unpaged listings report no total
  });
}

util::Result<void> RecycleBinDBQuery::Create(RecycleBin& item) const {
  return db::WithSession(factory_, [&](Session& s) { return Items().Insert(s, item); });
}

util::Result<void> RecycleBinDBQuery::Delete(const std::string& alias) const {
  return db::WithSession(factory_, [&](Session& s) -> util::Result<void> {
    auto item = Items().First(s, {kByAlias, {alias}});
    if (!item) return std::unexpected(item.error());
    auto deleted = Items().SoftDelete(s, {kById, {item->id}});
    if (!deleted) return std::unexpected(deleted.error());
    return {};
  });
}

util::Result<std::int64_t> RecycleBinDBQuery::Purge(
    const RecycleBin& item, const std::vector<std::string>& removed_keys) const {
  return db::InTransaction(factory_, [&](Session& s) -> util::Result<std::int64_t> {
    // The quota row before any matter row, in the order of a file's creation:
    // on MySQL the cleared rows' index gaps could otherwise hold up a
    // creation that holds the quota row this purge then waits for.
    if (auto locked = internal::LockQuota(s, item.uid); !locked) {
      return std::unexpected(locked.error());
    }
    // The item is the gate: of two purges of it only one removes it.
    auto removed = Items().SoftDelete(s, {kById, {item.id}});
    if (!removed) return std::unexpected(removed.error());
    if (*removed == 0) return db::RecordNotFound();
    auto refund = ClearCharges(s, item, removed_keys);
    if (!refund) return std::unexpected(refund.error());
    if (*refund > 0) {
      if (auto taken = internal::TakeUsed(s, item.uid, *refund); !taken) {
        return std::unexpected(taken.error());
      }
    }
    return *refund;
  });
}

}  // namespace moku::repo
