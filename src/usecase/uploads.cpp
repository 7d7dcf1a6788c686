#include "usecase/uploads.h"

#include <atomic>

#include "db/table.h"
#include "util/log.h"

namespace moku::usecase {
namespace {

constexpr const char* kListFailed = "error getting the files of not uploaded: {}";
constexpr const char* kDeleteFailed = "error deleting the file {}: {}";
constexpr const char* kDeleted = "deleted the file: {}";

bool IsNotFound(const util::Error& error) { return error.Message() == db::kRecordNotFound; }

}  // namespace

struct UploadPoll::Poll {
  std::int64_t matter_id = 0;
  util::Scheduler::JobId job = 0;
  // Charged at most once, whichever run gets there first.
  std::atomic<bool> charged{false};
};

bool IsStale(const model::Matter& matter, util::Time now, std::chrono::microseconds age) {
  return now.point() - matter.created_at.point() >= age;
}

std::shared_ptr<UploadPoll> UploadPoll::Make(repo::MatterDBQuery matters, repo::UserDBQuery users,
                                             const Storage& storage, util::Scheduler& scheduler,
                                             UploadTimings timings, util::Clock clock) {
  return std::shared_ptr<UploadPoll>(
      new UploadPoll(matters, users, storage, scheduler, timings, std::move(clock)));
}

UploadPoll::UploadPoll(repo::MatterDBQuery matters, repo::UserDBQuery users, const Storage& storage,
                       util::Scheduler& scheduler, UploadTimings timings, util::Clock clock)
    : matters_(matters),
      users_(users),
      storage_(storage),
      scheduler_(scheduler),
      timings_(timings),
      clock_(std::move(clock)) {}

void UploadPoll::Start(std::int64_t matter_id) {
  auto poll = std::make_shared<Poll>();
  poll->matter_id = matter_id;
  // Held across Add, so a run that ends the poll finds its job recorded.
  std::lock_guard lock(mutex_);
  poll->job = scheduler_.Add(util::Schedule::Every(timings_.poll_interval),
                             [self = shared_from_this(), poll] { self->Run(*poll); });
  pending_.insert(poll->job);
}

std::size_t UploadPoll::Pending() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

void UploadPoll::StopAll() {
  std::lock_guard lock(mutex_);
  for (auto job : pending_) scheduler_.Remove(job);
  pending_.clear();
}

// Works on the matter as stored now, not as it was handed over at creation.
void UploadPoll::Run(Poll& poll) {
  auto stored = matters_.Find(poll.matter_id);
  if (!stored) {
    if (IsNotFound(stored.error())) End(poll);
    return;
  }
  if (!stored->uploaded_at && IsStale(*stored, clock_(), timings_.stale_age)) {
    End(poll);
    return;
  }
  if (!Confirm(*stored)) return;  // not there yet, or a failure the next run retries
  if (!poll.charged.exchange(true)) (void)users_.UserStorageUsedIncr(*stored);
  End(poll);
}

// Only the upload time is written: a rename since the read stays.
bool UploadPoll::Confirm(const model::Matter& stored) const {
  auto provider = storage_.GetProvider(stored.sid);
  if (!provider) return false;
  if (!(*provider)->Head(stored.object)) return false;
  return matters_.SetUploadedAt(stored.id, clock_()).has_value();
}

void UploadPoll::End(const Poll& poll) {
  std::lock_guard lock(mutex_);
  scheduler_.Remove(poll.job);
  pending_.erase(poll.job);
}

void StaleUploadCleanup::Run() const {
  auto drafts = matters_.FindAll({.draft = true});
  if (!drafts) {
    util::Log(kListFailed, drafts.error().Message());
    return;
  }
  const util::Time now = clock_();
  for (const model::Matter& matter : drafts->rows) {
    if (!IsStale(matter, now, age_)) continue;
    if (auto deleted = matters_.Delete(matter.id); !deleted) {
      util::Log(kDeleteFailed, matter.FullPath(), deleted.error().Message());
      return;
    }
    util::Log(kDeleted, matter.FullPath());
  }
}

}  // namespace moku::usecase
