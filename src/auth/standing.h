// Whether a signed-in user's session tokens still count: the account must
// exist, be in a status that may sign in, and the token must not be older
// than the account's token cut-off (moved by password changes and resets).
// StandingCache keeps each user's answer for a few seconds so that a burst
// of requests costs one lookup; it is safe to share between threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "auth/jwt.h"
#include "util/result.h"
#include "util/time.h"

namespace moku::auth {

inline constexpr const char* kTokenRevoked = "token valid failed: token is revoked";
inline constexpr const char* kAccountInactive = "token valid failed: account is not active";

struct AccountStanding {
  bool active = false;  // exists, not deleted, and its status may sign in
  // Unix seconds; session tokens issued before it are refused.
  std::int64_t token_cutoff = 0;
};

// The refusal text for a session token with `claims` whose user stands as
// `standing`, or nullptr when the token still counts.
const char* StandingRefusal(const RoleClaims& claims, const AccountStanding& standing);

// Reads a user's standing from the accounts; a missing user is inactive, not
// an error. Errors are failures of the lookup itself.
using StandingLookup = std::function<util::Result<AccountStanding>(std::int64_t uid)>;

class StandingCache {
 public:
  struct Options {
    // How long a change may take to reach requests.
    std::chrono::seconds lifetime{3};
    // Users remembered at once. A full cache drops its stale answers, and
    // all of them when none is stale: one lookup each is what a miss costs.
    std::size_t capacity = 10000;
    util::Clock clock = util::Time::Now;
  };

  explicit StandingCache(StandingLookup lookup) : StandingCache(std::move(lookup), Options()) {}
  StandingCache(StandingLookup lookup, Options options);
  StandingCache(const StandingCache&) = delete;
  StandingCache& operator=(const StandingCache&) = delete;

  // The remembered standing while fresh, else a new lookup (remembered only
  // when it succeeds).
  util::Result<AccountStanding> Get(std::int64_t uid);

 private:
  struct Entry {
    AccountStanding standing;
    util::Time::Point read_at;
  };

  bool Fresh(const Entry& entry, util::Time::Point now) const;
  void Remember(std::int64_t uid, const AccountStanding& standing, util::Time::Point now);

  StandingLookup lookup_;
  Options options_;
  std::mutex mutex_;
  std::unordered_map<std::int64_t, Entry> entries_;
};

}  // namespace moku::auth
