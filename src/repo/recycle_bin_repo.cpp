#include "repo/recycle_bin_repo.h"

#include "repo/session.h"

namespace moku::repo {
namespace {

using db::Session;
using model::RecycleBin;

constexpr const char* kByAlias = "alias = ?";
constexpr const char* kById = "id = ?";
constexpr const char* kOwnerIs = "uid = ? AND sid = ?";
constexpr const char* kNewestFirst = "id DESC";

const db::Table<RecycleBin>& Items() {
  static const db::Table<RecycleBin> table(RecycleBin::Describe());
  return table;
}

}  // namespace

util::Result<RecycleBin> RecycleBinDBQuery::Find(const std::string& alias) const {
  return internal::WithSession(factory_, [&](Session& s) {
    return Items().First(s, {kByAlias, {alias}});
  });
}

util::Result<db::Page<RecycleBin>> RecycleBinDBQuery::FindAll(
    const RecycleBinFindOptions& options) const {
  const db::Where where{kOwnerIs, {options.uid, options.sid}};
  return internal::WithSession(factory_, [&](Session& s) -> util::Result<db::Page<RecycleBin>> {
    if (options.page.limit != 0) {
      return Items().List(
          s, where,
          {.order_by = kNewestFirst, .offset = options.page.offset, .limit = options.page.limit});
    }
    auto rows = Items().Find(s, where, {.order_by = kNewestFirst});
    if (!rows) return std::unexpected(rows.error());
    return db::Page<RecycleBin>{std::move(*rows), 0};  // unpaged listings report no total
  });
}

util::Result<void> RecycleBinDBQuery::Create(RecycleBin& item) const {
  return internal::WithSession(factory_, [&](Session& s) { return Items().Insert(s, item); });
}

util::Result<void> RecycleBinDBQuery::Delete(const std::string& alias) const {
  return internal::WithSession(factory_, [&](Session& s) -> util::Result<void> {
    auto item = Items().First(s, {kByAlias, {alias}});
    if (!item) return std::unexpected(item.error());
    auto deleted = Items().SoftDelete(s, {kById, {item->id}});
    if (!deleted) return std::unexpected(deleted.error());
    return {};
  });
}

}  // namespace moku::repo
