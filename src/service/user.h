// The account rules: sign-up with an optional invitation ticket, activation
// by a mailed link, sign-in by user name, phone or e-mail, tokens issued on an
// administrator's behalf, password change and password reset by mail.
// Keeps nothing but a few seconds' memory of account standings (for the
// access check); safe to call from many threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "auth/jwt.h"
#include "auth/password.h"
#include "auth/standing.h"
#include "dao/option.h"
#include "dao/user.h"
#include "model/account.h"
#include "model/caller.h"
#include "service/notifier.h"
#include "util/result.h"
#include "util/time.h"

namespace moku::service {

inline constexpr const char* kInvalidTicket = "invalid ticket";
inline constexpr const char* kAlreadyActivated = "account already activated";
inline constexpr const char* kInvalidPassword = "invalid password";
inline constexpr const char* kNotActivated = "account is not activated";
inline constexpr const char* kErrorPassword = "error password";
inline constexpr const char* kDemoPassword = "user demo not allowed change password";
inline constexpr const char* kEmailNotExist = "email not exist";
inline constexpr const char* kUserNotPublic = "user not public";
inline constexpr const char* kResetTokenSpent = "token valid failed: token is already used";

inline constexpr const char* kSiteUrlMissing =
    "the site address is not set: an administrator must set the url of the core.site option "
    "before mail can be sent";
inline constexpr std::int64_t kActivationLifetime = 86400;    // seconds
inline constexpr std::int64_t kResetLifetime = 300;           // seconds
inline constexpr std::uint64_t kActivatedQuota = 1073741824;  // bytes

// How an account is created; the caller fills every field.
struct UserCreateOption {
  std::string Roles;   // "member" for self sign-up
  std::string Ticket;  // the invitation offered; may be empty
  std::string Phone;
  std::uint8_t Status = 0;       // 0 not activated, 1 activated
  std::uint64_t StorageMax = 0;  // bytes; 0 is the default quota
};

// A page of users whose e-mail or user name holds `email` (everyone when
// empty); with `public_only`, the public ones alone.
struct UserListing {
  db::QueryPage page;
  std::string email;
  bool public_only = false;
};

class User {
 public:
  // `clock` dates revocations and ages remembered standings; it must be the
  // one `tokens` issues with. Every password hash and verification takes a
  // slot of `hashing`.
  User(const dao::UserDao& users, const dao::OptionDao& options, const auth::SessionTokens& tokens,
       Notifier& notifier, util::Clock clock = util::Time::Now,
       auth::HashLimiter& hashing = auth::HashLimiter::Process())
      : users_(users),
        options_(options),
        tokens_(tokens),
        notifier_(notifier),
        clock_(std::move(clock)),
        hashing_(hashing),
        standings_(std::make_shared<auth::StandingCache>(
            [this](std::int64_t uid, std::string_view token_id) { return Standing(uid, token_id); },
            auth::StandingCache::Options{.clock = clock_})) {}
  User(const User&) = delete;
  User& operator=(const User&) = delete;

  // Creates the account and, when mail is enabled, mails its activation
  // link. A mail failure is returned, but the account stays created; a
  // site without its address refuses before creating anything. The
  // password is hashed only once ticket and e-mail are known to be fine.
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
  // A password change ends every session issued before it, the caller's own
  // included (at once in this process, within the standing cache's lifetime
  // in others).
  util::Result<void> PasswordUpdate(std::int64_t uid, const std::string& old_password,
                                    const std::string& new_password) const;
  // An administrator's new password for a user: no old password, the same
  // end of earlier sessions.
  util::Result<void> PasswordSet(std::int64_t uid, const std::string& password) const;
  // An administrator's new status for a user; every status change ends the
  // sessions issued before it, so re-enabling an account revives none.
  util::Result<void> StatusSet(std::int64_t uid, std::uint8_t status) const;
  // Soft deletion of the user row alone, ending its sessions.
  util::Result<void> Delete(const model::User& user) const;
  // Mails a reset link, whether or not mail is enabled for sign-up. Its base
  // is core.site's url; without one nothing is sent.
  util::Result<void> PasswordResetApply(const std::string& email) const;
  // A reset token serves once: the reset raises the user's token generation,
  // and a reset token of an earlier generation is spent (so is one issued
  // before a later password change).
  util::Result<void> PasswordReset(const std::string& token, const std::string& password) const;
  // Ends the session of `token` on the server: its id is refused from now
  // on, until the token would have expired. A token that does not verify as
  // a session is the error.
  util::Result<void> SignOut(std::string_view token) const;
  // Whether `uid`'s session with the id `token_id` still counts, read from
  // the database: an account that SignIn would refuse, or that is gone, is
  // inactive.
  util::Result<auth::AccountStanding> Standing(std::int64_t uid, std::string_view token_id) const;
  // The same, remembered a few seconds; what the access check asks.
  std::shared_ptr<auth::StandingCache> Standings() const { return standings_; }
  // A mailed link's confirmation: activation first (when asked), then the
  // new password (when given), so that one link may do both.
  util::Result<void> Confirm(const std::string& token, bool activate,
                             const std::string& password) const;
  // Each user with profile and quota.
  util::Result<db::Page<model::User>> List(const UserListing& listing) const;
  // The user with profile and quota; "user not exist" (kNotFound) when none.
  util::Result<model::User> Get(std::int64_t uid) const;
  // The profile of the user of that name.
  util::Result<model::UserProfile> ProfileOf(const std::string& username) const;
  // A public user, or any for an administrator; another is kUserNotPublic
  // (kForbidden).
  util::Result<model::User> PublicUser(const model::Caller& caller, std::int64_t uid) const;
  // The profile fields that are not empty, on the live user.
  util::Result<void> ProfileUpdate(std::int64_t uid, const model::UserProfile& profile) const;
  // The administrator's changes of the user of that name (or id): a missing
  // user is "user not exist" (kNotFound).
  util::Result<void> StorageSetOf(const std::string& username, std::uint64_t max) const;
  util::Result<void> StatusSetOf(const std::string& username, std::uint8_t status) const;
  util::Result<void> PasswordSetOf(const std::string& username, const std::string& password) const;
  util::Result<void> DeleteOf(const std::string& username) const;
  util::Result<void> PublicSet(std::int64_t uid, std::int8_t is_public) const;
  // Whether sign-up needs a ticket (core.site's invite_required; false when
  // unreadable).
  bool InviteRequired() const;

 private:
  using Change = std::function<util::Result<void>(const model::User&)>;

  // The change on the user of that name.
  util::Result<void> ChangeNamed(const std::string& username, const Change& change) const;
  util::Result<model::User> Resolve(const std::string& identifier) const;
  // The base of mailed links: the site's own address from core.site, never
  // a request's, so that no header can point a link elsewhere. Refused
  // (kSiteUrlMissing) while the site names none.
  util::Result<std::string> LinkOrigin() const;
  util::Result<void> CheckStatus(const model::User& user) const;
  util::Result<model::User> WithSession(model::User user, std::int64_t lifetime_seconds) const;
  // Hashes `password` and stores it under a new token generation.
  util::Result<void> StorePassword(std::int64_t uid, const std::string& password) const;

  const dao::UserDao& users_;
  const dao::OptionDao& options_;
  const auth::SessionTokens& tokens_;
  Notifier& notifier_;
  util::Clock clock_;
  auth::HashLimiter& hashing_;
  std::shared_ptr<auth::StandingCache> standings_;
};

}  // namespace moku::service
