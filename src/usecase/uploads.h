// Confirmation of uploads that browsers send straight to the bucket: a poll
// job per unconfirmed file, in the shared scheduler, confirms the upload
// through the uploader once the object is there (the confirmation charges
// the owner's quota, once whoever confirms); an hourly cleanup confirms the
// day-old unconfirmed files whose object did arrive and removes the records
// of the others. Safe from any thread; jobs keep what they use alive, so a
// running job may outlive its UploadPoll.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "model/matter.h"
#include "repo/matter_repo.h"
#include "usecase/storage.h"
#include "util/scheduler.h"
#include "util/time.h"

namespace moku::usecase {

inline constexpr const char* kCleanupSchedule = "30 1 * * *";

struct UploadTimings {
  std::chrono::microseconds poll_interval = std::chrono::seconds(10);
  // Unconfirmed files created this long ago or longer are left to the cleanup.
  std::chrono::microseconds stale_age = std::chrono::seconds(86400);
};

bool IsStale(const model::Matter& matter, util::Time now, std::chrono::microseconds age);

class UploadPoll : public std::enable_shared_from_this<UploadPoll> {
 public:
  // `uploader` and `scheduler` must outlive every poll job.
  static std::shared_ptr<UploadPoll> Make(repo::MatterDBQuery matters, const Uploader& uploader,
                                          util::Scheduler& scheduler, UploadTimings timings,
                                          util::Clock clock);

  // Adds the poll of the stored matter with that id; returns at once. The
  // poll ends once the upload is confirmed (by it or anyone else), when the
  // matter is gone (never stored, deleted, removed by the cleanup) or when
  // it is old enough for the cleanup.
  void Start(std::int64_t matter_id);
  std::size_t Pending() const;
  // Ends every pending poll.
  void StopAll();

 private:
  struct Poll;

  UploadPoll(repo::MatterDBQuery matters, const Uploader& uploader, util::Scheduler& scheduler,
             UploadTimings timings, util::Clock clock);
  void Run(const Poll& poll);
  void End(const Poll& poll);

  repo::MatterDBQuery matters_;
  const Uploader& uploader_;
  util::Scheduler& scheduler_;
  UploadTimings timings_;
  util::Clock clock_;
  mutable std::mutex mutex_;
  std::set<util::Scheduler::JobId> pending_;
};

// One run of the hourly stale-upload cleanup.
class StaleUploadCleanup {
 public:
  // `uploader` must outlive the cleanup.
  StaleUploadCleanup(repo::MatterDBQuery matters, const Uploader& uploader,
                     std::chrono::microseconds age, util::Clock clock)
      : matters_(matters), uploader_(uploader), age_(age), clock_(std::move(clock)) {}

  // Asks the bucket for each stale unconfirmed file, in listing order: one
  // whose object is there (or whose parts all are, then joined) is
  // confirmed (and charged); one whose object, parts or storage are gone,
  // or whose object can never be its upload (another owner's key, another
  // size, parts of wrong sizes), is deleted and its multipart upload
  // dropped. Each is logged; a bucket that cannot answer leaves its file
  // for the next run, and the first failed deletion ends the run.
  void Run() const;

 private:
  repo::MatterDBQuery matters_;
  const Uploader& uploader_;
  std::chrono::microseconds age_;
  util::Clock clock_;
};

}  // namespace moku::usecase
