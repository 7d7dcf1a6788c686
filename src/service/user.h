// The account rules: sign-up with an optional invitation ticket, activation
// by a mailed link, sign-in by user name, phone or e-mail, tokens issued on an
// administrator's behalf, password change and password reset by mail.
// Stateless beyond its references; safe to call from many threads at once.
#pragma once

#include <cstdint>
#include <string>

#include "auth/jwt.h"
#include "dao/option.h"
#include "dao/user.h"
#include "model/account.h"
#include "service/notifier.h"
#include "util/result.h"

namespace moku::service {

inline constexpr const char* kInvalidTicket = "invalid ticket";
inline constexpr const char* kAlreadyActivated = "account already activated";
inline constexpr const char* kInvalidPassword = "invalid password";
inline constexpr const char* kNotActivated = "account is not activated";
inline constexpr const char* kErrorPassword = "error password";
inline constexpr const char* kDemoPassword = "user demo not allowed change password";
inline constexpr const char* kEmailNotExist = "email not exist";

inline constexpr std::int64_t kActivationLifetime = 86400;    // seconds
inline constexpr std::int64_t kResetLifetime = 300;           // seconds
inline constexpr std::uint64_t kActivatedQuota = 1073741824;  // bytes

// How an account is created; the caller fills every field.
struct UserCreateOption {
  std::string Roles;   // "member" for self sign-up
  std::string Ticket;  // the invitation offered; may be empty
  std::string Origin;  // scheme and host, the base of the activation link
  std::string Phone;
  std::uint8_t Status = 0;       // 0 not activated, 1 activated
  std::uint64_t StorageMax = 0;  // bytes; 0 is the default quota
};

class User {
 public:
  User(const dao::UserDao& users, const dao::OptionDao& options, const auth::SessionTokens& tokens,
       Notifier& notifier)
      : users_(users), options_(options), tokens_(tokens), notifier_(notifier) {}
  User(const User&) = delete;
  User& operator=(const User&) = delete;

  // Creates the account and, when mail is enabled, mails its activation
  // link. A mail failure is returned, but the account stays created.
  util::Result<model::User> Signup(const std::string& email, const std::string& password,
                                   const UserCreateOption& option) const;
  util::Result<void> Active(const std::string& token) const;
  // The user with a session token attached. `identifier` is a user name, a
  // phone number or an e-mail address. A password stored in the legacy form
  // is rehashed once the sign-in succeeds.
  util::Result<model::User> SignIn(const std::string& identifier, const std::string& password,
                                   std::int64_t lifetime_seconds) const;
  // SignIn without the password, for administrators.
  util::Result<model::User> Token(const std::string& identifier,
                                  std::int64_t lifetime_seconds) const;
  util::Result<void> PasswordUpdate(std::int64_t uid, const std::string& old_password,
                                    const std::string& new_password) const;
  // Mails a reset link, whether or not mail is enabled for sign-up.
  util::Result<void> PasswordResetApply(const std::string& origin, const std::string& email) const;
  util::Result<void> PasswordReset(const std::string& token, const std::string& password) const;
  // Whether sign-up needs a ticket (core.site's invite_required; false when
  // unreadable).
  bool InviteRequired() const;

 private:
  util::Result<model::User> Resolve(const std::string& identifier) const;
  util::Result<void> CheckStatus(const model::User& user) const;
  util::Result<model::User> WithSession(model::User user, std::int64_t lifetime_seconds) const;

  const dao::UserDao& users_;
  const dao::OptionDao& options_;
  const auth::SessionTokens& tokens_;
  Notifier& notifier_;
};

}  // namespace moku::service
