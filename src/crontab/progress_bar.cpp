/*
 * Counts progress and renders it as one text line per bar. Add and the ticker's Tick change a
 * bar's counters under the bar's lock, and Count then derives rate, speed and estimate from them.
 * With that lock released the bar calls its Board, which takes the output lock, reads the counters
 * afresh and writes the line. The Add that reaches 100 percent goes through Finish, which also
 * ends the ticking.
 */
#include "crontab/progress_bar.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>

#include <fmt/format.h>

namespace moku::crontab {
namespace {

constexpr std::int64_t kWidth = 100;  // bytes of one rendered line, as budgeted
constexpr std::int64_t kFast = 20;    // units per second: above, green again
constexpr std::int64_t kSlow = 5;     // units per second: at or below, green
constexpr std::int64_t kChange = 1;   // divisor of the speed for its unit
constexpr const char* kUnit = "";
constexpr std::int64_t kWindow = 60;  // seconds the speed is measured over
constexpr const char* kGreen = "\33[0;32m";
constexpr const char* kYellow = "\33[0;33m";
constexpr const char* kReset = "\33[0m";

// Hours are not wrapped into days: 3661 seconds give 01:01:01 and 90000 give 25:00:00.
std::string Clock(std::int64_t seconds) {
  return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds % 3600 / 60, seconds % 60);
}

}  // namespace

std::string FormatBar(const BarCounters& c) {
  std::string percent = fmt::format("{:3}%", c.rate);
  std::string counts = fmt::format(" ({}/{})", c.current, c.total);
  // Speed is kept in hundredths, so 333 prints as 3.33.
  std::string speed =
      fmt::format("{:3.2f} {} ps", static_cast<double>(c.speed) / 100 / kChange, kUnit);
  std::string cost = Clock(c.cost);
  std::string left = Clock(c.estimate);
  // A title wider than the budget leaves no room: the bar is then empty.
  std::int64_t room =
      kWidth - static_cast<std::int64_t>(c.prefix.size() + percent.size() + counts.size() +
                                         speed.size() + cost.size() + left.size());
  // Ten bytes are held back from the filled part. At 100 percent with 54 bytes of room, 44 are
  // filled and dashes comes to -1, which drops the arrow. The clamp matters for long titles: a
  // negative count would turn into a huge string size.
  std::int64_t filled = std::max<std::int64_t>(0, c.rate * (room - 10) / 100);
  std::int64_t dashes = room - filled - 11;
  std::string empty = dashes < 0 ? std::string() : std::string(">").append(dashes, '-');
  return fmt::format("{} {}{} [{}{}] {} {} in: {}", c.prefix, percent, counts,
                     std::string(filled, '='), empty, speed, cost, left);
}

const char* BarColour(std::int64_t speed) {
  // Both bounds are exclusive and scaled to hundredths: 501 to 1999 is yellow, while 500 and 2000
  // are green.
  return kSlow * 100 < speed && speed < kFast * 100 ? kYellow : kGreen;
}

Bar::Bar(Board& board, int line, std::string prefix, std::int64_t total)
    : board_(board), line_(line) {
  counters_.prefix = std::move(prefix);
  counters_.total = total;
}

// Finish may have removed the same job before; a bar dropped before completion is removed here.
Bar::~Bar() { board_.ticker_.Remove(ticker_); }

BarCounters Bar::Counters() const {
  std::lock_guard lock(mu_);
  return counters_;
}

void Bar::Count() {
  BarCounters& c = counters_;
  std::int64_t now = board_.clock_().Unix();
  // Counts within the same second overwrite each other, so the map keeps that second's last
  // amount.
  currents_[now] = c.current;
  // The lookup must precede the erase below, which drops this very entry. before_ then holds the
  // amount for later counts in the same second.
  if (auto minute_ago = currents_.find(now - kWindow); minute_ago != currents_.end()) {
    before_ = minute_ago->second;
  }
  // Older entries can no longer be a minute old at a later count.
  currents_.erase(currents_.begin(), currents_.upper_bound(now - kWindow));

  // NewBar admits positive totals only, so the division is defined. It rounds down: 199 of 200 is
  // 99, and 100 needs the full total.
  c.rate = c.current * 100 / c.total;
  if (c.cost == 0) {
    c.speed = c.current * 100;
  } else if (before_ != 0) {
    // 90 units gained over the window give 150, that is 1.50 per second.
    c.speed = (c.current - before_) * 100 / kWindow;
  } else {
    c.speed = c.current * 100 / c.cost;
  }
  // At speed 0 the previous estimate stays. Otherwise 700 units left at 333 hundredths give 210
  // seconds.
  if (c.speed != 0) c.estimate = (c.total - c.current) * 100 / c.speed;
}

void Bar::Add(std::int64_t amount) {
  bool changed = false;
  bool completed = false;
  {
    std::lock_guard lock(mu_);
    std::int64_t rate = counters_.rate, speed = counters_.speed;
    counters_.current += amount;
    Count();
    changed = rate != counters_.rate || speed != counters_.speed;
    // closed_ latches under the lock, so one Add alone sees the completion, even when several
    // threads add at once or the amount passes the total.
    completed = counters_.rate >= 100 && !closed_;
    closed_ = closed_ || completed;
  }
  // Drawn after the bar's lock is released: the board takes its own lock
  // first, then reads the counters, so the two locks are never held the
  // other way round.
  if (completed) {
    board_.Finish(*this);
  } else if (changed) {
    board_.Draw(*this);
  }
}

void Bar::Tick() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    ++counters_.cost;
    Count();
  }
  // Draw reads the counters again, so a tick overtaken by a completing Add still shows the final
  // figures.
  board_.Draw(*this);
}

// The ticker starts once the other members exist; being declared last, it is also destroyed first.
Board::Board(Options options)
    : out_(*options.out),
      output_(options.output),
      clock_(options.clock),
      ticker_({.clock = options.clock, .workers = 1}) {
  if (options.ticking) ticker_.Start();
}

Board& Board::Process() {
  // Built on the first call, so the terminal check is made once for the whole process.
  static Board board(
      {.out = &std::cout, .output = ::isatty(STDOUT_FILENO) ? Output::kTerminal : Output::kPlain});
  return board;
}

std::shared_ptr<Bar> Board::NewBar(int line, std::string prefix, std::int64_t total) {
  // Refused before a line number is taken, so an empty step leaves no gap. Callers must expect
  // null.
  if (total <= 0) return nullptr;
  if (line <= 0) {
    std::lock_guard lock(out_mu_);
    line = ++bars_;
  }
  auto bar = std::make_shared<Bar>(*this, line, std::move(prefix), total);
  // The job holds a weak pointer: a shared one would keep the bar alive from inside the ticker,
  // and its destructor would not run when the caller lets go.
  bar->ticker_ =
      ticker_.Add(util::Schedule::Every(std::chrono::seconds(1)), [weak = std::weak_ptr<Bar>(bar)] {
        if (auto ticking = weak.lock()) ticking->Tick();
      });
  return bar;
}

void Board::Draw(const Bar& bar) {
  if (output_ != Output::kTerminal) return;
  std::lock_guard lock(out_mu_);
  WriteAtLine(bar);
}

void Board::Finish(const Bar& bar) {
  // Done before out_mu_ is taken, because a running tick may be waiting for that lock in Draw.
  ticker_.Remove(bar.ticker_);
  std::lock_guard lock(out_mu_);
  if (output_ == Output::kTerminal) {
    WriteAtLine(bar);
  } else {
    out_ << FormatBar(bar.Counters()) << '\n' << std::flush;
  }
}

void Board::WriteAtLine(const Bar& bar) {
  BarCounters counters = bar.Counters();
  MoveCursor(bar.line());
  out_ << "\r" << fmt::format("\r{}{}{}", BarColour(counters.speed), FormatBar(counters), kReset);
  MoveCursor(bars_);
  out_ << std::flush;
}

void Board::MoveCursor(int to) {
  out_ << fmt::format("\33[{}A\33[{}B", cursor_, to);
  cursor_ = to;
}

std::shared_ptr<Bar> NewBar(int line, std::string prefix, std::int64_t total) {
  return Board::Process().NewBar(line, std::move(prefix), total);
}

}  // namespace moku::crontab
