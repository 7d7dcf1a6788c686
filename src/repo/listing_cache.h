// Listings of files already written as JSON, each kept with the count of
// the database's writes it was read at (db::Database::Writes): any write
// since, through this process, makes it stale. A listing is read far more
// often than files change, and reading and writing 50 rows costs more than
// everything else a listing request does.
// Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "db/table.h"

namespace moku::repo {

class ListingCache {
 public:
  // The listing kept under `key` when it was read at `writes`, else null.
  std::shared_ptr<const db::PageText> Find(const std::string& key, std::uint64_t writes) const;
  void Keep(std::string key, std::uint64_t writes, std::shared_ptr<const db::PageText> page);

 private:
  struct Entry {
    std::uint64_t writes = 0;
    std::shared_ptr<const db::PageText> page;
  };
  // Past this many listings the cache starts over, without bookkeeping per hit.
  static constexpr std::size_t kMaxListings = 512;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace moku::repo
