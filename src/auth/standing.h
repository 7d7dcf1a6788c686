// Whether a signed-in user's session token still counts: the account must
// exist, be in a status that may sign in, the token must carry the account's
// current token generation (moved by password changes and resets, status
// changes and deletion) and its id must not have been signed out.
// StandingCache keeps each session's answer for a few seconds so that a
// burst of requests costs one lookup; it is safe to share between threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "auth/jwt.h"
#include "util/result.h"
#include "util/time.h"

namespace moku::auth {

inline constexpr const char* kTokenRevoked = "token valid failed: token is revoked";
inline constexpr const char* kAccountInactive = "token valid failed: account is not active";

struct AccountStanding {
  bool active = false;  // exists, not deleted, and its status may sign in
  // The generation a session must carry to count.
  std::int64_t token_generation = 0;
  bool revoked = false;  // the session's own id was signed out
};

// The refusal text for a session token with `claims` whose user stands as
// `standing`, or nullptr when the token still counts. A token without a
// generation (made before accounts had one) no longer counts.
const char* StandingRefusal(const RoleClaims& claims, const AccountStanding& standing);

// Reads the standing of user `uid`'s session with the id `token_id` (may be
// empty) from the accounts; a missing user is inactive, not an error. Errors
// are failures of the lookup itself.
using StandingLookup =
    std::function<util::Result<AccountStanding>(std::int64_t uid, std::string_view token_id)>;

class StandingCache {
 public:
  struct Options {
    // How long a change made by another process may take to reach requests.
    std::chrono::seconds lifetime{3};
    // Sessions remembered at once. A full cache drops its stale answers, and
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
  util::Result<AccountStanding> Get(std::int64_t uid, std::string_view token_id);
  // Drops what is remembered of one session of `uid`, so that a change this
  // process made counts at its next request.
  void Forget(std::int64_t uid, std::string_view token_id);
  // The same for every session of `uid`.
  void Forget(std::int64_t uid);

 private:
  struct Entry {
    AccountStanding standing;
    util::Time::Point read_at;
  };
  // Ordered by user first, so that one user's sessions lie together.
  using Key = std::pair<std::int64_t, std::string>;

  bool Fresh(const Entry& entry, util::Time::Point now) const;
  void Remember(Key key, const AccountStanding& standing, util::Time::Point now);

  StandingLookup lookup_;
  Options options_;
  std::mutex mutex_;
  std::map<Key, Entry, std::less<>> entries_;
};

}  // namespace moku::auth
