/*
 * Runs jobs at set times on a pool of threads. Schedule turns an expression into an interval or a
 * set of bits per time field, and Next computes the following run from it. Scheduler keeps jobs by
 * id and a queue of due times; its timer thread, or a caller of RunDue, hands due jobs to
 * TaskPool, whose workers report back through Finished. One mutex guards the jobs, queue and
 * counters, and the pool has its own. Stopping ends the timer first, then lets the workers empty
 * the pool's queue.
 */
#include "util/scheduler.h"

#include <array>
#include <cctype>
#include <exception>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "util/duration.h"
#include "util/log.h"
#include "util/text.h"

namespace moku::util {
namespace {

using namespace std::chrono;

constexpr std::string_view kEvery = "@every ";
// Runs are looked for this many years ahead before a schedule counts as
// never matching.
constexpr int kSearchYears = 5;

// Both limits are inclusive, and the values double as bit positions in the parsed field.
struct Bounds {
  int min, max;
  const char* name;
  // Three-letter names for the values from min on; empty when the field has none.
  std::vector<std::string_view> names;
};

const Bounds kSecond{0, 59, "second", {}};
const Bounds kMinute{0, 59, "minute", {}};
const Bounds kHour{0, 23, "hour", {}};
const Bounds kDay{1, 31, "day of month", {}};
const Bounds kMonth{
    1,
    12,
    "month",
    {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"}};
// Sunday is 0, as in tm_wday; 7 is refused.
const Bounds kWeekday{0, 6, "day of week", {"sun", "mon", "tue", "wed", "thu", "fri", "sat"}};

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t end = text.find(separator, start);
    // After the last separator end is npos, and substr cuts the length to what remains. Empty
    // parts are kept, so "1,,2" is later refused as a bad number.
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

Result<int> Number(std::string_view text) {
  // At most nine digits, so the value fits in an int without an overflow check.
  if (text.empty() || text.size() > 9) return Fail(fmt::format("bad number \"{}\"", text));
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Fail(fmt::format("bad number \"{}\"", text));
    value = value * 10 + (c - '0');
  }
  return value;
}

Result<int> Value(std::string_view text, const Bounds& bounds) {
  std::string lower = AsciiLower(text);
  // A name counts from the field's minimum: "mar" is at index 2 of a field starting at 1, hence 3.
  for (std::size_t i = 0; i < bounds.names.size(); ++i) {
    if (lower == bounds.names[i]) return bounds.min + static_cast<int>(i);
  }
  return Number(text);
}

// Sets the bits of one field ("1-10/2,30") and reports whether it was a bare
// "*" or "?".
template <std::size_t N>
Result<bool> ParseField(std::string_view field, const Bounds& bounds, std::bitset<N>& bits) {
  bool any = false;
  for (std::string_view part : Split(field, ',')) {
    std::vector<std::string_view> range_step = Split(part, '/');
    if (range_step.size() > 2) return Fail(fmt::format("too many slashes in \"{}\"", part));
    int step = 1;
    if (range_step.size() == 2) {
      auto parsed = Number(range_step[1]);
      if (!parsed) return std::unexpected(parsed.error());
      if (*parsed == 0) return Fail(fmt::format("step of \"{}\" must be positive", part));
      step = *parsed;
    }
    int start = bounds.min, end = bounds.max;
    std::string_view range = range_step[0];
    if (range == "*" || range == "?") {
      any = any || (range_step.size() == 1);
    } else {
      std::vector<std::string_view> ends = Split(range, '-');
      if (ends.size() > 2) return Fail(fmt::format("too many hyphens in \"{}\"", part));
      auto first = Value(ends[0], bounds);
      if (!first) return std::unexpected(first.error());
      start = *first;
      // "5/15" runs from 5 to the field's end.
      end = range_step.size() == 2 ? bounds.max : start;
      if (ends.size() == 2) {
        auto last = Value(ends[1], bounds);
        if (!last) return std::unexpected(last.error());
        end = *last;
      }
    }
    // Checked before any bit is set: together with the order test below it keeps every index
    // within the field's limits.
    if (start < bounds.min || end > bounds.max) {
      return Fail(
          fmt::format("{} \"{}\" outside {}-{}", bounds.name, part, bounds.min, bounds.max));
    }
    if (start > end) return Fail(fmt::format("{} range \"{}\" runs backwards", bounds.name, part));
    // "1-10/2,30" sets 1, 3, 5, 7, 9 and then 30; the parts of a list add up.
    for (int v = start; v <= end; v += step) bits.set(static_cast<std::size_t>(v));
  }
  return any;
}


// The server's local broken-down time of a whole second.
std::tm Local(std::time_t seconds) {
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

}  // namespace

Result<Schedule> Schedule::Parse(std::string_view expression) {
  auto invalid = [&](const std::string& reason) {
    return Fail(fmt::format("invalid cron expression \"{}\": {}", expression, reason));
  };
  if (expression.starts_with(kEvery)) {
    auto interval = ParseGoDuration(expression.substr(kEvery.size()));
    if (!interval) return invalid(interval.error().Message());
    // Rounds toward zero, so "@every 500ns" becomes 0 and is refused below.
    auto micros = duration_cast<microseconds>(*interval);
    if (micros <= microseconds{0}) return invalid("the interval must be positive");
    return Every(micros);
  }
  std::vector<std::string_view> words = Words(expression);
  if (words.size() != 5 && words.size() != 6) {
    return invalid(fmt::format("expected 5 or 6 fields, found {}", words.size()));
  }
  // The first field is seconds even when there are five; the missing one is the weekday. "0 30 4 *
  // *" therefore means 04:30:00 every day.
  if (words.size() == 5) words.push_back("*");
  Schedule schedule;
  Fields& f = schedule.fields_;
  Result<bool> parsed[] = {
      ParseField(words[0], kSecond, f.seconds), ParseField(words[1], kMinute, f.minutes),
      ParseField(words[2], kHour, f.hours),     ParseField(words[3], kDay, f.days),
      ParseField(words[4], kMonth, f.months),   ParseField(words[5], kWeekday, f.weekdays),
  };
  // All fields are parsed by now, and the first bad one from the left is reported. The results may
  // be dereferenced only after this loop.
  for (const auto& field : parsed) {
    if (!field) return invalid(field.error().Message());
  }
  f.any_day = *parsed[3];
  f.any_weekday = *parsed[5];
  return schedule;
}

Schedule Schedule::Every(microseconds interval) {
  Schedule schedule;
  schedule.interval_ = interval;
  return schedule;
}

// As in classic cron: when both day fields are restricted, either may match.
bool Schedule::DayMatches(const std::tm& local) const {
  bool day = fields_.days.test(static_cast<std::size_t>(local.tm_mday));
  bool weekday = fields_.weekdays.test(static_cast<std::size_t>(local.tm_wday));
  // An unrestricted field has all its bits set, so "and" leaves the decision to the other one.
  // With day 13 and "fri" both given, each 13th and each Friday match.
  if (fields_.any_day || fields_.any_weekday) return day && weekday;
  return day || weekday;
}

// Walks from the next whole second, jumping by the largest field that does
// not match and resetting the smaller ones, as cron implementations do.
Time Schedule::Next(Time after) const {
  if (interval_ > microseconds{0}) return Time(after.point() + interval_);
  // Starts a second past the current one, so a run at 10:00:00 does not find 10:00:00 again.
  std::time_t seconds = system_clock::to_time_t(time_point_cast<system_clock::duration>(
                            floor<std::chrono::seconds>(after.point()))) +
                        1;
  std::tm t = Local(seconds);
  const int year_limit = t.tm_year + kSearchYears;
  auto normalize = [&] {
    // -1 lets mktime work out whether daylight saving time applies to the new date. It also
    // carries overflowing fields: day 32 of January becomes 1 February, month 12 the next January.
    t.tm_isdst = -1;
    seconds = std::mktime(&t);
    t = Local(seconds);
  };
  const Fields& f = fields_;
  for (;;) {
    // Ends the search for dates that do not exist, such as 30 February; the empty Time tells
    // Enqueue there is no run.
    if (t.tm_year > year_limit) return Time();
    bool reset = false;
    // For "0 30 4 1 *" from 10 January, days advance to 1 February 00:00:00, then hours to 4 and
    // minutes to 30. tm_mon counts from 0, the bits from 1.
    if (!f.months.test(static_cast<std::size_t>(t.tm_mon + 1))) {
      t.tm_mon += 1;
      t.tm_mday = 1;
      t.tm_hour = t.tm_min = t.tm_sec = 0;
      reset = true;
    } else if (!DayMatches(t)) {
      t.tm_mday += 1;
      t.tm_hour = t.tm_min = t.tm_sec = 0;
      reset = true;
    } else if (!f.hours.test(static_cast<std::size_t>(t.tm_hour))) {
      t.tm_hour += 1;
      t.tm_min = t.tm_sec = 0;
      reset = true;
    } else if (!f.minutes.test(static_cast<std::size_t>(t.tm_min))) {
      t.tm_min += 1;
      t.tm_sec = 0;
      reset = true;
    } else if (!f.seconds.test(static_cast<std::size_t>(t.tm_sec))) {
      t.tm_sec += 1;
      reset = true;
    }
    if (!reset) break;
    normalize();
  }
  return Time(time_point_cast<microseconds>(system_clock::from_time_t(seconds)));
}

TaskPool::TaskPool(std::size_t threads, std::size_t backlog) : backlog_(backlog) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

TaskPool::~TaskPool() { Stop(); }

// Blocks while the queue is full. Idle workers count as room, so with a backlog of 0 a task is
// accepted only if a waiting thread is free to take it. False means the pool is stopping and the
// task was not taken.
bool TaskPool::Submit(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  has_room_.wait(lock, [this] {
    return stopping_ || backlog_ == kUnbounded || tasks_.size() < idle_ + backlog_;
  });
  if (stopping_) return false;
  tasks_.push_back(std::move(task));
  has_task_.notify_one();
  return true;
}

// Tasks already queued still run before the threads end. A task must not call this, because a
// thread cannot join itself. A later second call finds nothing left to join.
void TaskPool::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  has_task_.notify_all();
  has_room_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void TaskPool::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    // Taking a task lowers the queue and idle_ by one each, which leaves the room unchanged; room
    // appears only when a worker becomes idle again, so this is where submitters are woken.
    has_room_.notify_one();
    has_task_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (tasks_.empty()) return;  // stopping, with nothing left to run
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    // The task runs without the lock, so other workers and Submit can go on meanwhile.
    lock.unlock();
    // A task that throws must not take its thread, and the pool, with it.
    try {
      task();
    } catch (const std::exception& error) {
      LogLine(fmt::format("background task failed: {}", error.what()));
    } catch (...) {
      LogLine("background task failed");
    }
    lock.lock();
  }
}

// The pool has to be unbounded: Dispatch submits while holding mutex_, and if it waited there for
// room, workers would block in Finished on the same mutex and never free any.
Scheduler::Scheduler(Options options)
    : clock_(std::move(options.clock)), pool_(options.workers, TaskPool::kUnbounded) {}

Scheduler::~Scheduler() { Stop(); }

Scheduler::JobId Scheduler::Add(Schedule schedule, Job job) {
  std::lock_guard lock(mutex_);
  JobId id = ++last_id_;
  Entry& entry = jobs_[id];
  entry.schedule = std::move(schedule);
  // Shared with each submitted run, so the function outlives Remove while a run still holds it.
  entry.job = std::make_shared<Job>(std::move(job));
  Enqueue(id, entry, clock_());
  // The new job may be due before the time the timer is sleeping towards.
  wake_.notify_one();
  return id;
}

Result<Scheduler::JobId> Scheduler::Add(std::string_view expression, Job job) {
  auto schedule = Schedule::Parse(expression);
  if (!schedule) return std::unexpected(schedule.error());
  return Add(std::move(*schedule), std::move(job));
}

void Scheduler::Remove(JobId id) {
  std::lock_guard lock(mutex_);
  // Only the entry goes. Its queue record is discarded when Dispatch reaches it, and a run already
  // handed to the pool still takes place.
  jobs_.erase(id);
}

bool Scheduler::Contains(JobId id) const {
  std::lock_guard lock(mutex_);
  return jobs_.contains(id);
}

std::size_t Scheduler::Size() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

void Scheduler::Start() {
  std::lock_guard lock(mutex_);
  // A second call does nothing, nor does a call after Stop.
  if (stopping_ || timer_.joinable()) return;
  timer_ = std::thread([this] { Loop(); });
}

void Scheduler::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined with mutex_ released, since the timer needs it to leave its wait. A job must not call
  // Stop, which would have its own thread join itself.
  if (timer_.joinable()) timer_.join();
  pool_.Stop();
}

// Does one pass of the timer's work on the caller's thread, so it works without Start. The count
// is of runs handed to the pool, which may not have finished; WaitIdle waits for those.
std::size_t Scheduler::RunDue() {
  std::lock_guard lock(mutex_);
  return Dispatch(clock_());
}

bool Scheduler::WaitIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts only runs handed to the pool, not jobs waiting for their time; false means the timeout
  // passed first.
  return idle_.wait_for(lock, timeout, [this] { return in_flight_ == 0; });
}

// A schedule that never matches leaves the job out of the queue.
void Scheduler::Enqueue(JobId id, Entry& entry, Time after) {
  entry.next = entry.schedule.Next(after);
  if (!entry.next.IsZero()) queue_.push({entry.next, id});
}

std::size_t Scheduler::Dispatch(Time now) {
  std::size_t handed = 0;
  while (!queue_.empty() && queue_.top().at <= now) {
    Due due = queue_.top();
    queue_.pop();
    auto found = jobs_.find(due.id);
    // Skips records of removed jobs and those whose time is no longer the entry's next one.
    if (found == jobs_.end() || found->second.next != due.at) continue;
    Entry& entry = found->second;
    // From now rather than the due time: a late timer does not fire a burst.
    Enqueue(due.id, entry, now);
    // The next run is queued before this test, so a busy job misses a turn but stays scheduled. A
    // 10 s job started at 0:10 that takes 25 s skips 0:20 and 0:30 and runs again at 0:40.
    if (entry.busy || stopping_) continue;
    entry.busy = true;
    ++in_flight_;
    bool submitted = pool_.Submit([this, id = due.id, job = entry.job] {
      // The destructor reports the end of the run even when the job throws; the exception then
      // goes on to TaskPool::Work, which logs it.
      struct Done {
        Scheduler* scheduler;
        JobId id;
        ~Done() { scheduler->Finished(id); }
      } done{this, id};
      // Runs still queued in the pool at Stop pass through without calling the job but are counted
      // as finished.
      if (!Stopping()) (*job)();
    });
    if (!submitted) {
      entry.busy = false;
      --in_flight_;
      continue;
    }
    ++handed;
  }
  return handed;
}

bool Scheduler::Stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void Scheduler::Finished(JobId id) {
  std::lock_guard lock(mutex_);
  // The job may have been removed while running; the count of runs in flight has to drop
  // regardless.
  if (auto found = jobs_.find(id); found != jobs_.end()) found->second.busy = false;
  if (in_flight_ > 0 && --in_flight_ == 0) idle_.notify_all();
}

void Scheduler::Loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    Dispatch(clock_());
    if (queue_.empty()) {
      wake_.wait(lock);
    } else {
      // The lock is held from Dispatch until the wait begins, so an Add or Stop in between cannot
      // be missed. Waking early is harmless: the loop dispatches what is due and works out the
      // wait anew.
      wake_.wait_for(lock, queue_.top().at.point() - clock_().point());
    }
  }
}

}  // namespace moku::util
