// UserDao: users with their profiles and quotas on the current database
// handle, and the stored form of passwords. Lookups see live (not
// soft-deleted) rows only. Holds no state beyond the query factory; safe to
// share between threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "dao/query.h"
#include "db/handle.h"
#include "db/table.h"
#include "model/account.h"
#include "util/result.h"

namespace moku::dao {

inline constexpr const char* kUserNotExist = "user not exist";
inline constexpr const char* kEmailExist = "email already exist";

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

// What an existence test found. A failed lookup counts as found, with a
// zero-valued user, so that callers refuse rather than duplicate.
struct UserExistence {
  model::User user;
  bool exists = false;
};

class UserDao {
 public:
  explicit UserDao(db::QueryFactory factory = {}) : factory_(factory) {}

  // A missing user is "user not exist" (kNotFound) for every lookup.
  // With profile and quota (zero-valued when their rows are missing).
  util::Result<model::User> Find(std::int64_t id) const;
  // Without profile and quota.
  util::Result<model::User> FindByUsername(const std::string& username) const;
  util::Result<model::User> FindByUserId(const std::string& id) const;
  util::Result<model::User> FindByEmail(const std::string& email) const;
  util::Result<model::User> FindByPhone(const std::string& phone) const;
  // The query's conditions apply only when it binds values. Each user comes
  // with profile and quota and is formatted.
  util::Result<db::Page<model::User>> FindAll(const Query& query) const;

  UserExistence EmailExist(const std::string& email) const;
  UserExistence UsernameExist(const std::string& username) const;
  UserExistence UserIdExist(const std::string& id) const;
  UserExistence PhoneExist(const std::string& phone) const;
  UserExistence TicketExist(const std::string& ticket) const;

  // Refuses (kConflict) an e-mail a live user has. Writes the user, a fresh
  // profile (nickname: the e-mail before its "@", or the whole address
  // without one) and a quota of `quota_max` bytes (0: 50 MiB) in one
  // transaction.
  util::Result<model::User> Create(model::User user, std::uint64_t quota_max) const;
  util::Result<void> Activate(std::int64_t id) const;
  // Stores a new password hash (PasswordHash) on the live user and raises
  // its token generation, which ends the tokens issued before. With
  // `only_at_generation`, only while the generation is still that one: a
  // reset token issued under it is spent once, even when used twice at once.
  // False when no row matched.
  util::Result<bool> SetPassword(std::int64_t id, const std::string& hash,
                                 std::optional<std::int64_t> only_at_generation = {}) const;
  // Replaces a legacy digest by its hash, unless the password changed since
  // the digest was read.
  util::Result<void> RehashPassword(std::int64_t id, const std::string& legacy_digest,
                                    const std::string& hash) const;
  // Every column of the user row, zero values included.
  util::Result<void> Update(model::User& user) const;
  // Also raises the token generation. A missing user is not an error.
  util::Result<void> UpdateStatus(std::int64_t id, std::uint8_t status) const;
  util::Result<void> UpdatePublic(std::int64_t id, std::int8_t is_public) const;
  // Only the profile fields that are not empty; the owner never changes.
  util::Result<void> UpdateProfile(std::int64_t uid, const model::UserProfile& profile) const;
  util::Result<void> UpdateStorage(std::int64_t uid, std::uint64_t max) const;
  // Soft deletion of the user row alone, with its token generation raised.
  util::Result<void> Delete(const model::User& user) const;
  // Records a signed-out token and drops the records of tokens expired
  // before `now` (Unix seconds).
  util::Result<void> RevokeToken(model::TokenRevocation revocation, std::int64_t now) const;
  util::Result<bool> TokenRevoked(const std::string& token_id) const;

 private:
  UserExistence Exist(const char* condition, db::Value value) const;

  db::QueryFactory factory_;
};

}  // namespace moku::dao
