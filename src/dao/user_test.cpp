/*
 * Runs the user DAO against each configured engine, with a freshly migrated scratch database for
 * every test. The fixture installs that database as the process-wide handle, and the DAO under
 * test finds it there at each call, so some tests swap the handle midway. Results are read back
 * through the DAO and, where its lookups hide deleted rows or cannot tell how many there are,
 * through raw SQL. Several checks count whole tables and therefore depend on starting empty.
 */
#include <algorithm>
#include <map>
#include <optional>
#include <thread>

#include "auth/password.h"
#include "dao/testing.h"
#include "dao/user.h"
#include "util/random.h"

namespace moku::dao {
namespace {

using testing::Message;

class UserDaoTest : public testing::DaoTest {
 protected:
  // Creates a member whose user name is the address before its "@", and returns the stored record
  // with its id. A failure is recorded without stopping the test, and the caller then gets a
  // zero-valued user with id 0.
  model::User Created(const std::string& email, std::uint64_t quota = 0) {
    model::User user;
    user.email = email;
    user.username = email.substr(0, email.find('@'));
    user.roles = "member";
    user.ticket = util::RandomText(6);
    auto created = users_.Create(user, quota);
    EXPECT_TRUE(created) << Message(created);
    return created ? *created : model::User{};
  }

  // Counts in SQL because EmailExist can only say that there is a live user, not that there is
  // exactly one.
  std::int64_t LiveUsersWithEmail(const std::string& email) const {
    return Int("SELECT COUNT(*) FROM moku_user WHERE email = ? AND deleted IS NULL", {email});
  }

  // Built with the default factory and used across handle changes within a test.
  UserDao users_;
};

TEST_P(UserDaoTest, CreateWritesUserProfileAndQuotaTogether) {
  struct Case {
    std::string email;
    std::uint64_t quota;
    std::string nickname;
    std::uint64_t max;
  };
  // The default quota is 50 * 1024 * 1024 = 52428800 bytes, expected wherever 0 is passed; even a
  // tiny quota such as 7 is taken literally. The third address has two "@" signs and must be cut
  // at the first, the fourth has none and is used whole.
  const Case cases[] = {
      {"bob@example.com", 0, "bob", 52428800},
      {"carol@example.com", 1073741824, "carol", 1073741824},
      {"a@b@example.com", 7, "a", 7},
      {"no-at-sign", 0, "no-at-sign", 52428800},
  };
  for (const auto& c : cases) {
    model::User user;
    user.email = c.email;
    // Leftovers that Create must not carry over: the nickname has to come from the address, and
    // the used amount has to start at 0.
    user.profile.nickname = "stale";
    user.storage.used = 99;
    auto created = users_.Create(user, c.quota);
    ASSERT_TRUE(created) << c.email << ": " << Message(created);
    EXPECT_GT(created->id, 0);
    EXPECT_EQ(created->profile.uid, created->id);
    EXPECT_EQ(created->profile.nickname, c.nickname);
    EXPECT_EQ(created->storage.uid, created->id);
    EXPECT_EQ(created->storage.max, c.max);
    EXPECT_EQ(created->storage.used, 0u);

    // Reads everything back, since the record returned by Create could be right while the stored
    // rows are not.
    auto found = users_.Find(created->id);
    ASSERT_TRUE(found) << Message(found);
    EXPECT_EQ(found->email, c.email);
    EXPECT_EQ(found->profile.id, created->profile.id);
    EXPECT_EQ(found->profile.nickname, c.nickname);
    EXPECT_EQ(found->storage.max, c.max);
    // Exactly one row per user: the lookup takes the first row of an owner and would not show a
    // second one.
    EXPECT_EQ(Int("SELECT COUNT(*) FROM moku_user_profile WHERE uid = ?", {created->id}), 1);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM moku_storage_quota WHERE uid = ?", {created->id}), 1);
  }
}

TEST_P(UserDaoTest, OneLiveAccountPerEmail) {
  model::User first = Created("bob@example.com");
  // Passed by value to Create, so the same record serves for the refused attempt and for the later
  // successful one.
  model::User again;
  again.email = "bob@example.com";
  auto refused = users_.Create(again, 0);
  EXPECT_EQ(Message(refused), "email already exist");
  EXPECT_EQ(LiveUsersWithEmail("bob@example.com"), 1);
  // Counted over the whole table: the one row belongs to the first user, so the refused attempt
  // left none behind.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM moku_user_profile"), 1);  // nothing written
  EXPECT_EQ(Int("SELECT COUNT(*) FROM moku_storage_quota"), 1);

  // The deleted row still holds the address, but only live rows count against it.
  ASSERT_TRUE(users_.Delete(first));
  auto second = users_.Create(again, 0);
  ASSERT_TRUE(second) << Message(second);
  // The address gets a new account; the deleted one is not brought back to life.
  EXPECT_NE(second->id, first.id);
  UserExistence exists = users_.EmailExist("bob@example.com");
  EXPECT_TRUE(exists.exists);
  // Two rows now share the address, and the lookup must return the live one.
  EXPECT_EQ(exists.user.id, second->id);
  // The deleted account keeps its profile and quota.
  EXPECT_EQ(
      Int("SELECT COUNT(*) FROM moku_user_profile WHERE uid = ? AND deleted IS NULL", {first.id}),
      1);
}

TEST_P(UserDaoTest, CreateLeavesNothingWhenAnInsertFails) {
  // The quota is the last of the three inserts. Without its table, Create fails only after the
  // user and profile rows have been written, so the zero counts below show a rollback and not
  // merely an early refusal.
  auto dropped = db_->Run([](db::Session& s) -> util::Result<void> {
    auto n = s.Exec("DROP TABLE moku_storage_quota");
    if (!n) return std::unexpected(n.error());
    return {};
  });
  ASSERT_TRUE(dropped) << Message(dropped);
  auto created = users_.Create(model::User{.email = "bob@example.com"}, 0);
  EXPECT_FALSE(created);
  // Only checked for being present, as each engine words this error in its own way.
  EXPECT_NE(Message(created), "");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM moku_user"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM moku_user_profile"), 0);
}

TEST_P(UserDaoTest, ConcurrentCreatorsOfOneEmailLeaveOneAccount) {
  constexpr int kCreators = 6;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed. The elements are read after all threads have been joined.
  std::vector<std::string> outcomes(kCreators);
  std::vector<std::thread> creators;
  for (int i = 0; i < kCreators; ++i) {
    creators.emplace_back([this, i, &outcomes] {
      model::User user;
      user.email = "race@example.com";
      // Different user names leave the address as the only thing the creators compete for.
      user.username = "racer" + std::to_string(i);
      auto created = users_.Create(user, 0);
      outcomes[i] = created ? "created" : created.error().Message();
    });
  }
  for (auto& creator : creators) creator.join();
  std::string all;
  for (const auto& outcome : outcomes) all += outcome + "; ";
  // Which thread wins is open, so the outcomes are counted: one "created" and five refusals. A
  // creator that failed with a deadlock or lock timeout instead would upset the counts, and its
  // message shows up in `all`.
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "created"), 1) << all;
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "email already exist"), kCreators - 1)
      << all;
  EXPECT_EQ(LiveUsersWithEmail("race@example.com"), 1);
  // The losers must not leave a profile behind either.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM moku_user_profile"), 1);
}

TEST_P(UserDaoTest, LookupsSeeLiveUsersAndSayUserNotExist) {
  model::User bob = Created("bob@example.com");
  model::User gone = Created("gone@example.com");
  ASSERT_TRUE(users_.Delete(gone));

  auto by_name = users_.FindByUsername("bob");
  ASSERT_TRUE(by_name) << Message(by_name);
  EXPECT_EQ(by_name->id, bob.id);
  EXPECT_EQ(by_name->profile.id, 0);  // not loaded
  auto by_id = users_.FindByUserId(bob.IDString());
  ASSERT_TRUE(by_id) << Message(by_id);
  EXPECT_EQ(by_id->email, "bob@example.com");
  EXPECT_EQ(by_id->storage.id, 0);

  auto by_email = users_.FindByEmail("bob@example.com");
  ASSERT_TRUE(by_email) << Message(by_email);
  EXPECT_EQ(by_email->id, bob.id);
  // Update writes the entire row, so the record is taken from the creation above and changed in
  // one field.
  bob.phone = "13800000000";
  ASSERT_TRUE(users_.Update(bob));
  auto by_phone = users_.FindByPhone("13800000000");
  ASSERT_TRUE(by_phone) << Message(by_phone);
  EXPECT_EQ(by_phone->id, bob.id);

  // Each entry runs its lookup while the table is built. Adding 1000 to an id gives one that was
  // never handed out in this small database. The id with "x" appended matters because an engine
  // that reads only leading digits would find bob with it.
  const std::pair<const char*, util::Result<model::User>> missing[] = {
      {"Find missing", users_.Find(bob.id + 1000)},
      {"Find deleted", users_.Find(gone.id)},
      {"FindByUsername missing", users_.FindByUsername("nobody")},
      {"FindByUsername deleted", users_.FindByUsername("gone")},
      {"FindByUserId deleted", users_.FindByUserId(gone.IDString())},
      {"FindByUserId not a number", users_.FindByUserId("abc")},
      {"FindByUserId trailing text", users_.FindByUserId(bob.IDString() + "x")},
      {"FindByUserId empty", users_.FindByUserId("")},
      {"FindByEmail deleted", users_.FindByEmail("gone@example.com")},
      {"FindByPhone missing", users_.FindByPhone("13900000000")},
  };
  for (const auto& [what, result] : missing) EXPECT_EQ(Message(result), "user not exist") << what;
  // Activate looks the user up first and so reports a deleted one, where UpdateStatus would
  // quietly change nothing.
  EXPECT_EQ(Message(users_.Activate(gone.id)), "user not exist");

  // A user without profile and quota rows reads with zero-valued ones.
  model::User bare{.email = "bare@example.com"};
  // Create always writes the profile and quota too, so this user is inserted through the table
  // itself. The insert leaves the new id in `bare`, which the lookup below uses.
  auto inserted = db_->Run([&bare](db::Session& s) {
    return db::Table<model::User>(model::User::Describe()).Insert(s, bare);
  });
  ASSERT_TRUE(inserted) << Message(inserted);
  auto read = users_.Find(bare.id);
  ASSERT_TRUE(read) << Message(read);
  EXPECT_EQ(read->profile.id, 0);
  EXPECT_EQ(read->profile.nickname, "");
  EXPECT_EQ(read->storage.max, 0u);
  // The message was compared above; this checks the error kind, which is what code should branch
  // on.
  EXPECT_EQ(users_.Find(bob.id + 1000).error().Kind(), util::ErrorKind::kNotFound);
}

TEST_P(UserDaoTest, ExistenceTestsByEveryColumn) {
  model::User bob;
  bob.email = "bob@example.com";
  bob.username = "bob";
  bob.phone = "13800000000";
  bob.ticket = "T1cket";
  auto created = users_.Create(bob, 0);
  ASSERT_TRUE(created) << Message(created);
  // Gets its phone number while still live and is deleted afterwards, so that the deleted cases
  // below have a matching row that must be ignored.
  model::User gone = Created("gone@example.com");
  gone.phone = "555";
  ASSERT_TRUE(users_.Update(gone));
  ASSERT_TRUE(users_.Delete(gone));

  using Test = UserExistence (UserDao::*)(const std::string&) const;
  // The five tests share one signature, so a member pointer per row lets a single loop run them
  // all. The only user they may find is bob.
  const std::tuple<const char*, Test, std::string, bool> cases[] = {
      {"email", &UserDao::EmailExist, "bob@example.com", true},
      {"email of another", &UserDao::EmailExist, "eve@example.com", false},
      {"email deleted", &UserDao::EmailExist, "gone@example.com", false},
      {"username", &UserDao::UsernameExist, "bob", true},
      {"username missing", &UserDao::UsernameExist, "nobody", false},
      {"id", &UserDao::UserIdExist, created->IDString(), true},
      {"id missing", &UserDao::UserIdExist, std::to_string(created->id + 1000), false},
      {"id not a number", &UserDao::UserIdExist, "bob", false},
      {"phone", &UserDao::PhoneExist, "13800000000", true},
      {"phone deleted", &UserDao::PhoneExist, "555", false},
      {"ticket", &UserDao::TicketExist, "T1cket", true},
      {"ticket missing", &UserDao::TicketExist, "zzzzzz", false},
  };
  for (const auto& [what, test, value, exists] : cases) {
    UserExistence found = (users_.*test)(value);
    EXPECT_EQ(found.exists, exists) << what;
    // Checks the user along with the flag: a negative answer must carry a zero-valued user.
    EXPECT_EQ(found.user.id, exists ? created->id : 0) << what;
    EXPECT_EQ(found.user.profile.id, 0) << what;  // not loaded
  }

  // A lookup that fails counts as found, so that callers refuse.
  db::InstallHandle(nullptr);
  // Without a database the lookup cannot run, and the zero id below tells this kind of "exists"
  // from a real match.
  UserExistence failed = users_.EmailExist("eve@example.com");
  EXPECT_TRUE(failed.exists);
  EXPECT_EQ(failed.user.id, 0);
  // Create names the real cause rather than a conflict, because it fails to get a transaction and
  // never reaches the address check.
  EXPECT_EQ(Message(users_.Create(model::User{.email = "eve@example.com"}, 0)),
            "database not initialized");
  db::InstallHandle(db_);
  // With the database back, the same address is free, so the earlier answer came from the failure
  // and not from a row.
  EXPECT_FALSE(users_.EmailExist("eve@example.com").exists);
}

TEST_P(UserDaoTest, ColumnUpdates) {
  model::User bob = Created("bob@example.com");
  model::User carol = Created("carol@example.com");

  ASSERT_TRUE(users_.Activate(bob.id));
  // The inner value is the computed hash; the outer one is SetPassword's answer, true when a live
  // row matched.
  ASSERT_TRUE(users_.SetPassword(bob.id, auth::PasswordHash("secret").value()).value());
  ASSERT_TRUE(users_.UpdatePublic(bob.id, 1));
  ASSERT_TRUE(users_.UpdateStorage(bob.id, 1073741824));
  auto read = users_.Find(bob.id);
  ASSERT_TRUE(read) << Message(read);
  EXPECT_TRUE(read->Activated());
  EXPECT_TRUE(read->password.starts_with("$argon2id$")) << read->password;
  EXPECT_TRUE(auth::PasswordVerify(read->password, "secret")->matched);
  // One raise in total: activation, the public flag and the quota leave the generation alone.
  EXPECT_EQ(read->token_generation, 1);  // the password change
  EXPECT_EQ(read->is_public, 1);
  EXPECT_EQ(read->storage.max, 1073741824u);

  // Rows that match nothing are no error and change nothing.
  ASSERT_TRUE(users_.UpdateStatus(carol.id + 1000, 2));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM moku_user WHERE status = 2"), 0);
  ASSERT_TRUE(users_.UpdateStatus(carol.id, 2));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM moku_user WHERE status = 2"), 1);
  // Changing the status raised carol's generation from 0 to 1.
  EXPECT_EQ(users_.FindByUserId(carol.IDString())->token_generation, 1);

  // Update writes every column, zero values included; profile and quota stay.
  model::User changed = *read;
  changed.email = "robert@example.com";
  changed.roles = "";
  changed.is_public = 0;
  // The copy in `changed` still holds generation 1 while the stored one becomes 2. Saving the copy
  // afterwards is therefore a save from an outdated record.
  ASSERT_TRUE(users_.UpdateStatus(bob.id, 1));  // raises the generation past `read`'s
  ASSERT_TRUE(users_.Update(changed));
  auto updated = users_.Find(bob.id);
  ASSERT_TRUE(updated) << Message(updated);
  EXPECT_EQ(updated->email, "robert@example.com");
  EXPECT_EQ(updated->roles, "");
  EXPECT_EQ(updated->is_public, 0);
  // Written back as it was read, so an update of other fields keeps the password.
  EXPECT_EQ(updated->password, read->password);
  // The record carries a profile and a quota as well, but Update concerns the user row only.
  EXPECT_EQ(updated->profile.nickname, "bob");
  EXPECT_EQ(updated->storage.max, 1073741824u);
  EXPECT_EQ(updated->token_generation, 2);  // a stale record lowers it not
}

TEST_P(UserDaoTest, PasswordWritesThatAreGuarded) {
  model::User bob = Created("bob@example.com");
  // An unknown user is a successful call with the answer false, not an error. The passwords in
  // this test are plain markers, since SetPassword stores the text it is given.
  EXPECT_FALSE(users_.SetPassword(bob.id + 1000, "h0").value());  // no such user
  ASSERT_TRUE(users_.SetPassword(bob.id, "h1").value());
  EXPECT_EQ(users_.Find(bob.id)->token_generation, 1);

  // A reset issued under generation 1 finds it once, then no more.
  EXPECT_TRUE(users_.SetPassword(bob.id, "h2", 1).value());
  // The write of "h2" raised the generation from 1 to 2, so the condition on 1 no longer matches a
  // row, and "h2" must survive.
  EXPECT_FALSE(users_.SetPassword(bob.id, "h3", 1).value());
  EXPECT_EQ(users_.Find(bob.id)->password, "h2");
  EXPECT_EQ(users_.Find(bob.id)->token_generation, 2);

  // A rehash replaces only the digest it was computed from.
  std::string digest = util::Md5Hex("secret");
  ASSERT_TRUE(users_.SetPassword(bob.id, digest).value());
  // Succeeds even though it matches nothing, so only reading the password back can show that the
  // stored digest was kept.
  ASSERT_TRUE(users_.RehashPassword(bob.id, util::Md5Hex("stale"), "rehashed-stale"));
  EXPECT_EQ(users_.Find(bob.id)->password, digest);
  ASSERT_TRUE(users_.RehashPassword(bob.id, digest, "rehashed"));
  EXPECT_EQ(users_.Find(bob.id)->password, "rehashed");
  // The three raises come from "h1", "h2" and the digest; neither rehash adds one.
  EXPECT_EQ(users_.Find(bob.id)->token_generation, 3);  // a rehash ends no session
}

TEST_P(UserDaoTest, DeletionEndsTheTokensOfTheAccount) {
  model::User bob = Created("bob@example.com");
  ASSERT_TRUE(users_.Delete(bob));
  // Read with raw SQL, as the DAO no longer sees the row. The raise covers live rows only, so a 1
  // also proves that it ran before the deletion.
  EXPECT_EQ(Int("SELECT token_generation FROM moku_user WHERE id = ?", {bob.id}), 1);
}

TEST_P(UserDaoTest, RevokedTokensAreKeptUntilTheyExpire) {
  // The last argument is the current time: at 50 neither record has expired, so both stay.
  ASSERT_TRUE(users_.RevokeToken({.token_id = "Abc", .uid = 7, .expires_at = 100}, 50));
  ASSERT_TRUE(users_.RevokeToken({.token_id = "Def", .uid = 7, .expires_at = 300}, 50));
  EXPECT_TRUE(users_.TokenRevoked("Abc").value());
  // Ids are random text compared exactly, letter case included.
  EXPECT_FALSE(users_.TokenRevoked("abc").value());
  EXPECT_FALSE(users_.TokenRevoked("Ghi").value());
  // A later sign-out drops what expired before it.
  ASSERT_TRUE(users_.RevokeToken({.token_id = "Ghi", .uid = 8, .expires_at = 400}, 200));
  EXPECT_FALSE(users_.TokenRevoked("Abc").value());
  EXPECT_TRUE(users_.TokenRevoked("Def").value());
  EXPECT_TRUE(users_.TokenRevoked("Ghi").value());
}

TEST_P(UserDaoTest, UpdateProfileLeavesEmptyFieldsAlone) {
  model::User bob = Created("bob@example.com");
  model::User carol = Created("carol@example.com");
  // Names carol as the owner on purpose. The update must still go to bob's profile, without moving
  // it to carol or touching hers.
  model::UserProfile first{.uid = carol.id, .bio = "hello", .url = "https://bob.example"};
  ASSERT_TRUE(users_.UpdateProfile(bob.id, first));
  // Sets two other fields; the bio and url from the call before must survive, since they are empty
  // here.
  ASSERT_TRUE(users_.UpdateProfile(bob.id, {.nickname = "Bobby", .locale = "en"}));
  // An empty record has nothing to write and must succeed without changing anything.
  ASSERT_TRUE(users_.UpdateProfile(bob.id, {}));

  auto read = users_.Find(bob.id);
  ASSERT_TRUE(read) << Message(read);
  EXPECT_EQ(read->profile.uid, bob.id);  // the owner is the argument's, never the record's
  EXPECT_EQ(read->profile.nickname, "Bobby");
  EXPECT_EQ(read->profile.bio, "hello");
  EXPECT_EQ(read->profile.url, "https://bob.example");
  EXPECT_EQ(read->profile.locale, "en");
  EXPECT_EQ(read->profile.avatar, "");
  auto other = users_.Find(carol.id);
  ASSERT_TRUE(other) << Message(other);
  EXPECT_EQ(other->profile.nickname, "carol");
  EXPECT_EQ(other->profile.bio, "");
}

TEST_P(UserDaoTest, FindAllPagesWithProfilesAndQuotas) {
  std::map<std::string, std::uint64_t> quota;
  for (int i = 1; i <= 5; ++i) {
    std::string email = "user" + std::to_string(i) + "@example.com";
    // Each user gets a different quota, i MiB (3145728 bytes for i = 3), so a quota attached to
    // the wrong user would be noticed.
    quota[email] = static_cast<std::uint64_t>(i) << 20;
    Created(email, quota[email]);
  }
  model::User gone = Created("gone@example.com");
  ASSERT_TRUE(users_.Delete(gone));
  // The one listed user with status 2 and with the default quota. Together with the five numbered
  // users it makes six live ones; the deleted user must never be counted.
  ASSERT_TRUE(users_.UpdateStatus(Created("admin@example.com").id, 2));
  quota["admin@example.com"] = model::UserStorage::kDefaultMax;

  struct Case {
    const char* name;
    Query query;
    std::size_t rows;
    std::int64_t total;
  };
  // The total ignores paging: six users in pages of four give two rows on page 2 and none on page
  // 3, with a total of 6 each time. Likewise "user" matches five addresses although the limit of 3
  // cuts the rows.
  Case cases[] = {
      {"empty builder, limit 500", Query().SetLimit(500), 6, 6},
      {"limit 0 still counts", Query(), 0, 6},
      {"negative limit lists all", Query().SetLimit(-1), 6, 6},
      {"second page", Query().WithPage(2, 4), 2, 6},
      {"past the end", Query().WithPage(3, 4), 0, 6},
      {"condition", Query().WithLike("email", "user").SetLimit(3), 3, 5},
      // ASCII letters match whatever their case, on every engine.
      {"e-mail search ignores case", Query().WithLike("email", "USER").SetLimit(10), 5, 5},
      {"user name search ignores case", Query().WithLike("username", "uSeR3").SetLimit(10), 1, 1},
      // The deleted user matches the second branch but stays out.
      {"or-branch and deletion",
       Query().WithEq("username", "user1").OR().WithLike("email", "gone").SetLimit(10), 1, 1},
  };
  for (auto& c : cases) {
    auto page = users_.FindAll(c.query);
    ASSERT_TRUE(page) << c.name << ": " << Message(page);
    EXPECT_EQ(page->rows.size(), c.rows) << c.name;
    EXPECT_EQ(page->total, c.total) << c.name;
    // Proves that profiles and quotas were matched to users by owner rather than by position.
    // Cases that return no rows are covered by the two counts above alone.
    for (const auto& user : page->rows) {
      EXPECT_EQ(user.profile.uid, user.id) << c.name << " " << user.email;
      EXPECT_EQ(user.profile.nickname, user.email.substr(0, user.email.find('@'))) << c.name;
      EXPECT_EQ(user.storage.uid, user.id) << c.name << " " << user.email;
      EXPECT_EQ(user.storage.max, quota[user.email]) << c.name << " " << user.email;
      EXPECT_EQ(user.role_txt, "注册用户") << c.name;
      // The status text follows from the stored status: the admin account was set to 2, and the
      // others were never activated.
      EXPECT_EQ(user.status_txt, user.email == "admin@example.com" ? "已禁用" : "未激活");
    }
  }
}

TEST_P(UserDaoTest, PublicSpacesSearchKeepsTheFixedConditionOnEveryBranch) {
  for (const char* email : {"bob@example.com", "bobby@example.com", "robert@example.com"}) {
    Created(email);
  }
  auto bobby = users_.FindByUsername("bobby");
  ASSERT_TRUE(bobby);
  auto robert = users_.FindByUsername("robert");
  ASSERT_TRUE(robert);
  ASSERT_TRUE(users_.UpdatePublic(bobby->id, 1));
  ASSERT_TRUE(users_.UpdatePublic(robert->id, 1));
  // is_public = 1 and (email like v or username like v), distributed.
  Query query;
  // Each condition takes the join mode in force when it is added, so OR applies to the second
  // is_public alone and AND is restored for the user name. As "and" binds tighter, is_public must
  // be repeated on both sides of "or". Otherwise bob, who is not public, would match through his
  // user name.
  query.WithEq("is_public", 1)
      .WithLike("email", "bo")
      .OR()
      .WithEq("is_public", 1)
      .AND()
      .WithLike("username", "bo");
  query.SetLimit(-1);
  auto page = users_.FindAll(query);
  ASSERT_TRUE(page) << Message(page);
  // bob matches the text but is not public, and robert is public but does not contain "bo", so
  // bobby alone remains.
  ASSERT_EQ(page->rows.size(), 1u);
  EXPECT_EQ(page->rows[0].username, "bobby");
}

TEST_P(UserDaoTest, ListingLoadsProfilesAndQuotasWithOneQueryEach) {
  for (int i = 0; i < 5; ++i) Created("user" + std::to_string(i) + "@example.com");
  // A second handle on the same scratch database, opened with statement logging on; the log goes
  // to stderr, where it is captured.
  auto logged = db::Database::Open(scratch_->driver(), scratch_->dsn(), true);
  ASSERT_TRUE(logged) << Message(logged);
  db::InstallHandle(*logged);
  ::testing::internal::CaptureStderr();
  // The limit must be negative: the default of 0 would return no rows, and then there would be no
  // profiles or quotas to load.
  auto page = users_.FindAll(Query().SetLimit(-1));
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(page) << Message(page);
  ASSERT_EQ(page->rows.size(), 5u);
  // Counts how often the table's name occurs in the log, which equals the number of statements as
  // long as each names its table once.
  auto statements = [&log](const std::string& table) {
    std::size_t n = 0;
    for (std::size_t at = log.find(table); at != std::string::npos; at = log.find(table, at + 1)) {
      ++n;
    }
    return n;
  };
  // Loading user by user would show five here. One statement is enough because five owners fit
  // into a single batch.
  EXPECT_EQ(statements("moku_user_profile"), 1u) << log;
  EXPECT_EQ(statements("moku_storage_quota"), 1u) << log;
}

TEST_P(UserDaoTest, ServesTheDatabaseCurrentAtEachCall) {
  db::InstallHandle(nullptr);
  // The DAO object was built while a database was installed, so this error shows that it keeps no
  // handle from its construction. The same object works again once the handle is back.
  EXPECT_EQ(Message(users_.Find(1)), "database not initialized");
  EXPECT_EQ(Message(users_.FindAll(Query().SetLimit(-1))), "database not initialized");
  db::InstallHandle(db_);
  model::User bob = Created("bob@example.com");
  EXPECT_TRUE(users_.Find(bob.id));
}

// TEST_P only defines the test bodies; this line creates one run of each per engine and labels it
// with the engine's name.
INSTANTIATE_TEST_SUITE_P(Engines, UserDaoTest, ::testing::ValuesIn(db::testing::Engines()),
                         db::testing::EngineName());

}  // namespace
}  // namespace moku::dao
