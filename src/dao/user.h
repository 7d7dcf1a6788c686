// UserDao: users with their profiles and quotas on the current database
// handle. Lookups see live (not
// soft-deleted) rows only. Holds no state beyond the query factory; safe to
// share between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dao/query.h"
#include "db/handle.h"
#include "db/table.h"
#include "model/account.h"
#include "util/result.h"

namespace moku::dao {

inline constexpr const char* kUserNotExist = "user not exist";
inline constexpr const char* kEmailExist = "email already exist";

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
  // Stores a new password hash (auth::PasswordHash) on the live user and raises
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
