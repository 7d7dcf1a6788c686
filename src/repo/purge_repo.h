// PurgeDBQuery: the `clean` command's statements, which remove for good what
// the server no longer sees: soft-deleted accounts (with their profiles and
// key pairs) and storages, deleted or expired shares, and the matters whose
// recycle-bin item is gone, with those items. Each call runs on the session
// it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "db/database.h"
#include "util/result.h"

namespace moku::repo {

class PurgeDBQuery {
 public:
  explicit PurgeDBQuery(db::Session& session) : session_(session) {}

  // Soft-deleted profiles, storages, users and key pairs, in that order; the
  // first failure ends the step.
  util::Result<void> PurgeAccounts() const;
  // Shares deleted, or expired before now.
  util::Result<void> PurgeShares() const;
  // Up to `batch` matter ids of items that left the bin. An item whose
  // trashed matter still carries a charge waits: that charge is refunded
  // when the last copy sharing its object is purged from the bin, and it is
  // read from the matter's row.
  util::Result<std::vector<std::int64_t>> RemovedItems(std::size_t batch) const;
  // The trashed matters of `mids` that belong to none of the bin's items
  // any more, then the items of `mids` that left the bin.
  util::Result<void> PurgeRemoved(const std::vector<std::int64_t>& mids) const;

 private:
  db::Session& session_;
};

}  // namespace moku::repo
