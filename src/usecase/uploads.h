// Confirmation of uploads that browsers send straight to the bucket: a poll
// job per created file, in the shared scheduler, looks for the object and
// then stamps the upload time and charges the owner's quota once; an hourly
// cleanup removes file records whose upload never came. Safe from any
// thread; jobs keep what they use alive, so a running job may outlive its
// UploadPoll.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "model/matter.h"
#include "repo/matter_repo.h"
#include "repo/user_repo.h"
#include "usecase/storage.h"
#include "util/scheduler.h"
#include "util/time.h"

namespace moku::usecase {

inline constexpr const char* kCleanupSchedule = "30 1 * * *";

struct UploadTimings {
  std::chrono::microseconds poll_interval = std::chrono::seconds(10);
  // Unconfirmed files created this long ago or longer are removed.
  std::chrono::microseconds stale_age = std::chrono::seconds(86400);
};

bool IsStale(const model::Matter& matter, util::Time now, std::chrono::microseconds age);

class UploadPoll : public std::enable_shared_from_this<UploadPoll> {
 public:
  // `storage` and `scheduler` must outlive every poll job.
  static std::shared_ptr<UploadPoll> Make(repo::MatterDBQuery matters, repo::UserDBQuery users,
                                          const Storage& storage, util::Scheduler& scheduler,
                                          UploadTimings timings, util::Clock clock);

  // Adds the poll of the stored matter with that id; returns at once. The
  // poll ends once the upload is confirmed, when the matter is gone (never
  // stored, deleted, removed by the cleanup) or when the cleanup would
  // remove it anyway.
  void Start(std::int64_t matter_id);
  std::size_t Pending() const;
  // Ends every pending poll.
  void StopAll();

 private:
  struct Poll;

  UploadPoll(repo::MatterDBQuery matters, repo::UserDBQuery users, const Storage& storage,
             util::Scheduler& scheduler, UploadTimings timings, util::Clock clock);
  void Run(Poll& poll);
  bool Confirm(const model::Matter& stored) const;
  void End(const Poll& poll);

  repo::MatterDBQuery matters_;
  repo::UserDBQuery users_;
  const Storage& storage_;
  util::Scheduler& scheduler_;
  UploadTimings timings_;
  util::Clock clock_;
  mutable std::mutex mutex_;
  std::set<util::Scheduler::JobId> pending_;
};

// One run of the hourly stale-upload cleanup.
class StaleUploadCleanup {
 public:
  StaleUploadCleanup(repo::MatterDBQuery matters, std::chrono::microseconds age, util::Clock clock)
      : matters_(matters), age_(age), clock_(std::move(clock)) {}

  // Deletes the stale unconfirmed files in listing order, logging each; the
  // first failure is logged and ends the run.
  void Run() const;

 private:
  repo::MatterDBQuery matters_;
  std::chrono::microseconds age_;
  util::Clock clock_;
};

}  // namespace moku::usecase
