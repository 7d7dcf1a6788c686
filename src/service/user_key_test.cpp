/*
 * Exercises key pairs and the tokens issued for them against each engine in the parameter list.
 * The fixture drives the signer and the service from one settable clock, so expiry is tested
 * without waiting. Tests write through the service and read back through its client store, and use
 * the DAOs directly to delete rows or change a status. Two plain tests at the end need no
 * database: they pin the comparison of secrets and the derivation of refresh tokens.
 */
#include "service/user_key.h"

#include <atomic>
#include <set>

#include <boost/uuid/string_generator.hpp>

#include "dao/testing.h"
#include "util/random.h"
#include "util/text.h"

namespace moku::service {
namespace {

using dao::testing::Message;

// A fixed start for the clock, so that expected expiries are plain sums such as kNow + 7200.
constexpr std::int64_t kNow = 1710460800;

class UserKeyServiceTest : public dao::testing::DaoTest {
 protected:
  // The ASSERT macros cannot be used in a function that returns a value, so a failure is recorded
  // with EXPECT and an empty user goes back instead of a read from a failed result.
  model::User Owner(const std::string& name, const std::string& roles = "member") {
    model::User user;
    user.email = name + "@example.com";
    user.username = name;
    user.roles = roles;
    user.status = 1;
    user.ticket = util::RandomText(6);
    auto created = users_.Create(user, 0);
    EXPECT_TRUE(created) << Message(created);
    return created ? *created : model::User{};
  }

  // The uid is not checked against the users table, so tests that never ask for a token pass a
  // bare 7 without creating an owner.
  model::UserKey Key(const UserKey& service, std::int64_t uid, const std::string& name) {
    model::UserKey key = model::NewUserKey(uid, name);
    auto created = service.Create(key);
    EXPECT_TRUE(created) << Message(created);
    return key;
  }

  // Keeps two outcomes apart: a database error fails the test here, while a missing pair comes
  // back as nullopt for the caller to judge.
  std::optional<Client> Lookup(const UserKey& service, const std::string& id) {
    auto client = service.ClientStore().GetByID(id);
    EXPECT_TRUE(client) << Message(client);
    return client ? *client : std::nullopt;
  }

  // The creation time is given apart from the clock, so a test can let signing run later than
  // creation.
  util::Result<IssuedTokens> Token(const model::UserKey& key, std::int64_t created,
                                   bool with_refresh = false) {
    TokenGenerateData data{.client = {.id = key.access_key, .secret = key.secret_key},
                           .created = util::Time(util::Time::Point(std::chrono::seconds(created))),
                           .lifetime = 7200};
    return keys_.Token(data, with_refresh);
  }

  // The order of these members matters: the clock reads now_, and the signer and the service are
  // built from the clock, so each must be declared after what it uses.
  std::atomic<std::int64_t> now_{kNow};
  util::Clock clock_ = [this] {
    return util::Time(util::Time::Point(std::chrono::seconds(now_.load())));
  };
  std::shared_ptr<auth::SessionTokens> tokens_ =
      std::make_shared<auth::SessionTokens>("session-secret", clock_);
  UserKey keys_{tokens_, clock_};
  dao::UserDao users_;
  dao::UserKeyDao key_rows_;
};

TEST_P(UserKeyServiceTest, ACreatedPairIsAClientAtOnce) {
  model::UserKey key = Key(keys_, 7, "ci");
  EXPECT_GT(key.id, 0);
  EXPECT_FALSE(key.created.IsZero());
  model::UserKey again = model::NewUserKey(7, "ci");
  EXPECT_EQ(Message(keys_.Create(again)), "userKey already exist: ci");
  // A refused pair leaves the caller's object without an id.
  EXPECT_EQ(again.id, 0);

  auto client = Lookup(keys_, key.access_key);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->id, key.access_key);
  EXPECT_EQ(client->secret, key.secret_key);

  // The second and third ids would match under a collation that ignores case and trailing blanks;
  // the byte comparison in GetByID is what turns them away.
  const std::pair<const char*, std::string> strangers[] = {
      {"unknown", "0123456789abcdef0123456789abcdef"},
      {"other case", util::AsciiUpper(key.access_key)},
      {"trailing blank", key.access_key + " "},
      {"empty", ""},
  };
  for (const auto& [what, id] : strangers) EXPECT_FALSE(Lookup(keys_, id)) << what;

  ASSERT_TRUE(key_rows_.Delete(key));
  EXPECT_FALSE(Lookup(keys_, key.access_key)) << "deleted";
}

TEST_P(UserKeyServiceTest, ResetSecretRefusesTheOldSecretAtOnce) {
  model::UserKey key = Key(keys_, 7, "ci");
  std::string old_secret = key.secret_key;
  ASSERT_TRUE(keys_.ResetSecret(key));
  EXPECT_NE(key.secret_key, old_secret);
  EXPECT_EQ(key.secret_key.size(), 48u);

  auto client = Lookup(keys_, key.access_key);
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->VerifySecret(old_secret));
  EXPECT_TRUE(client->VerifySecret(key.secret_key));
}

// Two services on two connections to one database stand for two processes.
TEST_P(UserKeyServiceTest, ServicesSharingADatabaseSeeEachOthersKeys) {
  std::shared_ptr<db::Database> other_db = scratch_->Open();
  UserKey other{tokens_, clock_};
  // The DAOs use whichever handle was installed last, so each step has to choose its side before
  // it calls a service.
  auto as_first = [this] { db::InstallHandle(db_); };
  auto as_second = [&] { db::InstallHandle(other_db); };

  as_first();
  model::UserKey key = Key(keys_, 7, "ci");
  as_second();
  auto seen = Lookup(other, key.access_key);
  ASSERT_TRUE(seen) << "new key";
  EXPECT_TRUE(seen->VerifySecret(key.secret_key));

  std::string old_secret = key.secret_key;
  ASSERT_TRUE(other.ResetSecret(key));
  as_first();
  seen = Lookup(keys_, key.access_key);
  ASSERT_TRUE(seen) << "renewed key";
  EXPECT_FALSE(seen->VerifySecret(old_secret));
  EXPECT_TRUE(seen->VerifySecret(key.secret_key));

  ASSERT_TRUE(key_rows_.Delete(key));
  as_second();
  EXPECT_FALSE(Lookup(other, key.access_key)) << "deleted key";
}

TEST_P(UserKeyServiceTest, TokenIsASessionOfTheOwner) {
  model::User owner = Owner("alice", "admin");
  model::UserKey key = Key(keys_, owner.id, "ci");

  auto issued = Token(key, kNow);
  ASSERT_TRUE(issued) << Message(issued);
  EXPECT_EQ(issued->refresh, "");
  auto claims = tokens_->Verify(issued->access);
  ASSERT_TRUE(claims) << Message(claims);
  EXPECT_EQ(claims->subject, owner.IDString());
  EXPECT_EQ(claims->roles, std::vector<std::string>{"admin"});
  EXPECT_EQ(claims->expires_at, kNow + 7200);

  // The lifetime counts from the creation time, not from when signing ran.
  now_ = kNow + 30;
  // The clock now stands 30 seconds past creation, so the service asks the signer for 7170 seconds
  // and the end stays at kNow + 7200.
  auto late = Token(key, kNow);
  ASSERT_TRUE(late) << Message(late);
  EXPECT_EQ(tokens_->Verify(late->access)->expires_at, kNow + 7200);
  now_ = kNow + 7201;
  EXPECT_EQ(Message(tokens_->Verify(late->access)), "token valid failed: token is expired by 1s");
}

TEST_P(UserKeyServiceTest, RefreshTokensOnlyWhenAsked) {
  model::UserKey key = Key(keys_, Owner("alice").id, "ci");
  std::set<std::string> refresh;
  for (int i = 0; i < 2; ++i) {
    auto issued = Token(key, kNow, true);
    ASSERT_TRUE(issued) << Message(issued);
    EXPECT_EQ(issued->refresh.size(), 48u);
    EXPECT_EQ(issued->refresh, util::AsciiUpper(issued->refresh));
    // Both rounds use the same key, creation time and clock, so only the random seed is sure to
    // set the two refresh tokens apart.
    refresh.insert(issued->refresh);
  }
  EXPECT_EQ(refresh.size(), 2u) << "a fresh random namespace each time";
}

TEST_P(UserKeyServiceTest, TokenRefusesWhatIsGoneOrDisabled) {
  // Everything is created while all owners and keys are still good; afterwards each case is spoilt
  // in one way, so its message can have one cause only.
  model::User deleted_owner = Owner("gone");
  model::User disabled_owner = Owner("off");
  model::User pending_owner = Owner("pending");
  model::UserKey deleted_key = Key(keys_, Owner("alice").id, "ci");
  model::UserKey orphan = Key(keys_, deleted_owner.id, "ci");
  model::UserKey disabled = Key(keys_, disabled_owner.id, "ci");
  model::UserKey pending = Key(keys_, pending_owner.id, "ci");
  ASSERT_TRUE(key_rows_.Delete(deleted_key));
  // Deleting a user leaves the key row behind: the orphan case gets past the key lookup and fails
  // at the owner.
  ASSERT_TRUE(users_.Delete(deleted_owner));
  ASSERT_TRUE(users_.UpdateStatus(disabled_owner.id, 2));
  ASSERT_TRUE(users_.UpdateStatus(pending_owner.id, 0));

  const std::pair<const model::UserKey*, std::string> cases[] = {
      {&deleted_key, "userKey not exist"},
      {&orphan, "user not exist"},
      {&disabled, "account is not activated"},
      {&pending, ""},  // only disabled owners are refused
  };
  // Message gives an empty text for a success, which is how the pending owner's case expects a
  // token.
  for (const auto& [key, message] : cases) {
    EXPECT_EQ(Message(Token(*key, kNow)), message) << key->uid;
  }
}

TEST_P(UserKeyServiceTest, LoadExistClientLogsOnlyAFailedRead) {
  cli::Config installed([](const std::string&) { return std::nullopt; });
  installed.Set("installed", true);
  cli::Config fresh([](const std::string&) { return std::nullopt; });
  Key(keys_, 7, "ci");

  struct Case {
    const char* name;
    const cli::Config* config;
    bool database;
    std::string log;
  };
  const Case cases[] = {
      {"installed", &installed, true, ""},
      {"installed without database", &installed, false, " database not initialized\n"},
      {"not installed", &fresh, false, ""},
  };
  for (const auto& c : cases) {
    // Without a handle a read fails. The last case has none either, so its empty log shows that no
    // read is tried before installation.
    db::InstallHandle(c.database ? db_ : nullptr);
    ::testing::internal::CaptureStderr();
    keys_.LoadExistClient(*c.config);
    std::string log = ::testing::internal::GetCapturedStderr();
    // Past the "YYYY/MM/DD HH:MM:SS" stamp.
    EXPECT_EQ(log.empty() ? log : log.substr(19), c.log) << c.name;
  }
}

TEST_P(UserKeyServiceTest, ClientLookupFailuresAreErrorsNotUnknownClients) {
  // An outage must not look like an unknown client, which would be a success holding nullopt.
  db::InstallHandle(nullptr);
  EXPECT_EQ(Message(keys_.ClientStore().GetByID("0123456789abcdef0123456789abcdef")),
            "database not initialized");
}

INSTANTIATE_TEST_SUITE_P(Engines, UserKeyServiceTest, ::testing::ValuesIn(db::testing::Engines()),
                         db::testing::EngineName());

TEST(ClientSecret, ComparesWholeSecrets) {
  Client client{.id = "id", .secret = "0123456789abcdef"};
  // The wrong secrets differ in the last character's case, are one character short or one too
  // long, or are empty.
  const std::pair<std::string, bool> cases[] = {
      {"0123456789abcdef", true},
      {"0123456789abcdeF", false},
      {"0123456789abcde", false},
      {"0123456789abcdef0", false},
      {"", false},
  };
  for (const auto& [given, match] : cases) EXPECT_EQ(client.VerifySecret(given), match) << given;
  // Two empty strings agree in length and content, so only the check for an empty secret refuses
  // here.
  EXPECT_FALSE(Client{}.VerifySecret("")) << "an empty secret never matches";
}

// A fixed namespace makes the result repeatable, whereas the service draws a random one for each
// token.
TEST(RefreshToken, DerivedFromTheNamespaceAndTheAccessToken) {
  // Python: uuid.uuid5(ns, "header.payload.signature"), its text in urlsafe
  // base64 without "=", upper-cased.
  auto ns = boost::uuids::string_generator()("6ba7b810-9dad-41d1-80b4-00c04fd430c8");
  EXPECT_EQ(DeriveRefreshToken(ns, "header.payload.signature"),
            "NZHJNMJMYMQTYZEYYI01NDQ4LTK5MDYTZWRJOTQ2ODEZZGEW");
}

}  // namespace
}  // namespace moku::service
