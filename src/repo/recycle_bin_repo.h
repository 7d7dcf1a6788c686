// RecycleBinDBQuery: the items of users' recycle bins (moku_recycle), one per
// matter a user deleted. Thread-safe: every call takes the current database
// from the factory and a session of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/handle.h"
#include "db/table.h"
#include "model/matter.h"
#include "repo/matter_repo.h"
#include "util/result.h"

namespace moku::repo {

// One user's items in one storage; both always filter, 0 included.
struct RecycleBinFindOptions {
  db::QueryPage page;  // a zero limit gives every item
  std::int64_t sid = 0;
  std::int64_t uid = 0;
};

namespace internal {

// The matter rows whose objects are still charged to their owner: the charge
// is refunded, and cleared, when the bin's last item holding the object is
// purged.
inline constexpr const char* kCharged = "charged <> 0";

}  // namespace internal

class RecycleBinDBQuery {
 public:
  explicit RecycleBinDBQuery(db::QueryFactory factory) : factory_(factory) {}

  // The live item; "record not found" when there is none.
  util::Result<model::RecycleBin> Find(const std::string& alias) const;
  // Newest first. A zero limit gives every item and a total of 0; otherwise
  // the paged-listing rule.
  util::Result<db::Page<model::RecycleBin>> FindAll(const RecycleBinFindOptions& options) const;
  // The item gets its id.
  util::Result<void> Create(model::RecycleBin& item) const;
  // Soft-deletes the live item; "record not found" when there is none.
  util::Result<void> Delete(const std::string& alias) const;
  // Removes the live item for good once `removed_keys` have left the
  // bucket, and gives the owner back what those objects were charged: the
  // charges of the owner's rows in the item's storage that hold one of the
  // keys (whichever deletion trashed them; a copy purged earlier kept the
  // object and its charge), which are cleared. Only the call that removes
  // the item refunds: "record not found" when it is gone already. Answers
  // the refund.
  util::Result<std::int64_t> Purge(const model::RecycleBin& item,
                                   const std::vector<std::string>& removed_keys) const;

 private:
  db::QueryFactory factory_;
};

}  // namespace moku::repo
