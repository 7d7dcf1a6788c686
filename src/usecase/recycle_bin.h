// The recycle-bin use case: recovery brings back what one deletion hid;
// permanent deletion removes the item's objects from the bucket (keeping any
// that a copy elsewhere still uses), removes the item and refunds what the
// removed objects were charged, once; emptying does that for every item of
// one user on one storage. An item named by alias is the caller's own only.
// The only place that deletes objects. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "model/caller.h"
#include "model/matter.h"
#include "provider/provider.h"
#include "repo/matter_repo.h"
#include "repo/recycle_bin_repo.h"
#include "usecase/storage.h"
#include "util/result.h"

namespace moku::usecase {

class RecycleBinFs {
 public:
  virtual ~RecycleBinFs() = default;
  // The user's items on the storage, newest first, a page at a time.
  virtual util::Result<db::Page<model::RecycleBin>> List(
      const repo::RecycleBinFindOptions& options) const = 0;
  // Deletes every item of the user on the storage, newest first, stopping at
  // the first failure.
  virtual util::Result<void> Clean(std::int64_t sid, std::int64_t uid) const = 0;
  // Both find the item ("record not found") and refuse another user's with
  // kNoOwnership (kForbidden) before any effect.
  virtual util::Result<void> Delete(const model::Caller& caller,
                                    const std::string& alias) const = 0;
  virtual util::Result<void> Recovery(const model::Caller& caller,
                                      const std::string& alias) const = 0;
};

class RecycleBin : public RecycleBinFs {
 public:
  // `storage` must outlive the use case.
  RecycleBin(repo::RecycleBinDBQuery bins, repo::MatterDBQuery matters, const Storage& storage)
      : bins_(bins), matters_(matters), storage_(storage) {}

  util::Result<db::Page<model::RecycleBin>> List(
      const repo::RecycleBinFindOptions& options) const override;
  util::Result<void> Clean(std::int64_t sid, std::int64_t uid) const override;
  util::Result<void> Delete(const model::Caller& caller, const std::string& alias) const override;
  util::Result<void> Recovery(const model::Caller& caller, const std::string& alias) const override;

 private:
  util::Result<model::RecycleBin> FindOwn(const model::Caller& caller,
                                          const std::string& alias) const;
  // Removes the item's objects through the provider of its storage, then
  // the item, and refunds them.
  util::Result<void> Purge(const model::RecycleBin& item, const provider::Provider& provider) const;

  repo::RecycleBinDBQuery bins_;
  repo::MatterDBQuery matters_;
  const Storage& storage_;
};

}  // namespace moku::usecase
