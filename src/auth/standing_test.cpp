/*
 * Tests the lifetime, failures and capacity of StandingCache, and the boundary cases of
 * StandingRefusal. The fixture's lookup reads stored_, counts its calls in lookups_ and fails
 * while failing_ is set; its clock returns now_. Tests change these members behind the cache and
 * tell a remembered answer from a new one by the count.
 */
#include "auth/standing.h"

#include <gtest/gtest.h>

#include <map>

namespace moku::auth {
namespace {

using std::chrono::seconds;

class StandingCacheTest : public ::testing::Test {
 protected:
  StandingCache Cache(std::size_t capacity = 100) {
    // Both lambdas capture this, so the cache must not outlive the fixture.
    return StandingCache(
        [this](std::int64_t uid) -> util::Result<AccountStanding> {
          ++lookups_[uid];
          if (failing_) return util::Fail("database is locked");
          // An unknown user gets a default standing, inactive but still a success, so it is
          // remembered too.
          return stored_[uid];
        },
        {.lifetime = seconds(3), .capacity = capacity, .clock = [this] { return now_; }});
  }

  std::map<std::int64_t, AccountStanding> stored_;
  std::map<std::int64_t, int> lookups_;
  bool failing_ = false;
  util::Time now_ = util::Time(util::Time::Point(seconds(1710460800)));
};

TEST_F(StandingCacheTest, RemembersEachUserForItsLifetime) {
  StandingCache cache = Cache();
  stored_[7] = {.active = true, .token_cutoff = 100};
  EXPECT_EQ(cache.Get(7)->token_cutoff, 100);
  stored_[7] = {.active = false};
  now_ = util::Time(now_.point() + seconds(2));
  EXPECT_TRUE(cache.Get(7)->active);  // still the remembered answer
  EXPECT_EQ(lookups_[7], 1);
  // The answer is now 3 seconds old, and it must be younger than 3 to count.
  now_ = util::Time(now_.point() + seconds(1));
  EXPECT_FALSE(cache.Get(7)->active);
  EXPECT_EQ(lookups_[7], 2);

  // A clock set back does not stretch an answer's life.
  now_ = util::Time(now_.point() - seconds(60));
  stored_[7] = {.active = true};
  EXPECT_TRUE(cache.Get(7)->active);
  EXPECT_EQ(lookups_[7], 3);
}

TEST_F(StandingCacheTest, FailedLookupsAreNotRemembered) {
  StandingCache cache = Cache();
  failing_ = true;
  EXPECT_EQ(cache.Get(7).error().Message(), "database is locked");
  failing_ = false;
  stored_[7] = {.active = true};
  EXPECT_TRUE(cache.Get(7)->active);
  EXPECT_EQ(lookups_[7], 2);
}

TEST_F(StandingCacheTest, StaysWithinItsCapacity) {
  StandingCache cache = Cache(2);
  // The clock stands still, so nothing goes stale: 3 clears 1 and 2, 1 joins 3, 2 clears both, and
  // 3 joins 2.
  for (std::int64_t uid : {1, 2, 3, 1, 2, 3}) ASSERT_TRUE(cache.Get(uid));
  // Each newcomer beyond two found no stale answer and started afresh.
  EXPECT_EQ(lookups_[1] + lookups_[2] + lookups_[3], 6);
  ASSERT_TRUE(cache.Get(3));  // the last one stays remembered
  EXPECT_EQ(lookups_[3], 2);
}

TEST(StandingRefusal, InactiveAccountsAndTokensBeforeTheCutoff) {
  // Issued at 1000: a cut-off of 1000 keeps the token, 1001 revokes it.
  RoleClaims claims = SessionClaims("7", 60, {"member"}, 1000);
  const std::tuple<AccountStanding, const char*> cases[] = {
      {{.active = true, .token_cutoff = 0}, nullptr},
      {{.active = true, .token_cutoff = 1000}, nullptr},  // issued in the cut-off's second
      {{.active = true, .token_cutoff = 1001}, kTokenRevoked},
      {{.active = false, .token_cutoff = 0}, kAccountInactive},
  };
  for (const auto& [standing, refusal] : cases) {
    EXPECT_STREQ(StandingRefusal(claims, standing), refusal) << standing.token_cutoff;
  }
}

}  // namespace
}  // namespace moku::auth
