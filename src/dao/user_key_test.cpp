/*
 * Runs the key DAO against real database engines: one live key per user and name, full-row
 * updates, filtered and paged listing, and a race between creators. Keys are made through the DAO
 * itself, then checked through its lookups and, where deleted rows or exact counts matter, through
 * plain SQL.
 */
#include <algorithm>
#include <thread>

#include "dao/testing.h"
#include "dao/user_key.h"

namespace moku::dao {
namespace {

using testing::Message;

class UserKeyDaoTest : public testing::DaoTest {
 protected:
  // Uses EXPECT because ASSERT needs a function returning void. After a failure the test goes on
  // with a default record.
  model::UserKey Created(std::int64_t uid, const std::string& name) {
    auto created = keys_.Create(model::NewUserKey(uid, name));
    EXPECT_TRUE(created) << Message(created);
    return created ? *created : model::UserKey{};
  }

  UserKeyDao keys_;
};

TEST_P(UserKeyDaoTest, OneLiveKeyPerNameAndUser) {
  model::UserKey ci = Created(7, "ci");
  EXPECT_GT(ci.id, 0);
  EXPECT_EQ(Message(keys_.Create(model::NewUserKey(7, "ci"))), "userKey already exist: ci");
  Created(8, "ci");  // another user may use the name
  // The SQL count includes deleted rows, so 2 shows that the refused second "ci" of user 7 wrote
  // nothing.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM moku_user_key"), 2);

  auto found = keys_.Find(7, "ci");
  ASSERT_TRUE(found) << Message(found);
  EXPECT_EQ(found->id, ci.id);
  EXPECT_EQ(found->secret_key, ci.secret_key);
  auto client = keys_.FindByClientID(ci.access_key);
  ASSERT_TRUE(client) << Message(client);
  EXPECT_EQ(client->id, ci.id);

  ASSERT_TRUE(keys_.Delete(ci));
  // The lookups run while the array is built, after the deletion and before "ci" is created again
  // below.
  const std::pair<const char*, util::Result<model::UserKey>> missing[] = {
      {"deleted by name", keys_.Find(7, "ci")},
      {"deleted by client id", keys_.FindByClientID(ci.access_key)},
      {"other name", keys_.Find(8, "cd")},
      {"other user", keys_.Find(9, "ci")},
      {"unknown client id", keys_.FindByClientID("0123456789abcdef0123456789abcdef")},
  };
  for (const auto& [what, result] : missing)
    EXPECT_EQ(Message(result), "userKey not exist") << what;
  model::UserKey again = Created(7, "ci");
  EXPECT_NE(again.id, ci.id);
}

TEST_P(UserKeyDaoTest, UpdateWritesEveryColumn) {
  model::UserKey key = Created(7, "ci");
  key.name = "deploy";
  std::string old_secret = key.secret_key;
  key.ResetSecret();
  ASSERT_TRUE(keys_.Update(key));
  // The rename changed the existing row, so the old name must no longer lead to it.
  EXPECT_EQ(Message(keys_.Find(7, "ci")), "userKey not exist");
  auto read = keys_.Find(7, "deploy");
  ASSERT_TRUE(read) << Message(read);
  EXPECT_EQ(read->secret_key, key.secret_key);
  EXPECT_NE(read->secret_key, old_secret);
  EXPECT_EQ(read->access_key, key.access_key);
}

TEST_P(UserKeyDaoTest, FindAllReadsConditionsWithTheDatabasePrecedence) {
  for (auto [uid, name] : std::initializer_list<std::pair<int, const char*>>{
           {7, "ci-a"}, {8, "ci-b"}, {8, "cd-c"}, {7, "zz"}, {7, "cd-d"}}) {
    Created(uid, name);
  }
  // This key would match both "cd" and uid 8, so a listing that let deleted rows in would return 4
  // instead of 3 in the first case.
  ASSERT_TRUE(keys_.Delete(Created(8, "cd-deleted")));

  auto names = [](const db::Page<model::UserKey>& page) {
    std::vector<std::string> out;
    for (const auto& key : page.rows) out.push_back(key.name);
    // Sorting makes the comparison independent of row order; the expected lists below are
    // therefore alphabetical.
    std::sort(out.begin(), out.end());
    return out;
  };
  struct Case {
    const char* name;
    Query query;
    std::vector<std::string> names;  // empty: only the count is checked
    std::size_t rows;
    std::int64_t total;
  };
  // Five live keys exist. WithPage(2, 2) skips two and returns two; WithPage(3, 2) skips four and
  // returns the last one. The total counts all matches whatever the limit, so it stays 5 even at
  // limit 0.
  Case cases[] = {
      // (uid=7 and name like %ci%) or name like %cd%; ci-b has uid 8 and no "cd".
      {"and binds tighter than or",
       Query().WithEq("uid", 7).WithLike("name", "ci").OR().WithLike("name", "cd").SetLimit(-1),
       {"cd-c", "cd-d", "ci-a"},
       3,
       3},
      {"like ignores ASCII case",
       Query().WithLike("name", "CI-").SetLimit(10),
       {"ci-a", "ci-b"},
       2,
       2},
      {"in", Query().WithIn("name", {"zz", "ci-b", "none"}).SetLimit(10), {"ci-b", "zz"}, 2, 2},
      {"not in", Query().WithNin("uid", {7}).SetLimit(10), {"cd-c", "ci-b"}, 2, 2},
      {"no values: no condition", Query().WithIn("uid", {}).SetLimit(-1), {}, 5, 5},
      {"limit 0", Query(), {}, 0, 5},
      {"page", Query().WithPage(2, 2), {}, 2, 5},
      {"last page", Query().WithPage(3, 2), {}, 1, 5},
  };
  for (auto& c : cases) {
    auto page = keys_.FindAll(c.query);
    ASSERT_TRUE(page) << c.name << ": " << Message(page);
    EXPECT_EQ(page->rows.size(), c.rows) << c.name;
    EXPECT_EQ(page->total, c.total) << c.name;
    if (!c.names.empty()) {
      EXPECT_EQ(names(*page), c.names) << c.name;
    }
  }
}

TEST_P(UserKeyDaoTest, ConcurrentCreatorsOfOneNameLeaveOneKey) {
  constexpr int kCreators = 6;
  std::vector<std::string> outcomes(kCreators);
  std::vector<std::thread> creators;
  for (int i = 0; i < kCreators; ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes its
    // own element of a vector that is not resized, so no lock is needed, and the joins come before
    // the first read.
    creators.emplace_back([this, i, &outcomes] {
      auto created = keys_.Create(model::NewUserKey(7, "ci"));
      outcomes[i] = created ? "created" : created.error().Message();
    });
  }
  for (auto& creator : creators) creator.join();
  std::string all;
  for (const auto& outcome : outcomes) all += outcome + "; ";
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "created"), 1) << all;
  // The five losers must get the conflict text; a lock or database error in its place would fail
  // here.
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "userKey already exist: ci"),
            kCreators - 1)
      << all;
  EXPECT_EQ(Int("SELECT COUNT(*) FROM moku_user_key WHERE uid = 7 AND deleted IS NULL"), 1);
}

// Repeats each TEST_P above for every engine that Engines() returns.
INSTANTIATE_TEST_SUITE_P(Engines, UserKeyDaoTest, ::testing::ValuesIn(db::testing::Engines()),
                         db::testing::EngineName());

}  // namespace
}  // namespace moku::dao
