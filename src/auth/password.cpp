/*
 * Turns passwords into argon2id strings through libsodium and checks them against stored forms.
 * Both paths take a slot from a HashLimiter before the costly call and hold it until they return,
 * while a legacy digest is compared without one. The limiter counts slots under its mutex, and a
 * Slot's destructor calls Release, which wakes a waiter.
 */
#include "auth/password.h"

#include <sodium.h>

#include "util/cpus.h"
#include "util/random.h"

namespace moku::auth {
namespace {

// OWASP's minimum cost for argon2id: 2 passes over 19 MiB (one lane).
constexpr unsigned long long kHashPasses = 2;
constexpr std::size_t kHashMemory = std::size_t{19} << 20;

// sodium_init returns a negative number on failure and 1 when it had already run. The static keeps
// the first result for the whole process.
bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// How older databases stored passwords: Md5Hex of the password.
bool IsLegacyDigest(std::string_view stored) {
  return stored.size() == 32 && std::all_of(stored.begin(), stored.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

HashLimiter& HashLimiter::Process() {
  // With 4 usable CPUs this gives 8 slots, so at most 8 x 19 = 152 MiB of hashing memory at once.
  static HashLimiter limiter(2 * util::UsableCpus(), std::chrono::seconds(2));
  return limiter;
}

util::Result<HashLimiter::Slot> HashLimiter::Acquire() {
  std::unique_lock lock(mutex_);
  // The condition is tested before any waiting, so a free slot is taken at once.
  if (!freed_.wait_for(lock, wait_, [this] { return in_use_ < capacity_; })) {
    return util::Fail(kHashingBusy, util::ErrorKind::kUnavailable);
  }
  ++in_use_;
  ++admitted_;
  return Slot(this);
}

std::uint64_t HashLimiter::Admitted() const {
  std::lock_guard lock(mutex_);
  return admitted_;
}

void HashLimiter::Release() {
  {
    std::lock_guard lock(mutex_);
    --in_use_;
  }
  // The lock is already dropped here, so the woken thread need not block on it.
  freed_.notify_one();
}

util::Result<std::string> PasswordHash(std::string_view password, HashLimiter& limiter) {
  auto slot = limiter.Acquire();
  if (!slot) return std::unexpected(slot.error());
  char hash[crypto_pwhash_STRBYTES];
  if (!SodiumReady() ||
      crypto_pwhash_str(hash, password.data(), password.size(), kHashPasses, kHashMemory) != 0) {
    return util::Fail(kPasswordHashFailed);
  }
  return std::string(hash);
}

util::Result<PasswordMatch> PasswordVerify(std::string_view stored, std::string_view password,
                                           HashLimiter& limiter) {
  if (!SodiumReady()) return PasswordMatch{};
  if (IsLegacyDigest(stored)) {
    std::string digest = util::Md5Hex(password);
    // Both sides are 32 characters long, as IsLegacyDigest checked the stored one. The comparison
    // takes the same time wherever they differ.
    return PasswordMatch{.matched = sodium_memcmp(digest.data(), stored.data(), digest.size()) == 0,
                         .legacy = true};
  }
  auto slot = limiter.Acquire();
  if (!slot) return std::unexpected(slot.error());
  std::string hash(stored);  // libsodium reads up to the terminating NUL
  // A malformed stored string fails verification too, so it counts as no match rather than as an
  // error.
  return PasswordMatch{
      .matched = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0};
}

}  // namespace moku::auth
