/*
 * Decides whether a session token still counts and remembers standings for a short while. Get
 * answers from the map while the entry is fresh; otherwise it runs the lookup and hands a success
 * to Remember, which makes room when the map is full. Both forms of Forget erase entries, so the
 * next Get looks up again. One mutex guards the map.
 */
#include "auth/standing.h"

namespace moku::auth {

const char* StandingRefusal(const RoleClaims& claims, const AccountStanding& standing) {
  if (!standing.active) return kAccountInactive;
  // A token without a generation holds an empty optional, which differs from any number, 0
  // included.
  if (claims.generation != standing.token_generation || standing.revoked) return kTokenRevoked;
  return nullptr;
}

StandingCache::StandingCache(StandingLookup lookup, Options options)
    : lookup_(std::move(lookup)), options_(std::move(options)) {}

util::Result<AccountStanding> StandingCache::Get(std::int64_t uid, std::string_view token_id) {
  util::Time::Point now = options_.clock().point();
  Key key{uid, std::string(token_id)};
  {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(key); it != entries_.end() && Fresh(it->second, now)) {
      return it->second.standing;
    }
  }
  // Looked up outside the lock: one slow query must not hold up every user.
  auto standing = lookup_(uid, token_id);
  // The time was read before the lookup, so an answer ages from the start of its query, not from
  // its end.
  if (standing) Remember(std::move(key), *standing, now);
  return standing;
}

void StandingCache::Forget(std::int64_t uid, std::string_view token_id) {
  std::lock_guard lock(mutex_);
  entries_.erase(Key{uid, std::string(token_id)});
}

void StandingCache::Forget(std::int64_t uid) {
  std::lock_guard lock(mutex_);
  // The empty id sorts before all others, so this finds the user's first entry.
  auto first = entries_.lower_bound(Key{uid, std::string()});
  auto last = first;
  while (last != entries_.end() && last->first.first == uid) ++last;
  entries_.erase(first, last);
}

bool StandingCache::Fresh(const Entry& entry, util::Time::Point now) const {
  // A clock set back makes an answer stale rather than long-lived.
  return entry.read_at <= now && now - entry.read_at < options_.lifetime;
}

void StandingCache::Remember(Key key, const AccountStanding& standing, util::Time::Point now) {
  std::lock_guard lock(mutex_);
  // Replacing a remembered key adds no entry, so it needs no room.
  if (entries_.size() >= options_.capacity && !entries_.contains(key)) {
    std::erase_if(entries_, [&](const auto& entry) { return !Fresh(entry.second, now); });
    if (entries_.size() >= options_.capacity) entries_.clear();
  }
  entries_.insert_or_assign(std::move(key), Entry{standing, now});
}

}  // namespace moku::auth
