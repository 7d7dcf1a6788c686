// StorageDBQuery: the configured buckets (moku_storage), their names unique
// among live storages. Thread-safe: every call takes the current database
// from the factory and a session of its own.
#pragma once

#include <cstdint>

#include "db/handle.h"
#include "db/table.h"
#include "model/matter.h"
#include "util/result.h"

namespace moku::repo {

inline constexpr const char* kStorageExists = "storage already exist";
inline constexpr const char* kStorageNotFound = "storage not found";
inline constexpr const char* kStorageNotExist = "storage not exist";

// The storage listing's page, under the paged-listing rule.
using StorageFindOptions = db::QueryPage;

class StorageDBQuery {
 public:
  explicit StorageDBQuery(db::QueryFactory factory) : factory_(factory) {}

  // The live storage; "record not found" (kNotFound) when there is none.
  util::Result<model::Storage> Find(std::int64_t id) const;
  // Every live storage in the database's order, under the paged-listing rule
  // (a zero limit gives no rows and the total).
  util::Result<db::Page<model::Storage>> FindAll(const StorageFindOptions& options) const;
  // Refuses (kConflict) a name a live storage has; insert defaults apply (status 1,
  // region "auto"). The storage gets its id.
  util::Result<void> Create(model::Storage& storage) const;
  // Overwrites every column but id and creation time, zero values included. A
  // secret beginning with "***" is the masked one coming back: the stored
  // secret stays. An unknown id is "storage not found" (kNotFound).
  util::Result<void> Update(std::int64_t id, model::Storage storage) const;
  // Soft-deletes the storage; its matters and recycle-bin items stay. An
  // unknown id is "storage not exist" (kNotFound).
  util::Result<void> Delete(std::int64_t id) const;

 private:
  db::QueryFactory factory_;
};

}  // namespace moku::repo
