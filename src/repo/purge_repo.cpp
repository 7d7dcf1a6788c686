#include "repo/purge_repo.h"

#include <fmt/format.h>

#include "db/table.h"
#include "model/account.h"
#include "model/matter.h"
#include "repo/recycle_bin_repo.h"

namespace moku::repo {
namespace {

// Binds: now. Shares are deleted outright, so their deletion time is no
// soft deletion of the table's own.
constexpr const char* kSharesGone = "deleted_at IS NOT NULL OR expire_at < ?";
// {the charge rule}. Items that left the bin, but for those whose trashed
// matter still carries a charge.
constexpr const char* kRemovedItems =
    "SELECT r.mid FROM moku_recycle r WHERE r.deleted_at IS NOT NULL AND NOT EXISTS "
    "(SELECT 1 FROM moku_matter m WHERE m.id = r.mid AND m.deleted_at IS NOT NULL AND m.{})";
// {the charge rule}, {id placeholders}. A matter goes only when it carries
// no charge any more, an item of it left the bin after the matter was last
// trashed and no item of it is still in the bin: one recovered and trashed
// again belongs to its new item (perhaps not yet written by the server), and
// the server's object bookkeeping finds a folder's trashed files through its
// live item.
constexpr const char* kMatterGone =
    "NOT ({}) AND id IN ({}) AND EXISTS (SELECT 1 FROM moku_recycle r WHERE r.mid = "
    "moku_matter.id AND r.deleted_at >= moku_matter.deleted_at) AND NOT EXISTS (SELECT 1 FROM "
    "moku_recycle r WHERE r.mid = moku_matter.id AND r.deleted_at IS NULL)";
// {id placeholders}.
constexpr const char* kItemsOf = "mid IN ({})";

template <class R>
util::Result<void> Purged(db::Session& session, const db::Where& where = {}) {
  auto purged = db::Table<R>(R::Describe()).PurgeDeleted(session, where);
  if (!purged) return std::unexpected(purged.error());
  return {};
}

}  // namespace

util::Result<void> PurgeDBQuery::PurgeAccounts() const {
  // Each is tried whatever became of the others.
  util::Result<void> first;
  for (auto purged : {Purged<model::UserProfile>(session_), Purged<model::Storage>(session_),
                      Purged<model::User>(session_), Purged<model::UserKey>(session_)}) {
    if (!purged && first) first = purged;
  }
  return first;
}

util::Result<void> PurgeDBQuery::PurgeShares() const {
  auto purged = db::Table<model::Share>(model::Share::Describe())
                    .Delete(session_, {kSharesGone, {session_.Now().DbText()}, true});
  if (!purged) return std::unexpected(purged.error());
  return {};
}

util::Result<std::vector<std::int64_t>> PurgeDBQuery::RemovedItems(std::size_t batch) const {
  std::vector<std::int64_t> ids;
  std::string sql = fmt::format(kRemovedItems, internal::kCharged) +
                    session_.dialect().Paging(0, static_cast<std::int64_t>(batch), false);
  auto read =
      session_.Query(sql, {}, {db::ColumnKind::kInt}, [&ids](db::Row& row) -> util::Result<void> {
        if (const auto* id = std::get_if<std::int64_t>(&row[0])) {
          ids.push_back(*id);
        }
        return {};
      });
  if (!read) return std::unexpected(read.error());
  return ids;
}

util::Result<void> PurgeDBQuery::PurgeRemoved(const std::vector<std::int64_t>& mids) const {
  std::string marks = "?";
  for (std::size_t i = 1; i < mids.size(); ++i) marks += ", ?";
  db::Values values(mids.begin(), mids.end());
  if (auto matters = Purged<model::Matter>(
          session_, {fmt::format(kMatterGone, internal::kCharged, marks), values});
      !matters) {
    return matters;
  }
  return Purged<model::RecycleBin>(session_, {fmt::format(kItemsOf, marks), values});
}

}  // namespace moku::repo
