/*
 * Serves a kept listing only while the caller's write count equals the one stored with it, under
 * one mutex for both calls.
 */
#include "repo/listing_cache.h"

namespace moku::repo {

std::shared_ptr<const db::PageText> ListingCache::Find(const std::string& key,
                                                       std::uint64_t writes) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end() || found->second.writes != writes) return nullptr;
  return found->second.page;
}

void ListingCache::Keep(std::string key, std::uint64_t writes,
                        std::shared_ptr<const db::PageText> page) {
  std::lock_guard lock(mutex_);
  // Replacing a kept key never clears the map; a 513th key does. Pages already handed out survive
  // through their shared pointers.
  if (entries_.size() >= kMaxListings && !entries_.contains(key)) entries_.clear();
  entries_.insert_or_assign(std::move(key), Entry{writes, std::move(page)});
}

}  // namespace moku::repo
