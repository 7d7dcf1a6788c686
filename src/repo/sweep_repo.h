// SweepDBQuery: the `sweep` command's lookups, which tell the objects and
// unfinished multipart uploads of a bucket that some record still holds
// from those nothing holds. Each lookup answers a whole page of keys or
// upload ids in one statement (one per kSweepBatch values), never one per
// value. Thread-safe: every call takes the current database from the
// factory and a session of its own.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

#include "db/handle.h"
#include "util/result.h"

namespace moku::repo {

// Values one lookup statement binds at most (per table it reads).
inline constexpr std::size_t kSweepBatch = 1000;

using KeySet = std::unordered_set<std::string>;

class SweepDBQuery {
 public:
  explicit SweepDBQuery(db::QueryFactory factory) : factory_(factory) {}

  // The object keys among `keys` that a matter row (live or trashed, of any
  // storage: copies share keys and storages may share a bucket) or a
  // recycle-bin row holds, compared byte for byte.
  util::Result<KeySet> HeldObjects(const std::vector<std::string>& keys) const;
  // The upload ids among `upload_ids` that a live matter whose upload is not
  // confirmed yet holds, compared byte for byte.
  util::Result<KeySet> HeldUploads(const std::vector<std::string>& upload_ids) const;

 private:
  db::QueryFactory factory_;
};

}  // namespace moku::repo
