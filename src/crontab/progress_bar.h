// Terminal progress bars, one per line: counting with the speed over the
// last minute and the time left, a one-second ticker for the elapsed time,
// and the renderer. A Board is the output the bars share (its lock, bar
// counter and cursor line); on a terminal each change redraws the bar's line
// in place, elsewhere each bar is written once, as a plain line, when it
// completes. Bars and boards are safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "util/scheduler.h"
#include "util/time.h"

namespace moku::crontab {

class Board;

// What a bar shows, read under its lock.
struct BarCounters {
  std::string prefix;
  std::int64_t total = 0;
  std::int64_t current = 0;
  std::int64_t rate = 0;      // percent complete
  std::int64_t speed = 0;     // hundredths of units per second
  std::int64_t cost = 0;      // seconds elapsed
  std::int64_t estimate = 0;  // seconds left
};

// The bar's line without colour or cursor movement.
std::string FormatBar(const BarCounters& counters);
// The ANSI colour of a bar at that speed: yellow between the slow and the
// fast band, green otherwise.
const char* BarColour(std::int64_t speed);

class Bar {
 public:
  Bar(Board& board, int line, std::string prefix, std::int64_t total);
  ~Bar();
  Bar(const Bar&) = delete;
  Bar& operator=(const Bar&) = delete;

  void Add(std::int64_t amount = 1);
  // One second elapsed; the board's ticker calls it every second until the
  // bar completes.
  void Tick();

  int line() const { return line_; }
  BarCounters Counters() const;

 private:
  friend class Board;

  // Records the amount at the clock's second and derives rate, speed and
  // estimate. Under mu_.
  void Count();

  Board& board_;
  const int line_;
  util::Scheduler::JobId ticker_ = 0;

  mutable std::mutex mu_;
  BarCounters counters_;
  std::map<std::int64_t, std::int64_t> currents_;  // Unix second -> amount then
  std::int64_t before_ = 0;                        // amount 60 seconds ago
  bool closed_ = false;
};

class Board {
 public:
  enum class Output { kTerminal, kPlain };
  struct Options {
    std::ostream* out;
    Output output = Output::kTerminal;
    util::Clock clock = util::Time::Now;
    bool ticking = true;  // false: time moves only through Bar::Tick
  };

  explicit Board(Options options);
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // The process's board: standard output, plain unless it is a terminal.
  static Board& Process();

  // A bar on `line`, or on the next line when `line` is not positive; null
  // when `total` is not positive. Its ticker starts at once. Bars must not
  // outlive their board.
  std::shared_ptr<Bar> NewBar(int line, std::string prefix, std::int64_t total);

 private:
  friend class Bar;

  // Redraws the bar's line on a terminal; a plain output waits for Finish.
  void Draw(const Bar& bar);
  // The bar's last drawing; it ticks no more.
  void Finish(const Bar& bar);
  void WriteAtLine(const Bar& bar);  // under out_mu_
  void MoveCursor(int to);           // under out_mu_

  std::ostream& out_;
  const Output output_;
  const util::Clock clock_;
  std::mutex out_mu_;  // orders all output; taken before any bar's lock
  int bars_ = 0;       // bars numbered so far: the last line in use
  int cursor_ = 0;     // the line the cursor was last moved to
  util::Scheduler ticker_;
};

// A bar on the process's board.
std::shared_ptr<Bar> NewBar(int line, std::string prefix, std::int64_t total);

}  // namespace moku::crontab
