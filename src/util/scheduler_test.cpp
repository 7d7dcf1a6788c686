/*
 * Exercises duration parsing, schedule arithmetic, the scheduler and its pool through their public
 * calls, comparing exact results and exact error texts. Most scheduler tests move a hand-held
 * clock, call RunDue to hand over what fell due, and call WaitIdle before they read counters that
 * worker threads write. The self-removal test instead starts the timer thread and runs on real
 * time. Jobs capture test locals by reference, so their runs have to end before those locals go
 * out of scope.
 */
#include "util/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>

#include "util/duration.h"

namespace moku::util {
namespace {

using namespace std::chrono;

// An upper bound that turns a hang into a failure; a passing test goes on as soon as its condition
// holds.
constexpr milliseconds kDeadline{10000};

// The optional is dereferenced unchecked, so the text must be one ParseDb accepts. It is read as
// UTC.
Time At(const char* text) { return *Time::ParseDb(text); }

// Cron fields are read in local time; these tests read them in UTC.
class UtcZone {
 public:
  // The old value is copied before setenv, which may invalidate the pointer getenv returned. tzset
  // then makes the C library take up the new zone.
  UtcZone() {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // The environment belongs to the whole process and outlives the test, so the saved zone is put
  // back, or TZ unset when nothing was saved.
  ~UtcZone() {
    if (old_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", old_.c_str(), 1);
    }
    ::tzset();
  }

 private:
  std::string old_;
};

// A clock the test moves by hand.
class PinnedClock {
 public:
  explicit PinnedClock(Time start) : now_(start) {}
  Time Now() const {
    // Lets one thread read the clock while another advances it.
    std::lock_guard lock(mutex_);
    return now_;
  }
  void Advance(microseconds by) {
    std::lock_guard lock(mutex_);
    now_ = Time(now_.point() + by);
  }
  // The returned function keeps a pointer to this object, so the clock must outlive the scheduler
  // using it. The tests declare the clock first, which destroys it last.
  Clock AsClock() {
    return [this] { return Now(); };
  }

 private:
  mutable std::mutex mutex_;
  Time now_;
};

// Reads the kernel's own count for this process: the 8 characters of "Threads:" are cut off and
// stoi skips the white space before the number. Gives -1 when the file or the line is absent.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(ParseGoDuration, ReadsGoDurationText) {
  // A bare "0" needs no unit, while "10" in the error table does. Parts add up, and digits may be
  // missing on one side of the point, as in ".5s" and "1.s", but not on both.
  const std::pair<const char*, nanoseconds> cases[] = {
      {"0", 0ns},
      {"10s", 10s},
      {"+5m", 5min},
      {"-1.5s", -1500ms},
      {"1h30m", 90min},
      {"2h3m4.5s", 2h + 3min + 4500ms},
      {"12.345678ms", 12345678ns},
      {"300ms", 300ms},
      {"1.5\xC2\xB5s", 1500ns},
      {"2\xCE\xBCs", 2us},
      {"7us", 7us},
      {"999ns", 999ns},
      {".5s", 500ms},
      {"1.s", 1s},
  };
  for (const auto& [text, value] : cases) {
    auto parsed = ParseGoDuration(text);
    // ASSERT leaves the test before an error result is dereferenced; the streamed message, which
    // calls error(), is evaluated only on failure.
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().Message();
    EXPECT_EQ(*parsed, value) << text;
  }
  // Two cases overflow a signed 64-bit count of nanoseconds, about 9.22e18: 3000000h is 1.08e19,
  // and the twenty-digit number is too large even before its unit counts.
  const std::pair<const char*, const char*> errors[] = {
      {"", "time: invalid duration \"\""},
      {"10", "time: missing unit in duration \"10\""},
      {"10x", "time: unknown unit \"x\" in duration \"10x\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"99999999999999999999ns", "time: invalid duration \"99999999999999999999ns\""},
  };
  for (const auto& [text, message] : errors) {
    auto parsed = ParseGoDuration(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().Message(), message);
  }
}

TEST(Schedule, NextRunOfCronFieldsAndIntervals) {
  // Has to live through the loop, because Next reads the zone at each call and the expected times
  // are UTC.
  UtcZone zone;
  // "5/20" means 5, 25 and 45, so after second 26 comes 45. "9-17/4" means 9, 13 and 17, so after
  // Friday 17:00 comes Monday 09:00. With both day fields restricted either one suffices: "13 * 5"
  // gives Friday the 8th, then Wednesday the 13th. The 29 February case makes the search reach
  // almost four years ahead.
  const struct {
    const char* expression;
    const char* after;
    const char* next;
  } cases[] = {
      // The cleanup's schedule: every hour at minute 1, second 30.
      {"30 1 * * *", "2024-03-15 10:00:00", "2024-03-15 10:01:30"},
      {"30 1 * * *", "2024-03-15 10:01:29.999999", "2024-03-15 10:01:30"},
      {"30 1 * * *", "2024-03-15 10:01:30", "2024-03-15 11:01:30"},
      {"30 1 * * *", "2024-12-31 23:05:00", "2025-01-01 00:01:30"},
      {"*/15 * * * * *", "2024-03-15 10:00:07", "2024-03-15 10:00:15"},
      {"5/20 * * * * *", "2024-03-15 10:00:26", "2024-03-15 10:00:45"},
      {"0 0 9-17/4 * * MON-FRI", "2024-03-15 13:00:00", "2024-03-15 17:00:00"},  // a Friday
      {"0 0 9-17/4 * * MON-FRI", "2024-03-15 17:00:00", "2024-03-18 09:00:00"},
      {"0 0 0 1 jan,JUL ?", "2024-03-15 00:00:00", "2024-07-01 00:00:00"},
      {"0 0 12 29 2 *", "2024-03-01 00:00:00", "2028-02-29 12:00:00"},
      {"0 0 0 13 * 5", "2024-03-01 00:00:00", "2024-03-08 00:00:00"},  // Friday or the 13th
      {"0 0 0 13 * 5", "2024-03-08 00:00:00", "2024-03-13 00:00:00"},
      {"0 0 0 13 * *", "2024-03-08 00:00:00", "2024-03-13 00:00:00"},
      {"0 0 0 * * 0", "2024-03-15 00:00:00", "2024-03-17 00:00:00"},
      {"  0   0 0 * * 1,3  ", "2024-03-15 00:00:00", "2024-03-18 00:00:00"},
      {"@every 10s", "2024-03-15 10:00:00.25", "2024-03-15 10:00:10.25"},
      {"@every 1h30m", "2024-03-15 10:00:00", "2024-03-15 11:30:00"},
      {"@every 1.5s", "2024-03-15 10:00:00", "2024-03-15 10:00:01.5"},
  };
  for (const auto& c : cases) {
    auto schedule = Schedule::Parse(c.expression);
    ASSERT_TRUE(schedule) << c.expression << ": " << schedule.error().Message();
    EXPECT_EQ(schedule->Next(At(c.after)), At(c.next)) << c.expression << " after " << c.after;
  }
  // Parsing succeeds because 30 and 2 are each within their own field's range; only the search in
  // Next finds that they never meet.
  auto never = Schedule::Parse("0 0 0 30 2 *");
  ASSERT_TRUE(never);
  EXPECT_TRUE(never->Next(At("2024-01-01 00:00:00")).IsZero());
}

TEST(Schedule, MalformedExpressionsAreErrors) {
  // The reasons follow how the text is split. "-1" is a range with an empty start, hence bad
  // number "". "@every" without a duration counts as a single cron field. In "@every 10 s"
  // everything after the first blank is the duration, so the unit is " s".
  const struct {
    const char* expression;
    const char* reason;
  } cases[] = {
      {"", "expected 5 or 6 fields, found 0"},
      {"* * * *", "expected 5 or 6 fields, found 4"},
      {"* * * * * * *", "expected 5 or 6 fields, found 7"},
      {"60 * * * *", "second \"60\" outside 0-59"},
      {"* 60 * * *", "minute \"60\" outside 0-59"},
      {"* * 24 * *", "hour \"24\" outside 0-23"},
      {"* * * 0 *", "day of month \"0\" outside 1-31"},
      {"* * * * 13", "month \"13\" outside 1-12"},
      {"* * * * * 7", "day of week \"7\" outside 0-6"},
      {"* * * * FOO", "bad number \"FOO\""},
      {"a * * * *", "bad number \"a\""},
      {"-1 * * * *", "bad number \"\""},
      {"*/0 * * * *", "step of \"*/0\" must be positive"},
      {"1/2/3 * * * *", "too many slashes in \"1/2/3\""},
      {"5-1 * * * *", "second range \"5-1\" runs backwards"},
      {"1-2-3 * * * *", "too many hyphens in \"1-2-3\""},
      {"1,,2 * * * *", "bad number \"\""},
      {"@every", "expected 5 or 6 fields, found 1"},
      {"@every 0s", "the interval must be positive"},
      {"@every -5s", "the interval must be positive"},
      {"@every 10", "time: missing unit in duration \"10\""},
      {"@every 10 s", "time: unknown unit \" s\" in duration \"10 s\""},
  };
  for (const auto& c : cases) {
    auto schedule = Schedule::Parse(c.expression);
    ASSERT_FALSE(schedule) << c.expression;
    EXPECT_EQ(schedule.error().Message(),
              std::string("invalid cron expression \"") + c.expression + "\": " + c.reason);
  }
}

TEST(Scheduler, PinnedClockRunsEachJobWhenDue) {
  PinnedClock clock(At("2024-03-15 10:00:00"));
  Scheduler scheduler({.clock = clock.AsClock(), .workers = 2});
  std::atomic<int> fast{0}, slow{0};
  auto fast_id = scheduler.Add(Schedule::Every(10s), [&] { ++fast; });
  auto slow_id = scheduler.Add("@every 25s", [&] { ++slow; });
  ASSERT_TRUE(slow_id);
  EXPECT_EQ(scheduler.Size(), 2u);

  clock.Advance(9s);
  // Both first runs are counted from the moment of Add, so they lie at 10 s and 25 s; at 9 s
  // nothing is due.
  EXPECT_EQ(scheduler.RunDue(), 0u);
  clock.Advance(1s);
  EXPECT_EQ(scheduler.RunDue(), 1u);
  // RunDue only hands runs over. Without this wait the counter could be read too early, and a job
  // still busy would be skipped at the next call.
  ASSERT_TRUE(scheduler.WaitIdle(kDeadline));
  EXPECT_EQ(fast, 1);
  EXPECT_EQ(scheduler.RunDue(), 0u);  // nothing twice at one instant

  clock.Advance(15s);
  // At 25 s the fast job's run for 20 s and the slow job's run for 25 s are both due.
  EXPECT_EQ(scheduler.RunDue(), 2u);
  ASSERT_TRUE(scheduler.WaitIdle(kDeadline));
  EXPECT_EQ(fast, 2);
  EXPECT_EQ(slow, 1);

  scheduler.Remove(fast_id);
  EXPECT_FALSE(scheduler.Contains(fast_id));
  EXPECT_TRUE(scheduler.Contains(*slow_id));
  clock.Advance(30s);
  // At 55 s only the slow job's run for 50 s counts; the removed job's queued run is dropped.
  EXPECT_EQ(scheduler.RunDue(), 1u);
  ASSERT_TRUE(scheduler.WaitIdle(kDeadline));
  EXPECT_EQ(fast, 2);
  EXPECT_EQ(slow, 2);
  EXPECT_FALSE(scheduler.Add("61 * * * *", [] {}));
}

TEST(Scheduler, ASlowRunDelaysNeitherOthersNorOverlapsItself) {
  PinnedClock clock(At("2024-03-15 10:00:00"));
  Scheduler scheduler({.clock = clock.AsClock(), .workers = 2});
  std::promise<void> release;
  // Stays ready once the promise is set, so the slow job's second run passes its wait at once.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> slow_runs{0}, quick_runs{0};
  scheduler.Add(Schedule::Every(1s), [&] {
    // Counted before the wait, so slow_runs tells how many runs started, not how many ended.
    ++slow_runs;
    released.wait();
  });
  scheduler.Add(Schedule::Every(1s), [&] { ++quick_runs; });

  clock.Advance(1s);
  EXPECT_EQ(scheduler.RunDue(), 2u);
  // The slow run holds one worker; the quick job goes on running on the
  // other, and the slow one is never started a second time meanwhile.
  auto deadline = steady_clock::now() + kDeadline;
  // A tick that finds the quick job still busy skips it, so the loop waits for five runs rather
  // than five ticks. For the same reason the count from RunDue is ignored here.
  while (quick_runs < 5 && steady_clock::now() < deadline) {
    clock.Advance(1s);
    scheduler.RunDue();
    std::this_thread::yield();
  }
  EXPECT_GE(quick_runs, 5);
  EXPECT_EQ(slow_runs, 1);
  // A zero timeout merely polls: the blocked run still counts as in flight.
  EXPECT_FALSE(scheduler.WaitIdle(0ms));
  release.set_value();
  ASSERT_TRUE(scheduler.WaitIdle(kDeadline));
  clock.Advance(1s);
  // Both jobs are free again and run once each; the slow job's skipped runs are not made up.
  EXPECT_EQ(scheduler.RunDue(), 2u);
  ASSERT_TRUE(scheduler.WaitIdle(kDeadline));
  EXPECT_EQ(slow_runs, 2);
}

TEST(Scheduler, TimerThreadRunsJobsThatMayRemoveThemselves) {
  Scheduler scheduler;
  std::mutex mutex;
  std::condition_variable changed;
  int runs = 0;
  Scheduler::JobId id = 0;
  {
    // The job reads id, which is assigned only after Add returns, so both happen under the mutex.
    std::lock_guard lock(mutex);
    id = scheduler.Add(Schedule::Every(20ms), [&] {
      std::lock_guard lock(mutex);
      // Called from inside the run being counted, so Remove cannot wait for that run to end.
      if (++runs == 3) scheduler.Remove(id);
      changed.notify_all();
    });
  }
  scheduler.Start();
  std::unique_lock lock(mutex);
  // Seeing 3 under the lock proves that the third run has left its locked section, and so that
  // Remove has returned.
  ASSERT_TRUE(changed.wait_for(lock, kDeadline, [&] { return runs == 3; }));
  // Jobs take this mutex, so holding it while waiting for them to finish could deadlock.
  lock.unlock();
  EXPECT_FALSE(scheduler.Contains(id));
  ASSERT_TRUE(scheduler.WaitIdle(kDeadline));
  scheduler.Stop();
  EXPECT_EQ(runs, 3);
}

TEST(Scheduler, ManyJobsShareAFixedPool) {
  PinnedClock clock(At("2024-03-15 10:00:00"));
  Scheduler scheduler({.clock = clock.AsClock(), .workers = 3});
  // Taken after the scheduler is built, so its workers are already included.
  const int before = ThreadCount();
  std::atomic<int> runs{0};
  for (int i = 0; i < 500; ++i) scheduler.Add(Schedule::Every(10s), [&] { ++runs; });
  EXPECT_EQ(ThreadCount(), before);
  clock.Advance(10s);
  // Counts runs handed over, not finished: three workers share all 500.
  EXPECT_EQ(scheduler.RunDue(), 500u);
  ASSERT_TRUE(scheduler.WaitIdle(kDeadline));
  EXPECT_EQ(runs, 500);
  EXPECT_EQ(ThreadCount(), before);
  scheduler.Stop();
  EXPECT_EQ(scheduler.RunDue(), 0u);  // a stopped scheduler runs nothing
}

TEST(TaskPool, HandOverWaitsWhileEveryThreadIsBusy) {
  TaskPool pool(2, 0);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      ++started;
      released.wait();
    }));
  }
  // With no backlog and both threads blocked this Submit has to wait, so it gets a thread of its
  // own.
  auto third = std::async(std::launch::async, [&] { return pool.Submit([&] { ++started; }); });
  EXPECT_EQ(third.wait_for(200ms), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(third.wait_for(kDeadline), std::future_status::ready);
  // True means the task was accepted; it may not have run yet.
  EXPECT_TRUE(third.get());
  pool.Stop();  // runs what it took before it ends
  EXPECT_EQ(started, 3);
  EXPECT_FALSE(pool.Submit([] {}));
}

}  // namespace
}  // namespace moku::util
