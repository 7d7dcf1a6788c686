#include "auth/throttle.h"

#include <gtest/gtest.h>

#include <string>

namespace moku::auth {
namespace {

using std::chrono::seconds;

class ThrottleTest : public ::testing::Test {
 protected:
  Throttle::Options Hourly(std::int64_t budget, std::size_t capacity = 100) {
    return {
        .budget = budget, .period = std::chrono::hours(1), .capacity = capacity, .clock = [this] {
          return now_;
        }};
  }
  void Advance(seconds by) { now_ = util::Time(now_.point() + by); }

  util::Time now_ = util::Time(util::Time::Point(seconds(1710460800)));
};

TEST_F(ThrottleTest, SpendsTheBudgetThenRegainsOneUnitPerShare) {
  Throttle throttle(Hourly(4));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(throttle.Acquire("a")) << i;
  // One unit comes back every 15 minutes.
  EXPECT_EQ(throttle.Acquire("a"), seconds(900));
  Advance(seconds(600));
  EXPECT_EQ(throttle.Acquire("a"), seconds(300));
  Advance(seconds(300));
  EXPECT_FALSE(throttle.Acquire("a"));
  EXPECT_TRUE(throttle.Acquire("a"));
  // Keys are counted apart.
  EXPECT_FALSE(throttle.Acquire("b"));
}

TEST_F(ThrottleTest, ARefusalSpendsNothingAndAReleaseGivesAUnitBack) {
  Throttle throttle(Hourly(1));
  EXPECT_FALSE(throttle.Acquire("a"));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(throttle.Acquire("a"));
  Advance(seconds(3600));
  EXPECT_FALSE(throttle.Acquire("a"));
  throttle.Release("a");
  EXPECT_FALSE(throttle.Acquire("a"));
}

TEST_F(ThrottleTest, ForgetsFullBucketsAndStaysWithinItsCapacity) {
  Throttle throttle(Hourly(2, 3));
  throttle.Acquire("a");
  throttle.Release("a");
  EXPECT_EQ(throttle.Size(), 0u);  // a full bucket is no different from none

  for (std::string key : {"a", "b", "c"}) throttle.Acquire(key);
  throttle.Acquire("a");   // "a" is empty, "b" and "c" half full
  Advance(seconds(1800));  // "b" and "c" have filled up again
  throttle.Acquire("d");
  EXPECT_EQ(throttle.Size(), 2u);
  EXPECT_EQ(throttle.Acquire("a"), std::nullopt);  // half refilled: one unit

  // None full: the fullest goes, never beyond the cap.
  for (std::string key : {"e", "f", "g", "h"}) throttle.Acquire(key);
  EXPECT_LE(throttle.Size(), 3u);
}

TEST_F(ThrottleTest, ABudgetOfZeroLimitsNothing) {
  Throttle throttle(Hourly(0));
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(throttle.Acquire("a"));
  EXPECT_EQ(throttle.Size(), 0u);
}

TEST_F(ThrottleTest, AClockSetBackRefillsNothing) {
  Throttle throttle(Hourly(1));
  EXPECT_FALSE(throttle.Acquire("a"));
  Advance(seconds(-7200));
  EXPECT_TRUE(throttle.Acquire("a"));
}

}  // namespace
}  // namespace moku::auth
