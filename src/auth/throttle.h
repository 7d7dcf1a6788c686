// A bounded, in-memory rate limiter: one token bucket per key (a client
// address, an account, a share...). A key may spend its budget at once, then
// one more unit each period/budget; a bucket that has filled up again is
// forgotten, and the number of keys is capped. Safe to share between threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/time.h"

namespace moku::auth {

class Throttle {
 public:
  struct Options {
    // Units a key may spend per period; 0 or less turns the limit off.
    // At most a million, over at most a week.
    std::int64_t budget = 10;
    std::chrono::seconds period{3600};
    // Keys remembered at once. A full limiter forgets the buckets that have
    // filled up, then the fullest eighth: those closest to forgotten anyway.
    std::size_t capacity = 100000;
    util::Clock clock = util::Time::Now;
  };

  explicit Throttle(Options options);
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  // Spends one unit of `key`'s budget. When none is left nothing is spent
  // and the answer is how long until one is (whole seconds, at least 1).
  std::optional<std::chrono::seconds> Acquire(std::string_view key);
  // Gives back a unit spent on an attempt that turned out not to count.
  void Release(std::string_view key);

  bool Enabled() const { return options_.budget > 0; }
  std::size_t Size() const;

 private:
  // Exact integers: a unit costs one period in microseconds and a bucket
  // regains `budget` each microsecond, up to `budget` units.
  struct Bucket {
    std::int64_t level;
    util::Time::Point at;
  };

  std::int64_t UnitCost() const;
  std::int64_t Full() const { return options_.budget * UnitCost(); }
  void Refill(Bucket& bucket, util::Time::Point now) const;
  void MakeRoom(util::Time::Point now);

  static constexpr std::uint64_t kSweepEvery = 1024;  // new keys between sweeps

  Options options_;
  std::uint64_t inserted_ = 0;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace moku::auth
