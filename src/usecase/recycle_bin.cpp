#include "usecase/recycle_bin.h"

#include "usecase/vfs.h"

namespace moku::usecase {

// Every item is of the one storage: its provider is made once.
util::Result<db::Page<model::RecycleBin>> RecycleBin::List(
    const repo::RecycleBinFindOptions& options) const {
  return bins_.FindAll(options);
}

util::Result<void> RecycleBin::Clean(std::int64_t sid, std::int64_t uid) const {
  auto items = bins_.FindAll({.sid = sid, .uid = uid});
  if (!items) return std::unexpected(items.error());
  if (items->rows.empty()) return {};
  auto provider = storage_.GetProvider(sid);
  if (!provider) return std::unexpected(provider.error());
  for (const model::RecycleBin& item : items->rows) {
    if (auto purged = Purge(item, **provider); !purged) return purged;
  }
  return {};
}

util::Result<void> RecycleBin::Delete(const model::Caller& caller, const std::string& alias) const {
  auto item = FindOwn(caller, alias);
  if (!item) return std::unexpected(item.error());
  auto provider = storage_.GetProvider(item->sid);
  if (!provider) return std::unexpected(provider.error());
  return Purge(*item, **provider);
}

util::Result<void> RecycleBin::Recovery(const model::Caller& caller,
                                        const std::string& alias) const {
  auto item = FindOwn(caller, alias);
  if (!item) return std::unexpected(item.error());
  if (auto recovered = matters_.Recovery(item->mid); !recovered) return recovered;
  return bins_.Delete(alias);
}

util::Result<model::RecycleBin> RecycleBin::FindOwn(const model::Caller& caller,
                                                    const std::string& alias) const {
  auto item = bins_.Find(alias);
  if (!item) return std::unexpected(item.error());
  if (!caller.Owns(item->uid)) return util::Fail(kNoOwnership, util::ErrorKind::kForbidden);
  return item;
}

// Objects first: a failed bucket call leaves item, records and quota as they
// were. The refund is what the objects that left the bucket were charged:
// nothing for folders, copies or uploads never confirmed, and nothing yet
// for a file whose object a copy still uses.
util::Result<void> RecycleBin::Purge(const model::RecycleBin& item,
                                     const provider::Provider& provider) const {
  auto matter = matters_.FindWith({.id = item.mid, .deleted = true});
  if (!matter) return std::unexpected(matter.error());
  auto keys = matters_.GetUnsharedObjects(matter->id);
  if (!keys) return std::unexpected(keys.error());
  if (!keys->empty()) {
    if (auto removed = provider.ObjectsDelete(*keys); !removed) return removed;
  }
  auto purged = bins_.Purge(item, *keys);
  if (!purged) return std::unexpected(purged.error());
  return {};
}

}  // namespace moku::usecase
