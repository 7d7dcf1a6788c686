/*
 * Drives StandingCache with a lookup that reads the fixture's own maps and a clock that moves only
 * when a test sets it. Tests change the stored standing behind the cache's back and tell from the
 * answer, and from the number of lookups per user, whether it was remembered or read anew. The
 * last test checks StandingRefusal alone, with a table of claims and standings.
 */
#include "auth/standing.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace moku::auth {
namespace {

using std::chrono::seconds;

class StandingCacheTest : public ::testing::Test {
 protected:
  // The lookup and the clock refer to the fixture, so a test can change stored_, revoked_,
  // failing_ or now_ after the cache is built.
  StandingCache Cache(std::size_t capacity = 100) {
    return StandingCache(
        [this](std::int64_t uid, std::string_view id) -> util::Result<AccountStanding> {
          // Counted before the failure check, so failed lookups show up in the tests' totals too.
          ++lookups_[uid];
          if (failing_) return util::Fail("database is locked");
          // A user with no entry gets a default one, which is inactive, in line with the lookup's
          // contract for missing users.
          AccountStanding standing = stored_[uid];
          standing.revoked = revoked_.contains(std::string(id));
          return standing;
        },
        {.lifetime = seconds(3), .capacity = capacity, .clock = [this] { return now_; }});
  }

  std::map<std::int64_t, AccountStanding> stored_;
  std::set<std::string> revoked_;
  std::map<std::int64_t, int> lookups_;
  bool failing_ = false;
  util::Time now_ = util::Time(util::Time::Point(seconds(1710460800)));
};

TEST_F(StandingCacheTest, RemembersEachSessionForItsLifetime) {
  StandingCache cache = Cache();
  stored_[7] = {.active = true, .token_generation = 4};
  EXPECT_EQ(cache.Get(7, "a")->token_generation, 4);
  stored_[7] = {.active = false};
  now_ = util::Time(now_.point() + seconds(2));
  EXPECT_TRUE(cache.Get(7, "a")->active);  // still the remembered answer
  EXPECT_EQ(lookups_[7], 1);
  // The answer is now exactly 3 seconds old, and an age equal to the lifetime is no longer fresh.
  now_ = util::Time(now_.point() + seconds(1));
  EXPECT_FALSE(cache.Get(7, "a")->active);
  EXPECT_EQ(lookups_[7], 2);

  // A clock set back does not stretch an answer's life.
  now_ = util::Time(now_.point() - seconds(60));
  // The remembered answer now lies 60 seconds in the future and says inactive, so an active result
  // proves a new lookup.
  stored_[7] = {.active = true};
  EXPECT_TRUE(cache.Get(7, "a")->active);
  EXPECT_EQ(lookups_[7], 3);
}

TEST_F(StandingCacheTest, ForgettingASessionTakesEffectAtOnce) {
  StandingCache cache = Cache();
  stored_[7] = stored_[8] = {.active = true};
  for (const char* id : {"a", "b"}) ASSERT_FALSE(cache.Get(7, id)->revoked);
  ASSERT_TRUE(cache.Get(8, "c"));
  // The cache still holds all three sessions as not revoked; each flips only once it is forgotten.
  revoked_ = {"a", "b", "c"};
  cache.Forget(7, "a");
  EXPECT_TRUE(cache.Get(7, "a")->revoked);
  EXPECT_FALSE(cache.Get(7, "b")->revoked);  // remembered until its time
  cache.Forget(7);
  EXPECT_TRUE(cache.Get(7, "b")->revoked);
  EXPECT_FALSE(cache.Get(8, "c")->revoked);  // another user's session stays
  // Sessions a and b were each looked up twice: at the start and after being forgotten.
  EXPECT_EQ(lookups_[7], 4);
  EXPECT_EQ(lookups_[8], 1);
}

TEST_F(StandingCacheTest, FailedLookupsAreNotRemembered) {
  StandingCache cache = Cache();
  failing_ = true;
  EXPECT_EQ(cache.Get(7, "a").error().Message(), "database is locked");
  failing_ = false;
  stored_[7] = {.active = true};
  EXPECT_TRUE(cache.Get(7, "a")->active);
  // The failure and the success after it make two lookups; the clock never moved, so a remembered
  // failure would have been returned again.
  EXPECT_EQ(lookups_[7], 2);
}

TEST_F(StandingCacheTest, StaysWithinItsCapacity) {
  StandingCache cache = Cache(2);
  // With room for two, the map goes {1}, {1,2}, {3}, {1,3}, {2}, {2,3}: the third and fifth calls
  // clear it, and all six miss.
  for (std::int64_t uid : {1, 2, 3, 1, 2, 3}) ASSERT_TRUE(cache.Get(uid, "a"));
  // Each newcomer beyond two found no stale answer and started afresh.
  EXPECT_EQ(lookups_[1] + lookups_[2] + lookups_[3], 6);
  ASSERT_TRUE(cache.Get(3, "a"));  // the last one stays remembered
  EXPECT_EQ(lookups_[3], 2);
}

TEST(StandingRefusal, InactiveAccountsOtherGenerationsAndRevokedIds) {
  RoleClaims claims = SessionClaims("7", 60, {"member"}, 1000);
  claims.generation = 3;
  RoleClaims older = claims;
  older.generation.reset();  // made before accounts had generations
  // The last row pairs a missing generation with a stored 0, which must not be taken as equal.
  const std::tuple<RoleClaims, AccountStanding, const char*> cases[] = {
      {claims, {.active = true, .token_generation = 3}, nullptr},
      {claims, {.active = true, .token_generation = 4}, kTokenRevoked},
      {claims, {.active = true, .token_generation = 3, .revoked = true}, kTokenRevoked},
      {claims, {.active = false, .token_generation = 3}, kAccountInactive},
      {older, {.active = true, .token_generation = 0}, kTokenRevoked},
  };
  for (const auto& [token, standing, refusal] : cases) {
    EXPECT_STREQ(StandingRefusal(token, standing), refusal) << standing.token_generation;
  }
}

}  // namespace
}  // namespace moku::auth
