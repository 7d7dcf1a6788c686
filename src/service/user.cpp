#include "service/user.h"

#include <re2/re2.h>

#include "util/random.h"

namespace moku::service {
namespace {

constexpr const char* kPhonePattern =
    R"((?:(?:\+?\d{1,3}[-.\s*]?)?(?:\(?\d{3}\)?[-.\s*]?)?\d{3}[-.\s*]?\d{4,6})|(?:(?:(?:\(\+?\d{2}\))|(?:\+?\d{2}))\s*\d{2}\s*\d{3}\s*\d{4}))";
constexpr const char* kEmailPattern =
    R"((?i)([A-Za-z0-9!#$%&'*+\/=?^_{|.}~-]+@(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\.)+[a-z0-9](?:[a-z0-9-]*[a-z0-9])?))";

constexpr const char* kDemoUser = "demo";
constexpr std::size_t kUsernameRandom = 18;  // after "mu": 20 characters in all
constexpr std::size_t kTicketLength = 6;

enum class Lookup { kUsername, kPhone, kEmail };

// Unanchored searches; an e-mail address wins over a phone-like run of digits.
Lookup LookupFor(const std::string& identifier) {
  static const RE2 email(kEmailPattern);
  static const RE2 phone(kPhonePattern);
  if (RE2::PartialMatch(identifier, email)) return Lookup::kEmail;
  if (RE2::PartialMatch(identifier, phone)) return Lookup::kPhone;
  return Lookup::kUsername;
}

}  // namespace

util::Result<model::User> User::Signup(const std::string& email, const std::string& password,
                                       const UserCreateOption& option) const {
  if (!option.Ticket.empty() && !users_.TicketExist(option.Ticket).exists) {
    return util::Fail(kInvalidTicket);
  }
  auto hash = dao::PasswordHash(password);
  if (!hash) return std::unexpected(hash.error());
  model::User user;
  user.email = email;
  user.username = "mu" + util::RandomText(kUsernameRandom);
  user.password = std::move(*hash);
  user.roles = option.Roles;
  user.phone = option.Phone;
  user.status = option.Status;
  user.ticket = util::RandomText(kTicketLength);
  auto created = users_.Create(std::move(user), option.StorageMax);
  if (!created || !notifier_.Enabled()) return created;

  auto token = tokens_.Create(created->IDString(), kActivationLifetime, {created->roles},
                              auth::kPurposeActivate);
  if (!token) return std::unexpected(token.error());
  if (auto sent = notifier_.NotifyActive(option.Origin, created->email, *token); !sent) {
    return std::unexpected(sent.error());
  }
  return created;
}

util::Result<void> User::Active(const std::string& token) const {
  auto claims = tokens_.Verify(token, auth::kPurposeActivate);
  if (!claims) return std::unexpected(claims.error());
  auto user = users_.Find(claims->Uid());
  if (!user) return std::unexpected(user.error());
  if (user->status != 0) return util::Fail(kAlreadyActivated);
  // The raised quota is a bonus; activation does not depend on it.
  (void)users_.UpdateStorage(user->id, kActivatedQuota);
  return users_.UpdateStatus(user->id, 1);
}

util::Result<model::User> User::SignIn(const std::string& identifier, const std::string& password,
                                       std::int64_t lifetime_seconds) const {
  auto user = Resolve(identifier);
  if (!user) return user;
  dao::PasswordMatch match = dao::PasswordVerify(user->password, password);
  if (!match.matched) return util::Fail(kInvalidPassword);
  if (auto allowed = CheckStatus(*user); !allowed) return std::unexpected(allowed.error());
  auto signed_in = WithSession(std::move(*user), lifetime_seconds);
  if (signed_in && match.legacy) {
    // A failed rehash leaves the legacy digest for the next sign-in to replace.
    (void)users_.PasswordReset(signed_in->id, password);
  }
  return signed_in;
}

util::Result<model::User> User::Token(const std::string& identifier,
                                      std::int64_t lifetime_seconds) const {
  auto user = Resolve(identifier);
  if (!user) return user;
  if (auto allowed = CheckStatus(*user); !allowed) return std::unexpected(allowed.error());
  return WithSession(std::move(*user), lifetime_seconds);
}

util::Result<void> User::PasswordUpdate(std::int64_t uid, const std::string& old_password,
                                        const std::string& new_password) const {
  auto user = users_.Find(uid);
  if (!user) return std::unexpected(user.error());
  if (!dao::PasswordVerify(user->password, old_password).matched) {
    return util::Fail(kErrorPassword);
  }
  if (user->username == kDemoUser) return util::Fail(kDemoPassword);
  auto hash = dao::PasswordHash(new_password);
  if (!hash) return std::unexpected(hash.error());
  user->password = std::move(*hash);
  return users_.Update(*user);
}

util::Result<void> User::PasswordResetApply(const std::string& origin,
                                            const std::string& email) const {
  auto user = users_.FindByEmail(email);
  if (!user && user.error().Message() == dao::kUserNotExist) return util::Fail(kEmailNotExist);
  if (!user) return std::unexpected(user.error());
  auto token = tokens_.Create(user->IDString(), kResetLifetime, {}, auth::kPurposeReset);
  if (!token) return std::unexpected(token.error());
  return notifier_.NotifyPasswordReset(origin, user->email, *token);
}

util::Result<void> User::PasswordReset(const std::string& token,
                                       const std::string& password) const {
  auto claims = tokens_.Verify(token, auth::kPurposeReset);
  if (!claims) return std::unexpected(claims.error());
  return users_.PasswordReset(claims->Uid(), password);
}

bool User::InviteRequired() const {
  auto site = options_.Get(model::kOptionSite);
  return site && site->GetBool("invite_required");
}

util::Result<model::User> User::Resolve(const std::string& identifier) const {
  switch (LookupFor(identifier)) {
    case Lookup::kEmail:
      return users_.FindByEmail(identifier);
    case Lookup::kPhone:
      return users_.FindByPhone(identifier);
    case Lookup::kUsername:
      break;
  }
  return users_.FindByUsername(identifier);
}

util::Result<void> User::CheckStatus(const model::User& user) const {
  // Without mail nobody could activate, so only disabled accounts are refused.
  bool refused = user.status == 2 || (notifier_.Enabled() && !user.Activated());
  if (refused) return util::Fail(kNotActivated);
  return {};
}

util::Result<model::User> User::WithSession(model::User user, std::int64_t lifetime_seconds) const {
  auto token = tokens_.Create(user.IDString(), lifetime_seconds, {user.roles});
  if (!token) return std::unexpected(token.error());
  user.token = std::move(*token);
  return user;
}

}  // namespace moku::service
