#include "usecase/recycle_bin.h"

namespace moku::usecase {

util::Result<void> RecycleBin::Clean(std::int64_t sid, std::int64_t uid) const {
  auto items = bins_.FindAll({.sid = sid, .uid = uid});
  if (!items) return std::unexpected(items.error());
  for (const model::RecycleBin& item : items->rows) {
    if (auto deleted = Delete(item.alias); !deleted) return deleted;
  }
  return {};
}

// Objects first: a failed bucket call leaves item, records and quota as they
// were. The refund is what the objects that left the bucket were charged:
// nothing for folders, copies or uploads never confirmed, and nothing yet
// for a file whose object a copy still uses.
util::Result<void> RecycleBin::Delete(const std::string& alias) const {
  auto item = bins_.Find(alias);
  if (!item) return std::unexpected(item.error());
  auto matter = matters_.FindWith({.id = item->mid, .deleted = true});
  if (!matter) return std::unexpected(matter.error());
  auto provider = storage_.GetProvider(matter->sid);
  if (!provider) return std::unexpected(provider.error());
  auto keys = matters_.GetUnsharedObjects(matter->id);
  if (!keys) return std::unexpected(keys.error());
  if (!keys->empty()) {
    if (auto removed = (*provider)->ObjectsDelete(*keys); !removed) return removed;
  }
  auto purged = bins_.Purge(*item, *keys);
  if (!purged) return std::unexpected(purged.error());
  return {};
}

util::Result<void> RecycleBin::Recovery(const std::string& alias) const {
  auto item = bins_.Find(alias);
  if (!item) return std::unexpected(item.error());
  if (auto recovered = matters_.Recovery(item->mid); !recovered) return recovered;
  return bins_.Delete(alias);
}

}  // namespace moku::usecase
