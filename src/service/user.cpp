/*
 * Carries an account through sign-up, activation, sign-in, password change and reset, sign-out and
 * deletion, and lists or edits users. Methods load the user through users_, run their checks, then
 * write back, and a failed step ends the call with its error. Mail links and sessions are tokens
 * made by tokens_ that carry the account's token_generation; mail tokens also name a purpose.
 * Writes that end sessions must be followed by standings_->Forget, and Standing works out from the
 * store whether an account and token still count. Whether mail is on decides both if Signup sends
 * a link and if CheckStatus demands activation.
 */
#include "service/user.h"

#include <re2/re2.h>

#include "util/random.h"
#include "util/text.h"

namespace moku::service {
namespace {

// The country and area parts are optional, so the shortest match is 3 + 4 = 7 digits: a name like
// bob1234567 is looked up as a phone number. The second alternative takes a two-digit country code
// followed by groups of 2, 3 and 4 digits with blanks between them.
constexpr const char* kPhonePattern =
    R"((?:(?:\+?\d{1,3}[-.\s*]?)?(?:\(?\d{3}\)?[-.\s*]?)?\d{3}[-.\s*]?\d{4,6})|(?:(?:(?:\(\+?\d{2}\))|(?:\+?\d{2}))\s*\d{2}\s*\d{3}\s*\d{4}))";
// The domain needs at least one dot, and its labels may not start or end with a hyphen. So a@b is
// no e-mail address here and falls through to the other lookups.
constexpr const char* kEmailPattern =
    R"((?i)([A-Za-z0-9!#$%&'*+\/=?^_{|.}~-]+@(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\.)+[a-z0-9](?:[a-z0-9-]*[a-z0-9])?))";

constexpr const char* kDemoUser = "demo";
constexpr std::size_t kUsernameRandom = 18;  // after "mu": 20 characters in all
constexpr std::size_t kTicketLength = 6;

enum class Lookup { kUsername, kPhone, kEmail };

// Unanchored searches; an e-mail address wins over a phone-like run of digits.
Lookup LookupFor(const std::string& identifier) {
  // Static, so each pattern is compiled once, at the first call. C++ makes that initialisation
  // thread-safe, and a const RE2 can be matched from several threads at once.
  static const RE2 email(kEmailPattern);
  static const RE2 phone(kPhonePattern);
  // Has to come before the phone test: an address whose local part is 12345678 fits both patterns.
  if (RE2::PartialMatch(identifier, email)) return Lookup::kEmail;
  if (RE2::PartialMatch(identifier, phone)) return Lookup::kPhone;
  return Lookup::kUsername;
}

}  // namespace

// Checks run from cheap to costly, and whatever can be refused is refused before the row is
// written: ticket, address, link origin, hash. After Create, the activation mail is the remaining
// step, and it is skipped when mail is off.
util::Result<model::User> User::Signup(const std::string& email, const std::string& password,
                                       const UserCreateOption& option) const {
  // An empty ticket skips this check; a non-empty one has to exist.
  if (!option.Ticket.empty() && !users_.TicketExist(option.Ticket).exists) {
    return util::Fail(kInvalidTicket, util::ErrorKind::kInvalid);
  }
  // Known addresses are refused before hashing; Create checks again, within
  // its transaction.
  if (auto taken = users_.FindByEmail(email); taken) {
    return util::Fail(dao::kEmailExist, util::ErrorKind::kConflict);
  } else if (taken.error().Kind() != util::ErrorKind::kNotFound) {
    // Not found is the wanted outcome here. Another error means the lookup itself failed, which
    // says nothing about whether the address is free.
    return std::unexpected(taken.error());
  }
  // Resolved before the account is stored, so that a site without a usable URL fails the sign-up
  // without leaving an account behind.
  std::string link_origin;
  if (notifier_.Enabled()) {
    auto origin = LinkOrigin();
    if (!origin) return std::unexpected(origin.error());
    link_origin = std::move(*origin);
  }
  auto hash = auth::PasswordHash(password, hashing_);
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
  // With mail off the account can sign in straight away, since CheckStatus then does not ask for
  // activation.
  if (!created || !notifier_.Enabled()) return created;

  auto token = tokens_.Create(created->IDString(), kActivationLifetime, {created->roles},
                              created->token_generation, auth::kPurposeActivate);
  if (!token) return std::unexpected(token.error());
  if (auto sent = notifier_.NotifyActive(link_origin, created->email, *token); !sent) {
    return std::unexpected(sent.error());
  }
  return created;
}

// The purpose given to Verify ties this to tokens from Signup's mail; session and reset tokens are
// made for other uses.
util::Result<void> User::Active(const std::string& token) const {
  auto claims = tokens_.Verify(token, auth::kPurposeActivate);
  if (!claims) return std::unexpected(claims.error());
  auto user = users_.Find(claims->Uid());
  if (!user) return std::unexpected(user.error());
  // Refuses more than a repeated activation: a disabled account (status 2) is also non-zero, so an
  // old activation link cannot enable it again. Coming before the quota change, it also keeps a
  // reused link from resetting the quota.
  if (user->status != 0) return util::Fail(kAlreadyActivated, util::ErrorKind::kConflict);
  // The raised quota is a bonus; activation does not depend on it.
  (void)users_.UpdateStorage(user->id, kActivatedQuota);
  // Not a status change that ends sessions: there were none to end.
  return users_.Activate(user->id);
}

// The password is checked before the status, so a wrong password gives kInvalidPassword even for a
// disabled account, and the account's state is told to those who know the password.
util::Result<model::User> User::SignIn(const std::string& identifier, const std::string& password,
                                       std::int64_t lifetime_seconds) const {
  auto user = Resolve(identifier);
  if (!user) return user;
  auto match = auth::PasswordVerify(user->password, password, hashing_);
  if (!match) return std::unexpected(match.error());
  if (!match->matched) return util::Fail(kInvalidPassword, util::ErrorKind::kInvalid);
  if (auto allowed = CheckStatus(*user); !allowed) return std::unexpected(allowed.error());
  // Copied before the user is moved into WithSession; the rehash below passes it along as the
  // digest to be replaced.
  std::string legacy_digest = user->password;
  auto signed_in = WithSession(std::move(*user), lifetime_seconds);
  // Sign-in is where the plain password is at hand, so a legacy digest is renewed here, once the
  // session exists. The result of the rehash does not affect the sign-in.
  if (signed_in && match->legacy) {
    // A failed or busy rehash leaves the legacy digest for a later sign-in.
    if (auto hash = auth::PasswordHash(password, hashing_)) {
      (void)users_.RehashPassword(signed_in->id, legacy_digest, *hash);
    }
  }
  return signed_in;
}

// Checks no password: the caller must have established who the user is before asking. Status rules
// apply as in SignIn.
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
  // Before the old password is checked: a refusal that needs no hash.
  if (user->username == kDemoUser) return util::Fail(kDemoPassword, util::ErrorKind::kForbidden);
  auto match = auth::PasswordVerify(user->password, old_password, hashing_);
  if (!match) return std::unexpected(match.error());
  if (!match->matched) return util::Fail(kErrorPassword, util::ErrorKind::kInvalid);
  // Hashes the new password, stores it and forgets the account's standing.
  return StorePassword(uid, new_password);
}

// Needs no old password. The lookup spares the cost of a hash for an unknown id; an account
// deleted after it is still caught by StorePassword.
util::Result<void> User::PasswordSet(std::int64_t uid, const std::string& password) const {
  if (auto user = users_.FindByUserId(std::to_string(uid)); !user) {
    return std::unexpected(user.error());
  }
  return StorePassword(uid, password);
}

util::Result<void> User::StatusSet(std::int64_t uid, std::uint8_t status) const {
  if (auto set = users_.UpdateStatus(uid, status); !set) return set;
  // Has to follow the write: forgotten earlier, the old standing could be loaded again by a
  // concurrent request before the new status is stored. A failed write leaves the entry alone.
  standings_->Forget(uid);
  return {};
}

util::Result<void> User::Delete(const model::User& user) const {
  if (auto deleted = users_.Delete(user); !deleted) return deleted;
  standings_->Forget(user.id);
  return {};
}

util::Result<void> User::PasswordResetApply(const std::string& email) const {
  auto user = users_.FindByEmail(email);
  if (!user && user.error().Kind() == util::ErrorKind::kNotFound) {
    // An unknown address gets this service's own message, while other lookup errors pass through
    // unchanged.
    return util::Fail(kEmailNotExist, util::ErrorKind::kNotFound);
  }
  if (!user) return std::unexpected(user.error());
  // Grants no roles and records the current generation, which PasswordReset compares later. A
  // password stored in the meantime makes this link useless.
  auto token = tokens_.Create(user->IDString(), kResetLifetime, {}, user->token_generation,
                              auth::kPurposeReset);
  if (!token) return std::unexpected(token.error());
  auto origin = LinkOrigin();
  if (!origin) return std::unexpected(origin.error());
  return notifier_.NotifyPasswordReset(*origin, user->email, *token);
}

util::Result<void> User::PasswordReset(const std::string& token,
                                       const std::string& password) const {
  auto claims = tokens_.Verify(token, auth::kPurposeReset);
  if (!claims) return std::unexpected(claims.error());
  auto user = users_.FindByUserId(claims->subject);
  if (!user) return std::unexpected(user.error());
  // An early refusal that saves a hash. A token without a generation is unequal too, which is what
  // makes the dereference in SetPassword below valid.
  if (claims->generation != user->token_generation) {
    return util::Fail(kResetTokenSpent, util::ErrorKind::kForbidden);
  }
  auto hash = auth::PasswordHash(password, hashing_);
  if (!hash) return std::unexpected(hash.error());
  // Stored only while the generation is still the token's: of two uses at
  // once, one wins.
  auto stored = users_.SetPassword(user->id, *hash, *claims->generation);
  if (!stored) return std::unexpected(stored.error());
  // Say two requests hold a token of generation 4. Both pass the comparison above and both hash,
  // but the first store moves the account off 4, so the second gets false and ends here.
  if (!*stored) return util::Fail(kResetTokenSpent, util::ErrorKind::kForbidden);
  standings_->Forget(user->id);
  return {};
}

util::Result<void> User::SignOut(std::string_view token) const {
  auto claims = tokens_.Verify(token);
  // Keeps the message but turns the kind into kInvalid, whatever Verify reported.
  if (!claims) return util::Fail(claims.error().Message(), util::ErrorKind::kInvalid);
  std::int64_t uid = claims->Uid();
  // Tokens made before sessions had ids cannot be told apart; they no longer
  // count anyway (they carry no generation).
  if (uid == 0 || claims->id.empty()) return {};
  // Signing out twice records the id once.
  auto known = users_.TokenRevoked(claims->id);
  if (!known) return std::unexpected(known.error());
  if (*known) return {};
  // Revokes this one token by its id; the user's other sessions stay valid because the generation
  // is untouched.
  model::TokenRevocation revocation{
      .token_id = claims->id, .uid = uid, .expires_at = claims->expires_at};
  if (auto revoked = users_.RevokeToken(std::move(revocation), clock_().Unix()); !revoked) {
    return revoked;
  }
  // Passes the token id as well, unlike status and password changes, which concern the whole
  // account.
  standings_->Forget(uid, claims->id);
  return {};
}

// Applies the same status rule as sign-in, so disabling an account, or turning mail on while it is
// not activated, also affects sessions already handed out.
util::Result<auth::AccountStanding> User::Standing(std::int64_t uid,
                                                   std::string_view token_id) const {
  auto user = users_.FindByUserId(std::to_string(uid));
  // A deleted account is an answer, not a fault: it gets a default standing, while other lookup
  // errors are returned as errors.
  if (!user && user.error().Kind() == util::ErrorKind::kNotFound) return auth::AccountStanding{};
  if (!user) return std::unexpected(user.error());
  auth::AccountStanding standing{.active = CheckStatus(*user).has_value(),
                                 .token_generation = user->token_generation};
  // Skips the second query for an inactive account or a token without an id; revoked then keeps
  // its default.
  if (standing.active && !token_id.empty()) {
    auto revoked = users_.TokenRevoked(std::string(token_id));
    if (!revoked) return std::unexpected(revoked.error());
    standing.revoked = *revoked;
  }
  return standing;
}

// Activation goes first, and its failure ends the call before the password step. An empty password
// means that no new one is to be set.
util::Result<void> User::Confirm(const std::string& token, bool activate,
                                 const std::string& password) const {
  if (activate) {
    if (auto activated = Active(token); !activated) return activated;
  }
  if (password.empty()) return {};
  return PasswordReset(token, password);
}

// The builder has no parentheses, so the public test goes with each match.
util::Result<db::Page<model::User>> User::List(const UserListing& listing) const {
  dao::Query query;
  query.SetOffset(listing.page.offset).SetLimit(listing.page.limit);
  if (listing.email.empty()) {
    if (listing.public_only) query.WithEq("is_public", 1);
    return users_.FindAll(query);
  }
  // AND binds tighter than OR in SQL, so a public search for x reads: public AND email LIKE x OR
  // public AND username LIKE x. With a single public test, private users would come in through the
  // other branch.
  for (auto column : {dao::FieldName("email"), dao::FieldName("username")}) {
    query.OR();
    if (listing.public_only) query.WithEq("is_public", 1).AND();
    query.WithLike(column, listing.email);
  }
  return users_.FindAll(query);
}

util::Result<model::User> User::Get(std::int64_t uid) const { return users_.Find(uid); }

// The name serves to find the id; the profile itself is taken from the lookup by id.
util::Result<model::UserProfile> User::ProfileOf(const std::string& username) const {
  auto named = users_.FindByUsername(username);
  if (!named) return std::unexpected(named.error());
  auto user = users_.Find(named->id);
  if (!user) return std::unexpected(user.error());
  return std::move(user->profile);
}

util::Result<model::User> User::PublicUser(const model::Caller& caller, std::int64_t uid) const {
  auto user = users_.Find(uid);
  if (!user) return user;
  // Administrators get the user whatever is_public holds, others need it to be exactly 1. A user
  // that does not exist has already failed above with the store's error.
  if (!caller.IsAdmin() && user->is_public != 1) {
    return util::Fail(kUserNotPublic, util::ErrorKind::kForbidden);
  }
  return user;
}

util::Result<void> User::ProfileUpdate(std::int64_t uid, const model::UserProfile& profile) const {
  if (auto user = users_.FindByUserId(std::to_string(uid)); !user) {
    return std::unexpected(user.error());
  }
  return users_.UpdateProfile(uid, profile);
}

// Runs the change at once and does not keep it, which is why the callers' lambdas may capture
// their arguments by reference. An unknown name returns the lookup error without calling it.
util::Result<void> User::ChangeNamed(const std::string& username, const Change& change) const {
  auto user = users_.FindByUsername(username);
  if (!user) return std::unexpected(user.error());
  return change(*user);
}

// Can go straight to the store: a standing is built from status, generation and revocation, not
// from the quota, so there is nothing to forget.
util::Result<void> User::StorageSetOf(const std::string& username, std::uint64_t max) const {
  return ChangeNamed(username,
                     [&](const model::User& user) { return users_.UpdateStorage(user.id, max); });
}

// Goes through StatusSet and not users_, so that the standing is forgotten as well.
util::Result<void> User::StatusSetOf(const std::string& username, std::uint8_t status) const {
  return ChangeNamed(username, [&](const model::User& user) { return StatusSet(user.id, status); });
}

util::Result<void> User::PasswordSetOf(const std::string& username,
                                       const std::string& password) const {
  return ChangeNamed(username,
                     [&](const model::User& user) { return PasswordSet(user.id, password); });
}

util::Result<void> User::DeleteOf(const std::string& username) const {
  return ChangeNamed(username, [&](const model::User& user) { return Delete(user); });
}

util::Result<void> User::PublicSet(std::int64_t uid, std::int8_t is_public) const {
  auto user = users_.FindByUserId(std::to_string(uid));
  if (!user) return std::unexpected(user.error());
  return users_.UpdatePublic(user->id, is_public);
}

bool User::InviteRequired() const {
  auto site = options_.Get(model::kOptionSite);
  // Gives false when the site option cannot be read.
  return site && site->GetBool("invite_required");
}

// Makes one lookup, with no second try: an identifier that looks like a phone number is not tried
// as a username when no phone matches.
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

util::Result<std::string> User::LinkOrigin() const {
  auto site = options_.Get(model::kOptionSite);
  if (!site) return std::unexpected(site.error());
  std::string url = std::string(util::TrimSpace(site->GetString(model::kSiteUrlKey)));
  // Links append their own path.
  while (!url.empty() && url.back() == '/') url.pop_back();
  // A value of blanks or slashes ends up here as well: "///" loses its three slashes one by one
  // and is empty.
  if (url.empty()) return util::Fail(kSiteUrlMissing);
  return url;
}

// The one status rule behind SignIn, Token and Standing. Disabled and not yet activated accounts
// get the same error, so callers cannot tell them apart by it.
util::Result<void> User::CheckStatus(const model::User& user) const {
  // Without mail nobody could activate, so only disabled accounts are refused.
  bool refused = user.status == 2 || (notifier_.Enabled() && !user.Activated());
  if (refused) return util::Fail(kNotActivated, util::ErrorKind::kForbidden);
  return {};
}

util::Result<void> User::StorePassword(std::int64_t uid, const std::string& password) const {
  auto hash = auth::PasswordHash(password, hashing_);
  if (!hash) return std::unexpected(hash.error());
  // Passes no expected generation, unlike PasswordReset, so it stores whatever the account's
  // generation is. False is reported as a user that does not exist.
  auto stored = users_.SetPassword(uid, *hash);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return util::Fail(dao::kUserNotExist, util::ErrorKind::kNotFound);
  standings_->Forget(uid);
  return {};
}

// The token names no purpose, matching the Verify call in SignOut. It fixes the roles and
// generation of this moment and is put into the returned copy of the user; nothing is written to
// the store.
util::Result<model::User> User::WithSession(model::User user, std::int64_t lifetime_seconds) const {
  auto token =
      tokens_.Create(user.IDString(), lifetime_seconds, {user.roles}, user.token_generation);
  if (!token) return std::unexpected(token.error());
  user.token = std::move(*token);
  return user;
}

}  // namespace moku::service
