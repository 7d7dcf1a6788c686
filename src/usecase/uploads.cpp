#include "usecase/uploads.h"

#include "util/log.h"

namespace moku::usecase {
namespace {

constexpr const char* kListFailed = "error getting the files of not uploaded: {}";
constexpr const char* kDeleteFailed = "error deleting the file {}: {}";
constexpr const char* kDeleted = "deleted the file: {}";
constexpr const char* kConfirmed = "confirmed the upload of the file: {}";
constexpr const char* kCheckFailed = "error checking the upload of the file {}: {}";

// Failures that no later run can turn into a confirmation.
bool NeverConfirmed(const util::Error& why) {
  switch (why.Kind()) {
    case util::ErrorKind::kNotFound:  // no object, no storage, parts missing
    case util::ErrorKind::kConflict:  // another owner's key
    case util::ErrorKind::kInvalid:   // another size, parts of wrong sizes
      return true;
    default:
      return false;
  }
}

}  // namespace

struct UploadPoll::Poll {
  std::int64_t matter_id = 0;
  util::Scheduler::JobId job = 0;
};

bool IsStale(const model::Matter& matter, util::Time now, std::chrono::microseconds age) {
  return now.point() - matter.created_at.point() >= age;
}

std::shared_ptr<UploadPoll> UploadPoll::Make(repo::MatterDBQuery matters, const Uploader& uploader,
                                             util::Scheduler& scheduler, UploadTimings timings,
                                             util::Clock clock) {
  return std::shared_ptr<UploadPoll>(
      new UploadPoll(matters, uploader, scheduler, timings, std::move(clock)));
}

UploadPoll::UploadPoll(repo::MatterDBQuery matters, const Uploader& uploader,
                       util::Scheduler& scheduler, UploadTimings timings, util::Clock clock)
    : matters_(matters),
      uploader_(uploader),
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
// The confirmation charges only when it is the one that confirms, so a run
// still busy, the completion call or another process cannot charge twice.
void UploadPoll::Run(const Poll& poll) {
  auto stored = matters_.Find(poll.matter_id);
  if (!stored) {
    if (stored.error().Kind() == util::ErrorKind::kNotFound) End(poll);
    return;
  }
  if (stored->uploaded_at || IsStale(*stored, clock_(), timings_.stale_age)) {
    End(poll);
    return;
  }
  if (!uploader_.UploadDone(*stored)) return;  // not there yet, or a failure the next run retries
  End(poll);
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
  for (model::Matter& matter : drafts->rows) {
    if (!IsStale(matter, now, age_)) continue;
    auto confirmed = uploader_.UploadDone(matter);
    if (confirmed) {
      util::Log(kConfirmed, matter.FullPath());
      continue;
    }
    // Only a bucket that says the object is not there, a storage that is
    // gone, or an object that can never be this file's lets the record go:
    // otherwise the bytes may have arrived after all.
    const util::Error& why = confirmed.error();
    if (!NeverConfirmed(why)) {
      util::Log(kCheckFailed, matter.FullPath(), why.Message());
      continue;
    }
    if (auto deleted = matters_.Delete(matter.id); !deleted) {
      util::Log(kDeleteFailed, matter.FullPath(), deleted.error().Message());
      return;
    }
    util::Log(kDeleted, matter.FullPath());
    uploader_.AbortUploads({matter});
  }
}

}  // namespace moku::usecase
