#include "crontab/progress_bar.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>

namespace moku::crontab {
namespace {

using namespace std::chrono;

// A board writing to a string, on a clock the test moves by hand.
struct Harness {
  explicit Harness(Board::Output output = Board::Output::kTerminal)
      : board({.out = &out, .output = output, .clock = [this] { return now; }, .ticking = false}) {}

  std::string Take() {
    std::string text = out.str();
    out.str("");
    return text;
  }

  std::ostringstream out;
  util::Time now{sys_days{2024y / 3 / 15} + hours(9)};
  Board board;
};

TEST(ProgressBar, ACompletedBarOfOneIsDrawnAtItsLineInGreen) {
  Harness h;
  auto bar = h.board.NewBar(0, "清理用户", 1);
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(h.Take(), "");  // nothing until it changes
  bar->Add();
  EXPECT_EQ(h.Take(), "\33[0A\33[1B\r\r\33[0;32m清理用户 100% (1/1) [" + std::string(44, '=') +
                          "] 1.00  ps 00:00:00 in: 00:00:00\33[0m\33[1A\33[1B");

  // The next bar takes the next line; the cursor comes back below the last.
  auto second = h.board.NewBar(-1, "b", 1);
  second->Add();
  std::string drawn = h.Take();
  EXPECT_TRUE(drawn.starts_with("\33[1A\33[2B\r\r")) << drawn;
  EXPECT_TRUE(drawn.ends_with("\33[0m\33[2A\33[2B")) << drawn;
}

TEST(ProgressBar, NoBarWithoutAPositiveTotal) {
  Harness h;
  EXPECT_EQ(h.board.NewBar(0, "x", 0), nullptr);
  EXPECT_EQ(h.board.NewBar(0, "x", -3), nullptr);
}

struct WidthCase {
  std::string prefix;
  std::int64_t total, added;
  std::string inside;  // between the brackets
};

class ProgressBarWidth : public ::testing::TestWithParam<WidthCase> {};

TEST_P(ProgressBarWidth, TheFilledPartTakesWhatTheTextsLeave) {
  const WidthCase& c = GetParam();
  std::string line = FormatBar({.prefix = c.prefix,
                                .total = c.total,
                                .current = c.added,
                                .rate = c.added * 100 / c.total,
                                .speed = c.added * 100,
                                .estimate = 3});
  auto open = line.find(" ["), close = line.find("] ");
  ASSERT_NE(close, std::string::npos) << line;
  EXPECT_EQ(line.substr(open + 2, close - open - 2), c.inside) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressBarWidth,
    ::testing::Values(
        // 100 - (1 + 4 + 6 + 8 + 8 + 8) = 65 bytes of room: 25% fills 13, 41 dashes left.
        WidthCase{"a", 4, 1, std::string(13, '=').append(">").append(41, '-')},
        WidthCase{"a", 4, 0, std::string(">").append(54, '-')},
        // Completion leaves one byte short of the arrow.
        WidthCase{"清理用户", 1, 1, std::string(44, '=')},
        // Titles wider than the budget: nothing filled, nothing empty.
        WidthCase{std::string(200, 't'), 1, 1, ""}, WidthCase{std::string(90, 't'), 3, 2, ""}));

TEST(ProgressBar, SpeedIsMeasuredOverTheLastMinute) {
  Harness h;
  auto bar = h.board.NewBar(0, "s", 1000);
  bar->Add(100);
  EXPECT_EQ(bar->Counters().speed, 10000);  // no time has passed yet
  for (int second = 1; second <= 60; ++second) {
    h.now = util::Time(h.now.point() + seconds(1));
    bar->Tick();
  }
  EXPECT_EQ(bar->Counters().speed, 0);  // nothing added during the minute
  bar->Add(200);
  BarCounters c = bar->Counters();
  // 200 units in the last minute, not 300 over the whole minute.
  EXPECT_EQ(c.speed, 333);
  EXPECT_EQ(c.rate, 30);
  EXPECT_EQ(c.cost, 60);
  EXPECT_EQ(c.estimate, 700 * 100 / 333);
  EXPECT_TRUE(FormatBar(c).ends_with(" 3.33  ps 00:01:00 in: 00:03:30")) << FormatBar(c);
}

TEST(ProgressBar, WithoutAMinuteOfHistorySpeedIsTheAverage) {
  Harness h;
  auto bar = h.board.NewBar(0, "s", 1000);
  bar->Add(100);
  for (int second = 1; second <= 4; ++second) {
    h.now = util::Time(h.now.point() + seconds(1));
    bar->Tick();
  }
  EXPECT_EQ(bar->Counters().speed, 100 * 100 / 4);
}

TEST(ProgressBar, ColourBands) {
  struct Case {
    std::int64_t units_per_second;
    const char* colour;
  };
  for (auto [units, colour] : {Case{1, "\33[0;32m"}, Case{5, "\33[0;32m"}, Case{6, "\33[0;33m"},
                               Case{19, "\33[0;33m"}, Case{20, "\33[0;32m"}}) {
    Harness h;
    auto bar = h.board.NewBar(0, "c", 100);
    bar->Add(units);  // at the start, speed is the amount per second
    std::string drawn = h.Take();
    EXPECT_NE(drawn.find(std::string("\r\r") + colour), std::string::npos) << units;
    EXPECT_EQ(BarColour(units * 100), std::string(colour)) << units;
  }
}

TEST(ProgressBar, APlainOutputGetsOneLinePerBarWhenItCompletes) {
  Harness h(Board::Output::kPlain);
  auto bar = h.board.NewBar(0, "p", 2);
  bar->Add();
  h.now = util::Time(h.now.point() + seconds(1));
  bar->Tick();
  EXPECT_EQ(h.Take(), "");
  bar->Add();
  EXPECT_EQ(h.Take(),
            "p 100% (2/2) [" + std::string(55, '=') + "] 2.00  ps 00:00:01 in: 00:00:00\n");
  bar->Tick();  // a completed bar no longer ticks
  bar->Add();
  EXPECT_EQ(h.Take(), "");
  EXPECT_EQ(bar->Counters().cost, 1);
}

TEST(ProgressBar, TheTickerRedrawsEverySecondUntilTheBarCompletes) {
  std::ostringstream out;
  Board board({.out = &out});
  auto bar = board.NewBar(0, "t", 1);
  for (int i = 0; i < 500 && bar->Counters().cost == 0; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  bar->Add();
  BarCounters c = bar->Counters();
  EXPECT_GE(c.cost, 1);
  EXPECT_EQ(c.rate, 100);
}

}  // namespace
}  // namespace moku::crontab
