/*
 * Get serves a remembered answer while Fresh accepts it, otherwise runs the lookup and hands a
 * success to Remember. The mutex guards entries_, not the lookup. The lookup may therefore run
 * concurrently, even for one user.
 */
#include "auth/standing.h"

namespace moku::auth {

const char* StandingRefusal(const RoleClaims& claims, const AccountStanding& standing) {
  if (!standing.active) return kAccountInactive;
  if (claims.issued_at < standing.token_cutoff) return kTokenRevoked;
  return nullptr;
}

StandingCache::StandingCache(StandingLookup lookup, Options options)
    : lookup_(std::move(lookup)), options_(std::move(options)) {}

util::Result<AccountStanding> StandingCache::Get(std::int64_t uid) {
  // Taken before the lookup, so a slow query shortens an answer's remaining life instead of
  // extending it.
  util::Time::Point now = options_.clock().point();
  {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(uid); it != entries_.end() && Fresh(it->second, now)) {
      return it->second.standing;
    }
  }
  // Looked up outside the lock: one slow query must not hold up every user.
  auto standing = lookup_(uid);
  if (standing) Remember(uid, *standing, now);
  return standing;
}

bool StandingCache::Fresh(const Entry& entry, util::Time::Point now) const {
  // A clock set back makes an answer stale rather than long-lived.
  return entry.read_at <= now && now - entry.read_at < options_.lifetime;
}

void StandingCache::Remember(std::int64_t uid, const AccountStanding& standing,
                             util::Time::Point now) {
  std::lock_guard lock(mutex_);
  // A user already held is overwritten without eviction, as the map does not grow.
  if (entries_.size() >= options_.capacity && !entries_.contains(uid)) {
    std::erase_if(entries_, [&](const auto& entry) { return !Fresh(entry.second, now); });
    if (entries_.size() >= options_.capacity) entries_.clear();
  }
  entries_.insert_or_assign(uid, Entry{standing, now});
}

}  // namespace moku::auth
