// Timed jobs: cron expressions with a leading seconds field and "@every"
// intervals (Schedule), a fixed pool of worker threads (TaskPool), and the
// Scheduler, whose single timer thread keeps every job in one queue ordered
// by next run and hands due runs to its pool. Schedule is a plain value;
// TaskPool and Scheduler are safe from any thread.
#pragma once

#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string_view>
#include <thread>
#include <vector>

#include "util/result.h"
#include "util/time.h"

namespace moku::util {

// When a job runs. Cron fields are matched in the server's local time.
class Schedule {
 public:
  // "sec min hour day-of-month month [day-of-week]" (a missing day of week
  // means every day) with "*", "?", numbers, names (JAN, MON), ranges "a-b",
  // lists "a,b" and steps "/n"; or "@every <duration>" with a positive
  // duration.
  static Result<Schedule> Parse(std::string_view expression);
  // A fixed interval, the first run one interval after it is added.
  static Schedule Every(std::chrono::microseconds interval);

  // The first run strictly after `after`; the zero Time when the fields
  // never match (such as 30 February).
  Time Next(Time after) const;

 private:
  struct Fields {
    std::bitset<60> seconds, minutes;
    std::bitset<24> hours;
    std::bitset<32> days;                       // 1..31
    std::bitset<13> months;                     // 1..12
    std::bitset<7> weekdays;                    // 0 is Sunday
    bool any_day = false, any_weekday = false;  // written as "*" or "?"
  };

  bool DayMatches(const std::tm& local) const;

  std::chrono::microseconds interval_{0};  // nonzero: an "@every" schedule
  Fields fields_;
};

// A fixed number of threads running submitted tasks. Submit waits while
// every thread is busy and `backlog` tasks already wait, so a backlog of 0
// is a hand-over to an idle thread.
class TaskPool {
 public:
  static constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);

  TaskPool(std::size_t threads, std::size_t backlog);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // False when the pool is stopping; the task is then dropped.
  bool Submit(std::function<void()> task);
  // Runs the tasks already handed over, then joins the threads. Not from
  // inside a task.
  void Stop();

 private:
  void Work();

  std::mutex mutex_;
  std::condition_variable has_task_, has_room_;
  std::deque<std::function<void()>> tasks_;
  std::size_t backlog_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

class Scheduler {
 public:
  using JobId = std::uint64_t;
  using Job = std::function<void()>;

  struct Options {
    Clock clock = Time::Now;
    std::size_t workers = 4;
  };

  explicit Scheduler(Options options);
  Scheduler() : Scheduler(Options{}) {}
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // A job's runs never overlap: a run falling due while the previous one is
  // still waiting or running is skipped.
  JobId Add(Schedule schedule, Job job);
  Result<JobId> Add(std::string_view expression, Job job);
  // No later run starts; one already started ends normally. Safe from
  // inside the job itself.
  void Remove(JobId id);
  bool Contains(JobId id) const;
  std::size_t Size() const;

  // Starts the timer thread; without it, time moves only through RunDue.
  void Start();
  // Stops the timer, drops the runs not yet started and waits for the
  // running ones. Not from inside a job.
  void Stop();

  // Hands every run due at the clock's current time to the workers and
  // answers how many (for callers that drive a pinned clock).
  std::size_t RunDue();
  // Waits until no run waits or runs; false when the timeout came first.
  bool WaitIdle(std::chrono::milliseconds timeout) const;

 private:
  struct Entry {
    Schedule schedule;
    std::shared_ptr<Job> job;
    Time next;
    bool busy = false;
  };
  struct Due {
    Time at;
    JobId id;
    bool operator>(const Due& other) const { return at > other.at; }
  };

  void Enqueue(JobId id, Entry& entry, Time after);
  std::size_t Dispatch(Time now);
  bool Stopping() const;
  void Finished(JobId id);
  void Loop();

  Clock clock_;
  TaskPool pool_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  mutable std::condition_variable idle_;
  std::map<JobId, Entry> jobs_;
  // Removed jobs leave their entry here until it falls due and is dropped.
  std::priority_queue<Due, std::vector<Due>, std::greater<>> queue_;
  JobId last_id_ = 0;
  std::size_t in_flight_ = 0;
  bool stopping_ = false;
  std::thread timer_;
};

}  // namespace moku::util
