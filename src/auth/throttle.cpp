/*
 * Limits attempts per key with buckets that refill steadily, in integers throughout. Acquire finds
 * or creates the key's bucket, refills it for the time passed and takes a unit, or returns the
 * wait until one is there; Release puts a unit back. A full bucket says no more than a missing
 * one, so Release and MakeRoom erase those. MakeRoom and Refill take no lock and rely on their
 * caller's.
 */
#include "auth/throttle.h"

#include <algorithm>
#include <vector>

namespace moku::auth {

Throttle::Throttle(Options options) : options_(std::move(options)) {
  // MakeRoom picks a bucket to drop when the map is at capacity, so a capacity of 0 would send it
  // into an empty list.
  options_.capacity = std::max<std::size_t>(options_.capacity, 1);
  // Bounds that keep the integer arithmetic below within 64 bits.
  options_.budget = std::min<std::int64_t>(options_.budget, 1000000);
  // At the upper bounds a period's refill is 604800000000 microseconds x 1000000, about 6 x 10^17,
  // well below the 64-bit limit.
  options_.period = std::clamp<std::chrono::seconds>(options_.period, std::chrono::seconds(1),
                                                     std::chrono::hours(24 * 7));
}

// A unit costs the period in microseconds, and each microsecond earns the budget. At 5 per hour a
// unit costs 3600000000, earned in 720 seconds, with no fractions to lose.
std::int64_t Throttle::UnitCost() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(options_.period).count();
}

void Throttle::Refill(Bucket& bucket, util::Time::Point now) const {
  // A clock set back refills nothing rather than going negative.
  if (now > bucket.at) {
    // A whole period or more fills the bucket outright, so the product is never formed for a long
    // idle time.
    std::int64_t elapsed = (now - bucket.at).count();
    bucket.level =
        elapsed >= UnitCost() ? Full() : std::min(Full(), bucket.level + elapsed * options_.budget);
  }
  // Moved back with the clock as well, so refilling goes on from the new time instead of stalling
  // until the old one is reached.
  bucket.at = now;
}

void Throttle::MakeRoom(util::Time::Point now) {
  for (auto& [key, bucket] : buckets_) Refill(bucket, now);
  std::erase_if(buckets_,
                [full = Full()](const auto& entry) { return entry.second.level >= full; });
  if (buckets_.size() < options_.capacity) return;
  std::vector<std::int64_t> levels;
  levels.reserve(buckets_.size());
  for (const auto& [key, bucket] : buckets_) levels.push_back(bucket.level);
  // Still full of active keys, so an eighth of them go, the fullest first, as those forget the
  // least spending: 100 of 800.
  std::size_t drop = std::max<std::size_t>(levels.size() / 8, 1);
  std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(drop - 1),
                   levels.end(), std::greater<>());
  std::int64_t threshold = levels[drop - 1];
  // Several buckets may sit at the threshold, so the count ends the loop, not the level alone.
  for (auto it = buckets_.begin(); it != buckets_.end() && drop > 0;) {
    if (it->second.level >= threshold) {
      it = buckets_.erase(it);
      --drop;
    } else {
      ++it;
    }
  }
}

std::optional<std::chrono::seconds> Throttle::Acquire(std::string_view key) {
  if (!Enabled()) return std::nullopt;
  util::Time::Point now = options_.clock().point();
  std::lock_guard lock(mutex_);
  auto it = buckets_.find(std::string(key));
  if (it == buckets_.end()) {
    // Now and then, and whenever full, the buckets that filled up go.
    if (buckets_.size() >= options_.capacity || ++inserted_ % kSweepEvery == 0) MakeRoom(now);
    it = buckets_.emplace(std::string(key), Bucket{Full(), now}).first;
  }
  Bucket& bucket = it->second;
  Refill(bucket, now);
  if (bucket.level >= UnitCost()) {
    bucket.level -= UnitCost();
    return std::nullopt;
  }
  // Both divisions round up, so that a retry after the wait finds its unit. An empty bucket at 5
  // per hour gives 720000000 microseconds, hence 720 seconds.
  std::int64_t wait_us = (UnitCost() - bucket.level + options_.budget - 1) / options_.budget;
  return std::chrono::seconds(std::max<std::int64_t>((wait_us + 999999) / 1000000, 1));
}

void Throttle::Release(std::string_view key) {
  if (!Enabled()) return;
  util::Time::Point now = options_.clock().point();
  std::lock_guard lock(mutex_);
  auto it = buckets_.find(std::string(key));
  // No bucket means the key has its full budget, so there is nothing to give back.
  if (it == buckets_.end()) return;
  Refill(it->second, now);
  it->second.level += UnitCost();
  if (it->second.level >= Full()) buckets_.erase(it);
}

std::size_t Throttle::Size() const {
  std::lock_guard lock(mutex_);
  return buckets_.size();
}

}  // namespace moku::auth
