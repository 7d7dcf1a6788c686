#include <gtest/gtest.h>

#include "util/duration.h"
#include "util/url.h"

namespace moku::util {
namespace {

TEST(GoDuration, MatchesGoText) {
  using namespace std::chrono;
  const std::pair<nanoseconds, const char*> cases[] = {
      {0ns, "0s"},
      {999ns, "999ns"},
      {1500ns, "1.5µs"},
      {12345678ns, "12.345678ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {hours(2) + minutes(3) + 4500ms, "2h3m4.5s"},
      {minutes(1), "1m0s"},
      {hours(1), "1h0m0s"},
      {-1500ms, "-1.5s"},
  };
  for (auto [value, text] : cases) EXPECT_EQ(GoDuration(value), text);
}

TEST(Url, PercentDecodeAndQuery) {
  EXPECT_EQ(PercentDecode("a%20b+c", false), "a b+c");
  EXPECT_EQ(PercentDecode("a%20b+c", true), "a b c");
  EXPECT_EQ(PercentDecode("%zz", false), std::nullopt);
  EXPECT_EQ(PercentDecode("abc%2", false), std::nullopt);
  EXPECT_EQ(ParseQuery("a=1&b=x+y&&c&a=2&bad=%zz&k;x=1"),
            (QueryValues{{"a", "1"}, {"b", "x y"}, {"c", ""}, {"a", "2"}}));
}

}  // namespace
}  // namespace moku::util
