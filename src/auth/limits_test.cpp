/*
 * Checks that an attempt over several throttles charges all of them or none, and that settling
 * keeps a unit only for failures that count.
 */
#include "auth/limits.h"

#include <gtest/gtest.h>

namespace moku::auth {
namespace {

// A budget of 5 earns one unit back in 3600 / 5 = 720 seconds, far longer than a test runs. The
// capacity bounds the keys remembered, not the units.
Throttle::Options Budget(std::int64_t budget) {
  return {.budget = budget, .period = std::chrono::hours(1), .capacity = 10};
}

TEST(AttemptTest, SpendsOnEveryLimitOrOnNone) {
  Throttle pair(Budget(5)), address(Budget(1));
  Attempt first{{pair, "a"}, {address, "x"}};
  EXPECT_FALSE(first.Begin());
  // The address is spent: the pair's unit goes back, four are left.
  Attempt second{{pair, "a"}, {address, "x"}};
  EXPECT_TRUE(second.Begin());
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(pair.Acquire("a")) << i;
  EXPECT_TRUE(pair.Acquire("a"));
}

TEST(AttemptTest, SettlingKeepsOnlyCountedFailures) {
  Throttle throttle(Budget(1));
  struct Case {
    util::Result<int> outcome;
    bool kept;
  };
  const Case cases[] = {
      {1, false},
      {util::Fail("invalid password", util::ErrorKind::kInvalid), true},
      {util::Fail("share not exist", util::ErrorKind::kNotFound), true},
      {util::Fail("database is locked", util::ErrorKind::kInternal), false},
      {util::Fail("busy", util::ErrorKind::kUnavailable), false},
  };
  for (const auto& c : cases) {
    Attempt attempt{{throttle, "k"}};
    ASSERT_FALSE(attempt.Begin());
    attempt.Settle(c.outcome);
    // A bucket that is full again is erased on release, so size 0 shows that the unit came back
    // and 1 that it is still spent.
    EXPECT_EQ(throttle.Size(), c.kept ? 1u : 0u);
    // The cases share one key with a budget of 1, so a kept unit must go back or the next Begin
    // would be refused.
    if (c.kept) attempt.Refund();
  }
}

}  // namespace
}  // namespace moku::auth
