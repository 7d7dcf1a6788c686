// The virtual file system: files and folders exist only as matter records,
// a file's bytes as one object in a bucket. Vfs creates (name and quota
// checks, upload address), lists, fetches (visit count, download address),
// hands out the part addresses of uploads in parts, confirms uploads,
// renames, moves, copies, deletes into the recycle bin and opens or closes
// matters; it never touches objects, only drops the unfinished multipart
// uploads of what it deletes. Making it starts its
// event worker, whose "Created" handler starts the upload poll, and schedules
// the hourly stale-upload cleanup. Every operation is safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "db/table.h"
#include "model/caller.h"
#include "model/matter.h"
#include "repo/matter_repo.h"
#include "repo/recycle_bin_repo.h"
#include "usecase/event_worker.h"
#include "usecase/storage.h"
#include "usecase/uploads.h"
#include "util/result.h"
#include "util/scheduler.h"

namespace moku::usecase {

// fmt pattern; the argument is why the owner has no quota ("record not found").
inline constexpr const char* kUserStorageFailed = "error getting user storage: {}";
inline constexpr const char* kInsufficientStorage = "insufficient storage space";
inline constexpr const char* kNoOwnership = "没有文件所有权限";
inline constexpr const char* kNegativeSize = "size cannot be negative";
inline constexpr const char* kTooManyPendingUploads =
    "too many uploads waiting for confirmation; finish or delete some first";
inline constexpr const char* kTargetFolderMissing = "target folder does not exist";
inline constexpr const char* kMoveIntoItself = "cannot move a folder into itself";
// The public flag is one signed byte wherever it is stored.
inline constexpr const char* kOpennessRange = "openness is out of range";

// Unconfirmed uploads one user may have at a time: each one is polled and
// asked of its bucket until it is confirmed or a day old.
inline constexpr std::int64_t kMaxPendingUploads = 1000;

// Openness value that toggles the public flag.
inline constexpr std::int64_t kToggleOpenness = 2;

// A fetched matter: both members may be set (the matter was found but its
// download address could not be made).
struct Fetched {
  std::optional<model::Matter> matter;
  std::optional<util::Error> error;
};

// Operations that name a matter by alias act on the caller's own matters
// only: each finds the matter ("record not found", kNotFound) and refuses
// another user's with kNoOwnership (kForbidden) before any effect.
class VirtualFs {
 public:
  virtual ~VirtualFs() = default;

  // Copies the matter into the existing folder `to`; the copy shares the
  // object key and is not charged.
  virtual util::Result<model::Matter> Copy(const model::Caller& caller, const std::string& alias,
                                           const std::string& to) const = 0;
  // Stores a folder, or a file with its object key and upload address (set
  // on `matter` even when the store fails).
  virtual util::Result<void> Create(model::Matter& matter) const = 0;
  // Trashes the matter (and a folder's subtree) and files its recycle-bin
  // item; the multipart uploads of the unfinished files trashed are dropped.
  virtual util::Result<void> Delete(const model::Caller& caller,
                                    const std::string& alias) const = 0;
  // A file counts a visit and gets its download address; a folder is as stored.
  virtual Fetched Get(const model::Caller& caller, const std::string& alias) const = 0;
  // Get for anyone of a public matter (is_public 1); any other is refused
  // with kNoOwnership and not counted.
  virtual Fetched GetPublic(const std::string& alias) const = 0;
  // Get of a matter already read and allowed (a share's).
  virtual Fetched Open(model::Matter matter) const = 0;
  virtual util::Result<db::Page<model::Matter>> List(
      const repo::MatterListOption& option) const = 0;
  // The same page written as JSON, as the API sends it.
  virtual util::Result<std::shared_ptr<const db::PageText>> ListText(
      const repo::MatterListOption& option) const = 0;
  // The part addresses of the caller's unfinished upload in parts, parts
  // `from` (at least 1) to `from + count - 1` (count 1 to 1000) clipped at
  // its last part (Uploader::PartURLs).
  virtual util::Result<PartsWindow> Parts(const model::Caller& caller, const std::string& alias,
                                          int from, int count) const = 0;
  // Moves the matter into the existing folder `to` (stored in its cleaned
  // form; "" is the top level), never into a folder's own subtree.
  virtual util::Result<void> Move(const model::Caller& caller, const std::string& alias,
                                  const std::string& to) const = 0;
  // For the owner or an administrator: kToggleOpenness toggles the public
  // flag, any other value within the flag's range is stored as given.
  virtual util::Result<void> Openness(const model::Caller& caller, const std::string& alias,
                                      std::int64_t openness) const = 0;
  // The new name is trimmed as a created matter's is (model::TrimName).
  virtual util::Result<void> Rename(const model::Caller& caller, const std::string& alias,
                                    const std::string& name) const = 0;
  // Confirms the upload of the caller's file, as read from the repository,
  // when its object is in the bucket (the bucket's not-found error
  // otherwise) or, for an upload in parts, once its parts are joined
  // (Uploader::UploadDone), charging the owner once whoever confirms it;
  // `matter` gets the stored upload time.
  virtual util::Result<void> UploadDone(const model::Caller& caller,
                                        model::Matter& matter) const = 0;
};

struct VfsOptions {
  // Runs the upload polls and the cleanup. Null: the Vfs runs a scheduler of
  // its own; one given here is started (or driven) by its owner.
  util::Scheduler* scheduler = nullptr;
  UploadTimings timings{};
  util::Clock clock = util::Time::Now;
  std::int64_t max_pending_uploads = kMaxPendingUploads;
};

class Vfs : public VirtualFs {
 public:
  // `uploader` must outlive the Vfs.
  Vfs(repo::MatterDBQuery matters, repo::RecycleBinDBQuery bins, const Uploader& uploader,
      VfsOptions options = {});
  // Stops the worker and ends the pending polls and the cleanup.
  ~Vfs() override;
  Vfs(const Vfs&) = delete;
  Vfs& operator=(const Vfs&) = delete;

  util::Result<model::Matter> Copy(const model::Caller& caller, const std::string& alias,
                                   const std::string& to) const override;
  util::Result<void> Create(model::Matter& matter) const override;
  util::Result<void> Delete(const model::Caller& caller, const std::string& alias) const override;
  Fetched Get(const model::Caller& caller, const std::string& alias) const override;
  Fetched GetPublic(const std::string& alias) const override;
  Fetched Open(model::Matter matter) const override;
  util::Result<db::Page<model::Matter>> List(const repo::MatterListOption& option) const override;
  util::Result<std::shared_ptr<const db::PageText>> ListText(
      const repo::MatterListOption& option) const override;
  util::Result<void> Move(const model::Caller& caller, const std::string& alias,
                          const std::string& to) const override;
  util::Result<PartsWindow> Parts(const model::Caller& caller, const std::string& alias, int from,
                                  int count) const override;
  util::Result<void> Openness(const model::Caller& caller, const std::string& alias,
                              std::int64_t openness) const override;
  util::Result<void> Rename(const model::Caller& caller, const std::string& alias,
                            const std::string& name) const override;
  util::Result<void> UploadDone(const model::Caller& caller, model::Matter& matter) const override;

  // Starts the polls of the unconfirmed live files, which a previous process
  // left behind (polls live in memory only); answers how many.
  util::Result<std::size_t> ResumePolls() const;
  // Upload polls not yet ended.
  std::size_t PendingPolls() const { return polls_->Pending(); }

 private:
  // The caller's own live matter named by the alias.
  util::Result<model::Matter> FindOwn(const model::Caller& caller, const std::string& alias) const;
  util::Result<void> CreateFile(model::Matter& matter) const;
  // Whether a file of `size` bytes fits: confirmed uploads are on the quota;
  // pending ones reserve their sizes until they are confirmed or removed.
  util::Result<void> CheckRoom(const repo::Room& room, std::int64_t size) const;
  // Refuses a target folder that does not exist for the matter's owner.
  util::Result<void> CheckTarget(const model::Matter& matter, const std::string& folder) const;
  // Stores the matter at `parent`/`name` unless that path is taken.
  util::Result<void> Place(model::Matter& matter, const std::string& parent,
                           const std::string& name) const;
  void SendEvent(const EventAction& action, const model::Matter& matter) const;
  // Drops the multipart uploads of the unfinished files trashed with the
  // matter, as it was before its deletion.
  void AbortTrashedUploads(const model::Matter& matter) const;

  repo::MatterDBQuery matters_;
  repo::RecycleBinDBQuery bins_;
  const Uploader& uploader_;
  std::unique_ptr<util::Scheduler> own_scheduler_;
  util::Scheduler& scheduler_;
  std::shared_ptr<UploadPoll> polls_;
  util::Scheduler::JobId cleanup_ = 0;
  std::int64_t max_pending_uploads_;
  mutable EventWorker worker_;
};

// The file system of the server, with its worker running and the cleanup
// scheduled.
std::unique_ptr<Vfs> NewVfs(repo::MatterDBQuery matters, repo::RecycleBinDBQuery bins,
                            const Uploader& uploader, VfsOptions options = {});

}  // namespace moku::usecase
