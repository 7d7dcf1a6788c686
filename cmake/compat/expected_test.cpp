// The stand-in <expected> of the fuzz build behaves as the standard one in
// what the code base uses. Built and run only in MOKU_FUZZ trees, where the
// stand-in is the header in use.
#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>

namespace {

std::expected<int, std::string> Half(int n) {
  if (n % 2 != 0) return std::unexpected("odd");
  return n / 2;
}

std::expected<void, std::string> Check(bool ok) {
  if (!ok) return std::unexpected(std::string("refused"));
  return {};
}

TEST(ExpectedCompat, ValueOrError) {
  auto half = Half(8);
  ASSERT_TRUE(half.has_value());
  EXPECT_TRUE(half);
  EXPECT_EQ(*half, 4);
  EXPECT_EQ(half.value(), 4);
  EXPECT_EQ(half.value_or(-1), 4);

  auto odd = Half(3);
  EXPECT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error(), "odd");
  EXPECT_EQ(odd.value_or(-1), -1);
  EXPECT_THROW((void)odd.value(), std::bad_expected_access<std::string>);
}

TEST(ExpectedCompat, Void) {
  EXPECT_TRUE(Check(true).has_value());
  auto refused = Check(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refused");
  EXPECT_THROW(refused.value(), std::bad_expected_access<std::string>);
  refused = std::expected<void, std::string>();
  EXPECT_TRUE(refused);
}

TEST(ExpectedCompat, MoveOnlyAndBraces) {
  std::expected<std::unique_ptr<int>, std::string> owned = std::make_unique<int>(5);
  ASSERT_TRUE(owned);
  std::unique_ptr<int> taken = std::move(*owned);
  EXPECT_EQ(*taken, 5);

  struct Pair {
    int a;
    std::string b;
  };
  std::expected<Pair, int> pair = Pair{1, "x"};
  EXPECT_EQ(pair->b, "x");
  pair = std::unexpected(7);
  EXPECT_EQ(pair.error(), 7);
  pair.emplace(Pair{2, "y"});
  EXPECT_EQ(pair->a, 2);
}

TEST(ExpectedCompat, Comparisons) {
  EXPECT_EQ(Half(8), 4);
  EXPECT_FALSE(Half(3) == 1);
  EXPECT_EQ(Half(3), std::unexpected(std::string("odd")));
  EXPECT_EQ(Half(4), Half(4));
  EXPECT_FALSE(Half(4) == Half(3));
  EXPECT_EQ(Check(false), Check(false));
}

}  // namespace
