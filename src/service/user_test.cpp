/*
 * Checks the account rules of User against a test database, once for each engine, with a token
 * clock moved by hand and a notifier that records mail instead of sending it. UserServiceTest
 * writes accounts straight through the DAO, calls the service and compares error texts and stored
 * rows. SessionEndTest adds a route behind the access check, with a standing cache on a second
 * clock of its own, to show when an ended session is refused. Accounts made by the fixture share
 * one stored hash, so creating them costs no further hashing.
 */
#include "service/user.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <vector>

#include "auth/access.h"
#include "auth/password.h"
#include "dao/testing.h"
#include "http/envelope.h"
#include "http/router.h"
#include "service/user_key.h"
#include "util/random.h"

namespace moku::service {
namespace {

using dao::testing::Message;

// The password behind StoredPassword, and so of each account that Account writes.
constexpr const char* kPassword = "right-pass";
// The characters expected in generated user names and tickets: both letter cases and the digits 1
// to 9, without 0.
constexpr const char* kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ123456789";
constexpr std::int64_t kKeyTokenLifetime = 7200;  // seconds, as the token endpoint issues them

// Records the mails it is asked to send; fails them with `failure` when set.
class RecordingNotifier : public Notifier {
 public:
  // One recorded call. `kind` tells which of the two notices it was, and `origin` is the base
  // address the mailed link starts with.
  struct Mail {
    std::string kind, origin, email, token;
  };

  // Returns the current value of the field, so a test can switch mail on or off between two calls
  // to the same service.
  bool Enabled() const override { return enabled; }
  util::Result<void> NotifyActive(const std::string& origin, const std::string& email,
                                  const std::string& token) override {
    return Record("active", origin, email, token);
  }
  util::Result<void> NotifyPasswordReset(const std::string& origin, const std::string& email,
                                         const std::string& token) override {
    return Record("reset", origin, email, token);
  }

  bool enabled = false;
  std::string failure;
  std::vector<Mail> sent;

 private:
  util::Result<void> Record(const char* kind, const std::string& origin, const std::string& email,
                            const std::string& token) {
    // Recorded before the failure is returned, so a mail that fails still counts in `sent`.
    sent.push_back({kind, origin, email, token});
    if (!failure.empty()) return util::Fail(failure);
    return {};
  }
};

// Brings results of different value types down to one type, so that a test can keep them in a
// single array. A success becomes a default Error.
template <class T>
util::Error ErrorOf(const util::Result<T>& result) {
  return result ? util::Error() : result.error();
}

// Hashing is slow by design: one stored form of kPassword serves every test.
const std::string& StoredPassword() {
  // Built at the first call and the same text from then on, so a test can also compare a row's
  // password with it to show that nothing was written.
  static const std::string hash = auth::PasswordHash(kPassword).value();
  return hash;
}

// An empty text passes too, so callers check the length separately.
bool AllFromAlphabet(const std::string& text) {
  return text.find_first_not_of(kAlphabet) == std::string::npos;
}

class UserServiceTest : public dao::testing::DaoTest {
 protected:
  // An account written straight through the DAO, without hashing.
  model::User Account(const std::string& email, std::uint8_t status = 1,
                      const std::string& username = "", const std::string& phone = "",
                      std::uint64_t quota = 0) {
    model::User user;
    user.email = email;
    user.username = username.empty() ? email.substr(0, email.find('@')) : username;
    user.phone = phone;
    user.password = StoredPassword();
    user.status = status;
    user.roles = "member";
    // A random ticket for each account, so that one account's ticket can serve as the invitation
    // for another's sign-up.
    user.ticket = util::RandomText(6);
    auto created = users_.Create(user, quota);
    // EXPECT and not ASSERT, because an ASSERT returns without a value and does not compile in a
    // function that must return one.
    EXPECT_TRUE(created) << Message(created);
    return created ? *created : model::User{};
  }

  // Reads the row afresh, since the copies that Account and Signup return do not follow later
  // changes.
  model::User Stored(std::int64_t id) {
    auto user = users_.Find(id);
    EXPECT_TRUE(user) << Message(user);
    return user ? *user : model::User{};
  }

  // Signs a token with whatever lifetime and purpose a test needs. It carries the generation of
  // the `user` passed in, so an old copy gives a token of an old generation; pass Stored(id) for a
  // current one.
  std::string Mint(const model::User& user, std::int64_t lifetime, std::string_view purpose) {
    return tokens_.Create(user.IDString(), lifetime, {user.roles}, user.token_generation, purpose)
        .value();
  }

  // Moves the clock shared by the tokens and the service, so expiry is tested without sleeping.
  void AdvanceTokens(std::int64_t seconds) { token_now_ += seconds; }

  // Leaves Status and StorageMax at 0: an account not yet activated, with the default quota.
  static UserCreateOption Member(std::string ticket = "") {
    return {.Roles = "member", .Ticket = std::move(ticket)};
  }

  // Mailed links need the site's address.
  void RecordSiteAddress() {
    // A failed ASSERT leaves this helper only; the calling test goes on.
    ASSERT_TRUE(
        options_.Set(model::kOptionSite, db::Opts(util::Json{{"url", "https://drive.example"}})));
  }

  // A fixed start that moves only through AdvanceTokens, which makes texts such as "expired by 1s"
  // exact.
  std::atomic<std::int64_t> token_now_{1700000000};
  util::Clock token_clock_ = [this] {
    return util::Time(util::Time::Point(std::chrono::seconds(token_now_.load())));
  };
  auth::SessionTokens tokens_{"test-signing-secret", token_clock_};
  dao::UserDao users_;
  dao::OptionDao options_;
  RecordingNotifier mail_;
  // The fixture's own limiter in place of the process-wide one, so that Admitted() counts this
  // service's hashes alone.
  auth::HashLimiter hashing_{4, std::chrono::seconds(2)};
  // Members are built in the order they are declared. The service keeps references to the DAOs,
  // tokens, notifier and limiter and copies the clock, so it has to stay below them.
  User service_{users_, options_, tokens_, mail_, token_clock_, hashing_};
};

// Mail stays off, so even status 0 may sign in. bob takes the defaults while carol sets role,
// phone, status and quota, which separates the values taken from the option from those that
// sign-up generates.
TEST_P(UserServiceTest, SignupWithoutMailCreatesAnInactiveAccountThatSignsIn) {
  auto bob = service_.Signup("bob@example.com", "pw-bob", Member());
  ASSERT_TRUE(bob) << Message(bob);
  auto carol = service_.Signup(
      "carol@example.com", "pw-carol",
      {.Roles = "admin", .Phone = "13800000000", .Status = 1, .StorageMax = 1 << 20});
  ASSERT_TRUE(carol) << Message(carol);
  EXPECT_TRUE(mail_.sent.empty());

  for (const model::User& user : {*bob, *carol}) {
    // The 20 characters include the prefix "mu", so 18 generated ones follow it.
    EXPECT_EQ(user.username.size(), 20u) << user.username;
    EXPECT_TRUE(user.username.starts_with("mu") && AllFromAlphabet(user.username));
    EXPECT_EQ(user.ticket.size(), 6u);
    EXPECT_TRUE(AllFromAlphabet(user.ticket)) << user.ticket;
  }
  EXPECT_NE(bob->username, carol->username);

  model::User stored = Stored(bob->id);
  EXPECT_EQ(stored.status, 0);
  EXPECT_EQ(stored.roles, "member");
  // 52428800 bytes is 50 MiB, which is what a StorageMax of 0 turns into.
  EXPECT_EQ(stored.storage.max, 52428800u);
  // Taken from the address before the @, not from the generated user name.
  EXPECT_EQ(stored.profile.nickname, "bob");
  EXPECT_TRUE(stored.password.starts_with("$argon2id$")) << stored.password;
  stored = Stored(carol->id);
  EXPECT_EQ(stored.status, 1);
  EXPECT_EQ(stored.roles, "admin");
  EXPECT_EQ(stored.phone, "13800000000");
  EXPECT_EQ(stored.storage.max, 1u << 20);

  auto signed_in = service_.SignIn("bob@example.com", "pw-bob", 60);
  ASSERT_TRUE(signed_in) << Message(signed_in);
  EXPECT_EQ(signed_in->id, bob->id);
  EXPECT_EQ(Message(service_.Signup("bob@example.com", "other", Member())), "email already exist");
}

// An empty ticket passes, while one that is given must belong to an account, here the inviter's.
TEST_P(UserServiceTest, SignupChecksOnlyTicketsThatAreGiven) {
  model::User inviter = Account("inviter@example.com");
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},  // whether one is required is the caller's decision
      {"zzzzzz", "invalid ticket"},
      {inviter.ticket, ""},
  };
  int n = 0;
  for (const auto& [ticket, error] : cases) {
    std::string email = "new" + std::to_string(n++) + "@example.com";
    auto created = service_.Signup(email, "pw", Member(ticket));
    EXPECT_EQ(Message(created), error) << "ticket '" << ticket << "'";
    // The address exists exactly when no error was expected, so a refused ticket must leave no row
    // behind.
    EXPECT_EQ(users_.EmailExist(email).exists, error.empty()) << ticket;
  }
}

// Follows one activation link from sign-up to its use, then covers an account that starts out
// active, and last a notifier that fails.
TEST_P(UserServiceTest, SignupWithMailSendsAnActivationLink) {
  mail_.enabled = true;
  RecordSiteAddress();
  auto bob = service_.Signup("bob@example.com", "pw", Member());
  ASSERT_TRUE(bob) << Message(bob);
  ASSERT_EQ(mail_.sent.size(), 1u);
  EXPECT_EQ(mail_.sent[0].kind, "active");
  EXPECT_EQ(mail_.sent[0].origin, "https://drive.example");
  EXPECT_EQ(mail_.sent[0].email, "bob@example.com");
  auto claims = tokens_.Verify(mail_.sent[0].token, auth::kPurposeActivate);
  ASSERT_TRUE(claims) << Message(claims);
  EXPECT_EQ(claims->subject, bob->IDString());
  EXPECT_EQ(claims->roles, std::vector<std::string>{"member"});
  // 86400 seconds is one day. Written out rather than taken from kActivationLifetime, so that a
  // change of the constant fails here.
  EXPECT_EQ(claims->expires_at - claims->issued_at, 86400);

  ASSERT_TRUE(service_.Active(mail_.sent[0].token));
  EXPECT_EQ(Stored(bob->id).status, 1);
  // The clock has not moved, so the token is still valid; it is the account's status that refuses
  // the second use.
  EXPECT_EQ(Message(service_.Active(mail_.sent[0].token)), "account already activated");

  // Accounts an administrator creates are active, yet still get the mail.
  auto admin = service_.Signup("admin@example.com", "pw", {.Roles = "admin", .Status = 1});
  ASSERT_TRUE(admin) << Message(admin);
  ASSERT_EQ(mail_.sent.size(), 2u);
  EXPECT_EQ(Message(service_.Active(mail_.sent[1].token)), "account already activated");

  mail_.failure = "dial tcp 127.0.0.1:25: connect: connection refused";
  // The notifier's error comes back unchanged although the row is already stored. Repeating the
  // sign-up would then meet "email already exist".
  EXPECT_EQ(Message(service_.Signup("carol@example.com", "pw", Member())), mail_.failure);
  EXPECT_TRUE(users_.EmailExist("carol@example.com").exists);  // the account stays
}

// One quota starts below the target and one above it: 7 bytes and 5 GiB both end at 1073741824.
// Activation stores a fixed value and does not keep the larger of the two.
TEST_P(UserServiceTest, ActivationRaisesTheQuotaToOneGibibyte) {
  for (std::uint64_t before : {std::uint64_t{7}, std::uint64_t{5} << 30}) {
    model::User user = Account(std::to_string(before) + "@example.com", 0, "", "", before);
    ASSERT_TRUE(service_.Active(Mint(user, 60, auth::kPurposeActivate)));
    model::User stored = Stored(user.id);
    EXPECT_EQ(stored.status, 1);
    EXPECT_EQ(stored.storage.max, 1073741824u) << before;
  }
}

// Wrong purpose, missing user, malformed text and expiry are tried in turn, and the last check
// shows that none of them activated bob.
TEST_P(UserServiceTest, ActivationTakesOnlyLiveActivationTokens) {
  model::User bob = Account("bob@example.com", 0);
  model::User gone = Account("gone@example.com", 0);
  ASSERT_TRUE(users_.Delete(gone));
  // Lives 86400 seconds from now. The clock later moves by 86401, one second past the end, hence
  // "expired by 1s".
  std::string expiring = Mint(bob, 86400, auth::kPurposeActivate);
  // The empty purpose is that of a session token. The subject "x" is no user id and gets the same
  // answer as a deleted user.
  const std::pair<std::string, std::string> refused[] = {
      {Mint(bob, 60, ""), "token valid failed: token is not for this use"},
      {Mint(bob, 60, auth::kPurposeReset), "token valid failed: token is not for this use"},
      {Mint(gone, 60, auth::kPurposeActivate), "user not exist"},
      {tokens_.Create("x", 60, {}, 0, auth::kPurposeActivate).value(), "user not exist"},
  };
  for (const auto& [token, error] : refused) EXPECT_EQ(Message(service_.Active(token)), error);
  // Only the prefix is compared, since the rest is the verifier's own wording for a malformed
  // token.
  EXPECT_TRUE(Message(service_.Active("not-a-token")).starts_with("token valid failed: "));
  AdvanceTokens(86401);
  EXPECT_EQ(Message(service_.Active(expiring)), "token valid failed: token is expired by 1s");
  EXPECT_EQ(Stored(bob.id).status, 0);
}

// An inactive account with a wrong password answers "invalid password", so its status shows only
// to someone who knows the password. Status 0 is refused only while mail is on, status 2 in both
// modes.
TEST_P(UserServiceTest, SignInChecksPasswordBeforeStatus) {
  struct Case {
    const char* what;
    bool mail;
    std::uint8_t status;
    const char* password;
    std::string error;
  };
  const Case cases[] = {
      {"no mail, inactive", false, 0, kPassword, ""},
      {"no mail, inactive, wrong password", false, 0, "wrong", "invalid password"},
      {"no mail, disabled", false, 2, kPassword, "account is not activated"},
      {"mail, active", true, 1, kPassword, ""},
      {"mail, inactive", true, 0, kPassword, "account is not activated"},
      {"mail, inactive, wrong password", true, 0, "wrong", "invalid password"},
      {"mail, disabled", true, 2, kPassword, "account is not activated"},
  };
  int n = 0;
  for (const auto& c : cases) {
    model::User user = Account("user" + std::to_string(n++) + "@example.com", c.status);
    // The service and the test share this notifier, so the switch has to be set before each
    // sign-in.
    mail_.enabled = c.mail;
    auto signed_in = service_.SignIn(user.email, c.password, 604800);
    EXPECT_EQ(Message(signed_in), c.error) << c.what;
    // A refused sign-in carries no token to look into; its error has been compared already.
    if (!signed_in) continue;
    auto claims = tokens_.Verify(signed_in->token);
    ASSERT_TRUE(claims) << c.what << ": " << Message(claims);
    EXPECT_EQ(claims->subject, user.IDString());
    EXPECT_EQ(claims->roles, std::vector<std::string>{"member"});
    EXPECT_EQ(claims->expires_at - claims->issued_at, 604800);
  }
  EXPECT_EQ(Message(service_.SignIn("nobody@example.com", kPassword, 60)), "user not exist");
}

// The outcomes by status are those of SignIn. There is no wrong-password case, because Token takes
// no password.
TEST_P(UserServiceTest, TokenSkipsOnlyThePassword) {
  struct Case {
    bool mail;
    std::uint8_t status;
    std::string error;
  };
  const Case cases[] = {
      {false, 0, ""}, {false, 2, "account is not activated"}, {true, 0, "account is not activated"},
      {true, 1, ""},  {true, 2, "account is not activated"},
  };
  int n = 0;
  for (const auto& c : cases) {
    model::User user = Account("user" + std::to_string(n++) + "@example.com", c.status);
    mail_.enabled = c.mail;
    auto issued = service_.Token(user.username, 3600);
    // `n` was raised when the account was made, so the number in a failure message counts the
    // cases from 1.
    EXPECT_EQ(Message(issued), c.error) << n;
    if (issued) {
      EXPECT_EQ(tokens_.Verify(issued->token).value().subject, user.IDString());
    }
  }
  EXPECT_EQ(Message(service_.Token("nobody", 60)), "user not exist");
}

// An e-mail address anywhere in the identifier wins over a phone-like run of digits, and such a
// run wins over the user name.
TEST_P(UserServiceTest, IdentifierChoosesTheLookup) {
  // The first three values index `holder` below, so their order and number must fit that array.
  // kNone marks an identifier that no account holds.
  enum Column { kUsername, kPhone, kEmail, kNone };
  const std::pair<std::string, Column> cases[] = {
      {"alice", kUsername},
      {"13812345678", kPhone},
      {"alice1234567", kPhone},         // a word followed by a phone-like run
      {"bob2024@example.com", kEmail},  // digits, but an e-mail address
      {"call 13812345678 or mail x@y.cn", kEmail},
      {"nobody", kNone},
  };
  int n = 0;
  for (const auto& [identifier, column] : cases) {
    // One holder per column, so the answer shows which lookup ran.
    std::int64_t holder[3] = {};
    if (column != kNone) {
      std::string tag = std::to_string(n++);
      // User name and phone are cut to 20 characters and the e-mail is not. The longest identifier
      // is thus held as "call 13812345678 or " in those two columns, and whole only as an e-mail.
      holder[kUsername] = Account("u" + tag + "@decoy.test", 1, identifier.substr(0, 20)).id;
      holder[kPhone] =
          Account("p" + tag + "@decoy.test", 1, "p" + tag, identifier.substr(0, 20)).id;
      holder[kEmail] = Account(identifier, 1, "e" + tag).id;
    }
    // Token serves as the probe because it runs the lookup without a password.
    auto found = service_.Token(identifier, 60);
    if (column == kNone) {
      EXPECT_EQ(Message(found), "user not exist") << identifier;
      continue;
    }
    ASSERT_TRUE(found) << identifier << ": " << Message(found);
    EXPECT_EQ(found->id, holder[column]) << identifier;
  }
}

TEST_P(UserServiceTest, PasswordUpdateChecksTheDemoNameThenTheOldPassword) {
  model::User bob = Account("bob@example.com");
  model::User demo = Account("demo@example.com", 1, "demo");
  // The missing user is bob's id plus 1000, well beyond the few rows this test creates.
  const std::tuple<const char*, std::int64_t, const char*, std::string> refused[] = {
      {"wrong old password", bob.id, "wrong", "error password"},
      // The name is refused before any hash: whatever the old password.
      {"demo, wrong old password", demo.id, "wrong", "user demo not allowed change password"},
      {"demo, right old password", demo.id, kPassword, "user demo not allowed change password"},
      {"missing user", bob.id + 1000, kPassword, "user not exist"},
  };
  for (const auto& [what, uid, old_password, error] : refused) {
    EXPECT_EQ(Message(service_.PasswordUpdate(uid, old_password, "new-pass")), error) << what;
  }
  EXPECT_EQ(Stored(demo.id).password, StoredPassword());

  ASSERT_TRUE(service_.PasswordUpdate(bob.id, kPassword, "new-pass"));
  std::string stored = Stored(bob.id).password;
  EXPECT_TRUE(auth::PasswordVerify(stored, "new-pass")->matched);
  EXPECT_FALSE(auth::PasswordVerify(stored, kPassword)->matched);
  EXPECT_EQ(Stored(bob.id).profile.nickname, "bob");  // the rest of the account stays
}

// Takes a mailed reset from request to use. The token names the user but carries no roles, lives
// 300 seconds and is refused when made for another purpose.
TEST_P(UserServiceTest, PasswordResetByMailedToken) {
  model::User bob = Account("bob@example.com");
  RecordSiteAddress();
  EXPECT_EQ(Message(service_.PasswordResetApply("nobody@example.com")), "email not exist");
  EXPECT_TRUE(mail_.sent.empty());

  // Sent whether or not mail is enabled for sign-up.
  ASSERT_TRUE(service_.PasswordResetApply("bob@example.com"));
  ASSERT_EQ(mail_.sent.size(), 1u);
  EXPECT_EQ(mail_.sent[0].kind, "reset");
  EXPECT_EQ(mail_.sent[0].origin, "https://drive.example");
  EXPECT_EQ(mail_.sent[0].email, "bob@example.com");
  auto claims = tokens_.Verify(mail_.sent[0].token, auth::kPurposeReset);
  ASSERT_TRUE(claims) << Message(claims);
  EXPECT_EQ(claims->subject, bob.IDString());
  EXPECT_FALSE(claims->roles.has_value());
  EXPECT_EQ(claims->expires_at - claims->issued_at, 300);

  // A session token, stolen or not, resets nothing.
  for (std::string_view purpose : {"", auth::kPurposeActivate}) {
    EXPECT_EQ(Message(service_.PasswordReset(Mint(bob, 60, purpose), "stolen")),
              "token valid failed: token is not for this use");
  }
  AdvanceTokens(300);  // still valid at the last second
  ASSERT_TRUE(service_.PasswordReset(mail_.sent[0].token, "new-pass"));
  EXPECT_TRUE(auth::PasswordVerify(Stored(bob.id).password, "new-pass")->matched);
  // This token is now both used and expired, and expiry is what gets reported: the token is
  // verified before its generation is compared with the user's.
  AdvanceTokens(1);
  EXPECT_EQ(Message(service_.PasswordReset(mail_.sent[0].token, "again")),
            "token valid failed: token is expired by 1s");

  // `bob` is the copy from before the reset, so this token's generation is old as well. The
  // missing user is reported first.
  ASSERT_TRUE(users_.Delete(bob));
  EXPECT_EQ(Message(service_.PasswordReset(Mint(bob, 300, auth::kPurposeReset), "x")),
            "user not exist");
}

// The account exists and the site has its address, so the notifier is the only part left to fail.
// Its error reaches the caller unchanged.
TEST_P(UserServiceTest, PasswordResetApplyReportsAMissingTransport) {
  Account("bob@example.com");
  RecordSiteAddress();
  mail_.failure = "mail is not configured";
  EXPECT_EQ(Message(service_.PasswordResetApply("bob@example.com")), "mail is not configured");
}

// An account from an older release: the password column as it was declared
// then, holding an unsalted MD5 digest.
TEST_P(UserServiceTest, LegacyDigestIsReplacedAtTheNextSuccessfulSignIn) {
  // Starts from the present table description and narrows the password column alone to 32, the
  // length of an MD5 digest in hex.
  db::TableSpec old = model::User::Describe().table();
  for (auto& column : old.columns) {
    if (column.name == "password") column.size = 32;
  }
  // The present table has to go first, so that the migration below creates the narrow one.
  ASSERT_TRUE(db_->Run([](db::Session& s) -> util::Result<void> {
    if (auto n = s.Exec("DROP TABLE moku_user"); !n) return std::unexpected(n.error());
    return {};
  }));
  ASSERT_TRUE(db::Migrate(*db_, old));
  model::User bob;
  bob.email = "bob@example.com";
  bob.username = "bob";
  bob.password = util::Md5Hex("old-secret");
  bob.roles = "member";
  auto created = users_.Create(bob, 0);
  ASSERT_TRUE(created) << Message(created);
  bob = *created;
  // Brings the table up to the present schema with bob's row already in it. The longer Argon2 text
  // needs the wider password column.
  ASSERT_TRUE(db::MigrateAll(*db_, model::Tables()));

  EXPECT_EQ(Message(service_.SignIn("bob", "wrong", 60)), "invalid password");
  mail_.enabled = true;
  // The password is right, but with mail on bob's status refuses him. The digest must survive
  // this, because only a completed sign-in replaces it.
  EXPECT_EQ(Message(service_.SignIn("bob", "old-secret", 60)), "account is not activated");
  EXPECT_EQ(Stored(bob.id).password, bob.password);  // no successful sign-in yet

  mail_.enabled = false;
  ASSERT_TRUE(service_.SignIn("bob", "old-secret", 60));
  std::string upgraded = Stored(bob.id).password;
  EXPECT_TRUE(upgraded.starts_with("$argon2id$")) << upgraded;
  EXPECT_TRUE(auth::PasswordVerify(upgraded, "old-secret")->matched);
  ASSERT_TRUE(service_.SignIn("bob", "old-secret", 60));
  EXPECT_EQ(Stored(bob.id).password, upgraded);  // hashed once

  // A legacy digest also serves as the old password of a change.
  model::User carol = Account("carol@example.com");
  carol.password = util::Md5Hex("old-secret");
  // Stores the digest through the DAO, past the service, which would have written an Argon2 hash.
  ASSERT_TRUE(users_.Update(carol));
  ASSERT_TRUE(service_.PasswordUpdate(carol.id, "old-secret", "new-pass"));
  EXPECT_TRUE(auth::PasswordVerify(Stored(carol.id).password, "new-pass")->matched);
}

// Only the JSON boolean true asks for a ticket; the text "true" and the number 1 both count as
// false.
TEST_P(UserServiceTest, InviteRequiredReadsTheSiteOption) {
  EXPECT_FALSE(service_.InviteRequired());  // no core.site
  const std::pair<util::Json, bool> cases[] = {
      {{{"invite_required", true}}, true},    {{{"invite_required", false}}, false},
      {{{"invite_required", "true"}}, false}, {{{"invite_required", 1}}, false},
      {util::Json::object(), false},
  };
  for (const auto& [value, required] : cases) {
    ASSERT_TRUE(options_.Set(model::kOptionSite, db::Opts(value)));
    EXPECT_EQ(service_.InviteRequired(), required) << value.dump();
  }
  ASSERT_TRUE(options_.Set(model::kOptionSite, db::Opts(util::Json{{"invite_required", true}})));
  // Takes the database handle away. The option stored just before says true, so a false answer can
  // only come from the failed read.
  db::InstallHandle(nullptr);
  EXPECT_FALSE(service_.InviteRequired());
}

// A trailing slash is dropped, so both forms of the address give the same link base. Each round
// sends one activation mail and one reset mail, and both are checked.
TEST_P(UserServiceTest, MailedLinksStartAtTheSiteAddress) {
  mail_.enabled = true;
  Account("bob@example.com");
  const std::pair<util::Json, const char*> cases[] = {
      {{{"url", "https://drive.example.org"}}, "https://drive.example.org"},
      {{{"url", "https://drive.example.org/"}}, "https://drive.example.org"},
  };
  int n = 0;
  for (const auto& [site, origin] : cases) {
    ASSERT_TRUE(options_.Set(model::kOptionSite, db::Opts(site)));
    // Emptied in each round, so that the count of two covers this round's mails alone.
    mail_.sent.clear();
    std::string email = "new" + std::to_string(n++) + "@example.com";
    ASSERT_TRUE(service_.Signup(email, "pw", Member()));
    ASSERT_TRUE(service_.PasswordResetApply("bob@example.com"));
    ASSERT_EQ(mail_.sent.size(), 2u);
    for (const auto& sent : mail_.sent) EXPECT_EQ(sent.origin, origin) << site.dump();
  }
}

// Without the site's address no link could be trusted: nothing is sent, and
// no account is made that could never be activated.
TEST_P(UserServiceTest, MailedLinksNeedTheSiteAddress) {
  mail_.enabled = true;
  Account("bob@example.com");
  // Three ways of having no address: an empty url, one that holds only blanks and a slash, and no
  // url at all. The second counts as missing only once both blanks and slash are stripped.
  const util::Json sites[] = {{{"url", ""}}, {{"url", " / "}}, util::Json::object()};
  for (const auto& site : sites) {
    ASSERT_TRUE(options_.Set(model::kOptionSite, db::Opts(site)));
    EXPECT_EQ(Message(service_.Signup("new@example.com", "pw", Member())), kSiteUrlMissing);
    EXPECT_FALSE(users_.EmailExist("new@example.com").exists) << site.dump();
    EXPECT_EQ(Message(service_.PasswordResetApply("bob@example.com")), kSiteUrlMissing);
  }
  EXPECT_TRUE(mail_.sent.empty());
}

// Each hash or verification takes a slot and raises Admitted(), so an unchanged count shows that
// none of these refusals reached the hashing.
TEST_P(UserServiceTest, RefusalsThatNeedNoHashCostNoHash) {
  model::User inviter = Account("inviter@example.com");
  model::User demo = Account("demo@example.com", 1, "demo");
  std::string spent = Mint(inviter, 300, auth::kPurposeReset);
  AdvanceTokens(1);
  // Goes past the service with a ready hash: `spent` falls a generation behind, and no slot is
  // taken.
  ASSERT_TRUE(users_.SetPassword(inviter.id, StoredPassword()));
  std::uint64_t before = hashing_.Admitted();
  // The calls run while this array is being built, from top to bottom, and so after `before` was
  // read.
  const std::pair<std::string, std::string> refusals[] = {
      {"email already exist", Message(service_.Signup("inviter@example.com", "pw", Member()))},
      {"invalid ticket", Message(service_.Signup("new@example.com", "pw", Member("zzzzzz")))},
      {"user not exist", Message(service_.SignIn("nobody", "pw", 60))},
      {"user demo not allowed change password",
       Message(service_.PasswordUpdate(demo.id, "x", "y"))},
      {"user not exist", Message(service_.PasswordSet(demo.id + 1000, "y"))},
      {kResetTokenSpent, Message(service_.PasswordReset(spent, "y"))},
  };
  for (const auto& [expected, error] : refusals) EXPECT_EQ(error, expected);
  EXPECT_EQ(hashing_.Admitted(), before);
  EXPECT_FALSE(users_.EmailExist("new@example.com").exists);

  ASSERT_TRUE(service_.Signup("new@example.com", "pw", Member(inviter.ticket)));
  // The sign-up that succeeds takes exactly one slot, which also proves that the counter moves at
  // all.
  EXPECT_EQ(hashing_.Admitted(), before + 1);
}

TEST_P(UserServiceTest, BusyHashingIsReportedAsUnavailable) {
  model::User bob = Account("bob@example.com");
  // A single slot, taken below before the attempts start, and a wait of only 20 milliseconds, so
  // that each attempt gives up quickly.
  auth::HashLimiter one{1, std::chrono::milliseconds(20)};
  // Shares everything with service_ except the limiter, so that the shortage touches these calls
  // alone.
  User service{users_, options_, tokens_, mail_, token_clock_, one};
  // Must stay in scope until the attempts are done, since it occupies the only slot.
  auto held = one.Acquire();
  ASSERT_TRUE(held);
  const util::Error attempts[] = {
      ErrorOf(service.Signup("new@example.com", "pw", Member())),
      ErrorOf(service.SignIn("bob@example.com", kPassword, 60)),
      ErrorOf(service.PasswordUpdate(bob.id, kPassword, "new-pass")),
      ErrorOf(service.PasswordReset(Mint(bob, 300, auth::kPurposeReset), "new-pass")),
  };
  for (const util::Error& error : attempts) {
    EXPECT_EQ(error.Kind(), util::ErrorKind::kUnavailable) << error.Message();
    EXPECT_EQ(error.Message(), auth::kHashingBusy);
  }
  // The busy answer has to come before any write: no new account, and bob's hash as it was.
  EXPECT_FALSE(users_.EmailExist("new@example.com").exists);
  EXPECT_EQ(Stored(bob.id).password, StoredPassword());
}

TEST_P(UserServiceTest, AResetTokenServesOnce) {
  model::User bob = Account("bob@example.com");
  std::string reset = Mint(bob, 300, auth::kPurposeReset);
  // Raises the stored generation, while `bob` and the token `reset` keep the earlier one.
  ASSERT_TRUE(service_.PasswordReset(reset, "first"));
  EXPECT_EQ(Message(service_.PasswordReset(reset, "second")), kResetTokenSpent);
  // Ten seconds on, the token still has 290 to live, so it is refused for its generation and not
  // for its age.
  AdvanceTokens(10);
  EXPECT_EQ(Message(service_.PasswordReset(reset, "third")), kResetTokenSpent);
  EXPECT_TRUE(auth::PasswordVerify(Stored(bob.id).password, "first")->matched);

  // A password change spends the reset tokens issued before it, in the same
  // second too; one issued after it serves.
  std::string before_change = Mint(Stored(bob.id), 300, auth::kPurposeReset);
  ASSERT_TRUE(service_.PasswordUpdate(bob.id, "first", "changed"));
  EXPECT_EQ(Message(service_.PasswordReset(before_change, "x")), kResetTokenSpent);
  // Minted from the row as it stands after the change. Minting from `bob` would give a token that
  // is already spent.
  EXPECT_TRUE(service_.PasswordReset(Mint(Stored(bob.id), 300, auth::kPurposeReset), "after"));
}

// Callers branch on the kind, never on the text.
TEST_P(UserServiceTest, RefusalsCarryTheirKinds) {
  using db::testing::Failure;
  model::User bob = Account("bob@example.com");
  Account("off@example.com", 2);
  model::User demo = Account("demo@example.com", 1, "demo");
  // Failure gives an error's text with its kind in brackets, so that one comparison covers both.
  const std::pair<std::string, std::string> refusals[] = {
      {Failure(service_.Signup("new@example.com", "pw", Member("zzzzzz"))),
       "invalid ticket [invalid]"},
      {Failure(service_.Signup("bob@example.com", "pw", Member())),
       "email already exist [conflict]"},
      {Failure(service_.Active(Mint(bob, 60, auth::kPurposeActivate))),
       "account already activated [conflict]"},
      {Failure(service_.SignIn("bob@example.com", "wrong", 60)), "invalid password [invalid]"},
      {Failure(service_.SignIn("off@example.com", kPassword, 60)),
       "account is not activated [forbidden]"},
      {Failure(service_.SignIn("nobody", kPassword, 60)), "user not exist [not found]"},
      {Failure(service_.PasswordUpdate(bob.id, "wrong", "x")), "error password [invalid]"},
      {Failure(service_.PasswordUpdate(demo.id, kPassword, "x")),
       "user demo not allowed change password [forbidden]"},
      {Failure(service_.PasswordResetApply("nobody@example.com")), "email not exist [not found]"},
  };
  for (const auto& [got, expected] : refusals) EXPECT_EQ(got, expected);
}

// A TEST_P suite needs an instantiation to run. This one repeats each test for every engine in
// Engines() and names the runs after the engine.
INSTANTIATE_TEST_SUITE_P(Engines, UserServiceTest, ::testing::ValuesIn(db::testing::Engines()),
                         db::testing::EngineName());

// The access rules in front of an API route, asking this test's accounts
// for their standing: the way every API request goes.
class SessionEndTest : public UserServiceTest {
 protected:
  SessionEndTest() {
    // The check asks standing_, the fixture's own cache, and not service_.Standings(), so that the
    // test decides through cache_now_ when an answer is forgotten.
    api_.Use(auth::LoginAuthWithRoles(shared_tokens_, standing_));
    api_.GET("/matters", "matters", [](http::Context& ctx) {
      http::JSONResponse(ctx, {{"uid", auth::UidGet(ctx)}});
    });
  }

  // The answer's message to GET /api/matters with `token` as bearer.
  std::string Call(const std::string& token) {
    http::Request req;
    req.method = "GET";
    // No HTTP parser runs here, so the three forms of the path are filled in by hand.
    req.target = req.raw_path = req.path = "/api/matters";
    req.headers = {{"Authorization", "Bearer " + token}};
    http::Context ctx(std::move(req));
    router_.Serve(ctx);
    // A reached handler and a refusal both put their text into `msg`, so one string tells them
    // apart: "ok" or the reason.
    return util::Json::parse(ctx.Resp().body).value("msg", "");
  }

  // An access token of the OAuth2 client-credentials grant, for a new key
  // pair of `owner`.
  std::string KeyToken(const model::User& owner) {
    model::UserKey key = model::NewUserKey(owner.id, "ci");
    EXPECT_TRUE(keys_.Create(key));
    // Calls the generator directly, without the endpoint's secret check. `created` is the token
    // clock's now, so the token gets its full 7200 seconds, and the final false asks for no
    // refresh token.
    auto issued = keys_.Token({.client = {.id = key.access_key, .secret = key.secret_key},
                               .created = token_clock_(),
                               .lifetime = kKeyTokenLifetime},
                              false);
    EXPECT_TRUE(issued) << Message(issued);
    return issued ? issued->access : "";
  }

  // Ages the cache alone. The token clock stands still, so a refusal after this cannot be an
  // expired token.
  void AdvanceCache(std::chrono::seconds by) { cache_now_ = util::Time(cache_now_.point() + by); }

  // Not owned: the fixture outlives every use.
  std::shared_ptr<const auth::SessionTokens> shared_tokens_{std::shared_ptr<void>(), &tokens_};
  UserKey keys_{shared_tokens_, token_clock_};
  // Starts at the real time, then moves only through AdvanceCache.
  util::Time cache_now_ = util::Time::Now();
  // An answer counts for three seconds of cache_now_; after that service_.Standing reads the
  // database again.
  std::shared_ptr<auth::StandingCache> standing_ = std::make_shared<auth::StandingCache>(
      [this](std::int64_t uid, std::string_view id) { return service_.Standing(uid, id); },
      auth::StandingCache::Options{.lifetime = std::chrono::seconds(3),
                                   .clock = [this] { return cache_now_; }});
  http::Router router_{false};
  // Made from router_ and so declared after it; the constructor then adds the access check and the
  // route.
  http::RouterGroup api_ = router_.Group("/api");
};

// Also for sessions issued in the very second of the change.
TEST_P(SessionEndTest, EarlierTokensStopWorkingOnceTheCacheForgets) {
  // `end` is the event that must cut the user's sessions off, and `refusal` is the answer expected
  // once the cache has forgotten.
  struct Case {
    const char* what;
    std::function<void(const model::User&)> end;
    const char* refusal;
  };
  const Case cases[] = {
      {"password change",
       [&](const model::User& u) {
         EXPECT_TRUE(service_.PasswordUpdate(u.id, kPassword, "new-pass"));
       },
       auth::kTokenRevoked},
      {"password set by an administrator",
       [&](const model::User& u) { EXPECT_TRUE(service_.PasswordSet(u.id, "new-pass")); },
       auth::kTokenRevoked},
      {"password reset",
       [&](const model::User& u) {
         EXPECT_TRUE(service_.PasswordReset(Mint(u, 300, auth::kPurposeReset), "new-pass"));
       },
       auth::kTokenRevoked},
      {"disabled", [&](const model::User& u) { EXPECT_TRUE(users_.UpdateStatus(u.id, 2)); },
       auth::kAccountInactive},
      {"deleted", [&](const model::User& u) { EXPECT_TRUE(users_.Delete(u)); },
       auth::kAccountInactive},
  };
  int n = 0;
  for (const auto& c : cases) {
    model::User user = Account("user" + std::to_string(n++) + "@example.com");
    std::string session = service_.SignIn(user.email, kPassword, 604800).value().token;
    // A second token for the same user, obtained through an API key. It must end together with the
    // one from the sign-in.
    std::string bearer = KeyToken(user);
    // This call also fills the cache. Without it the first call after the event would read the new
    // state at once.
    EXPECT_EQ(Call(session), "ok") << c.what;
    EXPECT_EQ(Call(bearer), "ok") << c.what;

    c.end(user);
    EXPECT_EQ(Call(session), "ok") << c.what << ": the standing read before is remembered";
    // Exactly the cache's lifetime, so an entry three seconds old must already count as stale.
    AdvanceCache(std::chrono::seconds(3));
    EXPECT_EQ(Call(session), c.refusal) << c.what;
    EXPECT_EQ(Call(bearer), c.refusal) << c.what;

    // The cases store this very constant, so comparing the pointers is enough. After a password
    // event the account itself is still good and a new sign-in must work; a disabled or deleted
    // account has no new session to try.
    if (c.refusal == auth::kTokenRevoked) {
      auto fresh = service_.SignIn(user.email, "new-pass", 604800);
      ASSERT_TRUE(fresh) << c.what << ": " << Message(fresh);
      EXPECT_EQ(Call(fresh->token), "ok") << c.what;
    }
  }
}

// Both sessions belong to one user and are issued in the same second of the token clock, so the
// token's id is what has to keep them apart.
TEST_P(SessionEndTest, SignOutEndsThatSessionAloneAndAtOnce) {
  using db::testing::Failure;
  model::User user = Account("bob@example.com");
  std::string first = service_.SignIn(user.email, kPassword, 604800).value().token;
  std::string second = service_.SignIn(user.email, kPassword, 604800).value().token;
  auto claims = tokens_.Verify(first);
  ASSERT_TRUE(claims) << Message(claims);
  auto standings = service_.Standings();
  // Puts the session's good standing into the service's own cache, so that the check after SignOut
  // shows a remembered answer being dropped.
  ASSERT_FALSE(standings->Get(user.id, claims->id)->revoked);

  ASSERT_TRUE(service_.SignOut(first));
  // The service's own memory forgot the session: no wait for its lifetime.
  auto now = standings->Get(user.id, claims->id);
  ASSERT_TRUE(now) << Message(now);
  EXPECT_STREQ(auth::StandingRefusal(*claims, *now), auth::kTokenRevoked);
  // The route asks the fixture's cache, which has not met this session yet and therefore reads the
  // database.
  EXPECT_EQ(Call(first), auth::kTokenRevoked);
  EXPECT_EQ(Call(second), "ok");

  // Nothing to end: refused as bad input, which sign-out shrugs off.
  EXPECT_EQ(Failure(service_.SignOut("junk")),
            "token valid failed: token contains an invalid number of segments [invalid]");
  // Properly signed, but made for a reset: it does not verify as a session and gets the same kind
  // as plain junk.
  EXPECT_EQ(Failure(service_.SignOut(Mint(user, 60, auth::kPurposeReset))),
            "token valid failed: token is not for this use [invalid]");
}

// The derived suite needs an instantiation of its own, as the earlier one covers UserServiceTest
// alone.
INSTANTIATE_TEST_SUITE_P(Engines, SessionEndTest, ::testing::ValuesIn(db::testing::Engines()),
                         db::testing::EngineName());

}  // namespace
}  // namespace moku::service
