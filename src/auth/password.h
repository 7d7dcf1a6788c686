// The stored form of passwords: argon2id hashes with their own salt, checks
// of a password against a stored form (legacy MD5 digests of older databases
// included), and the limiter that bounds how many hashes run at once.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.h"

namespace moku::auth {

inline constexpr const char* kPasswordHashFailed = "password hashing failed";
inline constexpr const char* kHashingBusy = "too many password checks at once, try again shortly";

// Bounds the password hashes and verifications running at once: each holds
// 19 MiB and tens of milliseconds of a core, so a burst of sign-ups or
// sign-ins must queue rather than take the process's memory. A caller beyond
// the capacity waits up to `wait` for a slot, then gets kHashingBusy (kind
// unavailable). Thread-safe.
class HashLimiter {
 public:
  // A held slot; given back when destroyed.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_ != nullptr) owner_->Release();
    }

   private:
    friend class HashLimiter;
    explicit Slot(HashLimiter* owner) : owner_(owner) {}
    HashLimiter* owner_;
  };

  HashLimiter(std::size_t capacity, std::chrono::milliseconds wait)
      : capacity_(capacity), wait_(wait) {}
  HashLimiter(const HashLimiter&) = delete;
  HashLimiter& operator=(const HashLimiter&) = delete;

  // The one every password hash of the process goes through: two slots per
  // core, two seconds of waiting.
  static HashLimiter& Process();

  util::Result<Slot> Acquire();
  // Slots handed out so far.
  std::uint64_t Admitted() const;

 private:
  void Release();

  const std::size_t capacity_;
  const std::chrono::milliseconds wait_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t in_use_ = 0;
  std::uint64_t admitted_ = 0;
};

// The stored form of a password: an argon2id hash with its own salt. The one
// place the scheme and its cost are chosen. Fails when no hashing slot frees
// up in time or memory runs out.
util::Result<std::string> PasswordHash(std::string_view password,
                                       HashLimiter& limiter = HashLimiter::Process());

struct PasswordMatch {
  bool matched = false;
  // The stored form is an unsalted MD5 digest from an older database, to be
  // replaced by PasswordHash once the password is known to be right.
  bool legacy = false;
};

// Checks a password against its stored form (argon2id, in a hashing slot, or
// legacy MD5, which needs none).
util::Result<PasswordMatch> PasswordVerify(std::string_view stored, std::string_view password,
                                           HashLimiter& limiter = HashLimiter::Process());

}  // namespace moku::auth
