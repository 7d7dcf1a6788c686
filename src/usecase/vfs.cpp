#include "usecase/vfs.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/log.h"
#include "util/path.h"

namespace moku::usecase {
namespace {

constexpr const char* kTrashedUploadsFailed =
    "error finding the unfinished uploads of the deleted folder {}: {}";

// Parent and name as one path: elements joined by "/" with no leading or
// trailing slash, empty and "." elements dropped, ".." removing the element
// before it.
std::string JoinPath(const std::string& parent, const std::string& name) {
  // Both calls append to one list, so ".." in the name can remove the parent's last element:
  // "docs/old/" with "../a.txt" gives "docs/a.txt".
  std::vector<std::string> parts;
  util::AppendCleanElements(parent, "/", parts);
  util::AppendCleanElements(name, "/", parts);
  return util::JoinElements(parts);
}

// Null means that the caller supplied a scheduler; the constructor reads this result both to bind
// scheduler_ and to decide whether to start one.
std::unique_ptr<util::Scheduler> OwnScheduler(const VfsOptions& options) {
  if (options.scheduler != nullptr) return nullptr;
  return std::make_unique<util::Scheduler>(util::Scheduler::Options{.clock = options.clock});
}

}  // namespace

Vfs::Vfs(repo::MatterDBQuery matters, repo::RecycleBinDBQuery bins, const Uploader& uploader,
         VfsOptions options)
    : matters_(matters),
      bins_(bins),
      uploader_(uploader),
      own_scheduler_(OwnScheduler(options)),
      scheduler_(own_scheduler_ ? *own_scheduler_ : *options.scheduler),
      polls_(UploadPoll::Make(matters, uploader, scheduler_, options.timings, options.clock)),
      max_pending_uploads_(options.max_pending_uploads) {
  worker_.Handle(kEventCreated, [polls = polls_](const model::Matter& matter) {
    polls->Start(matter.id);
    return util::Result<void>();
  });
  worker_.Handle(kEventDeleted, [](const model::Matter&) { return util::Result<void>(); });
  auto cleanup = std::make_shared<StaleUploadCleanup>(matters, uploader, options.timings.stale_age,
                                                      options.clock);
  cleanup_ = scheduler_.Add(util::Schedule::Parse(kCleanupSchedule).value(),
                            [cleanup] { cleanup->Run(); });
  if (own_scheduler_) own_scheduler_->Start();
  worker_.Start();
}

Vfs::~Vfs() {
  // No "Created" handler may start a poll after the polls end.
  worker_.Stop();
  // A supplied scheduler lives on after this Vfs, so its jobs must be removed by id; destroying
  // the members would not remove them.
  scheduler_.Remove(cleanup_);
  polls_->StopAll();
}

util::Result<model::Matter> Vfs::FindOwn(const model::Caller& caller,
                                         const std::string& alias) const {
  auto matter = matters_.FindByAlias(alias);
  if (!matter) return std::unexpected(matter.error());
  // Administrators get no separate exemption here, unlike in Openness.
  if (!caller.Owns(matter->uid)) return util::Fail(kNoOwnership, util::ErrorKind::kForbidden);
  return matter;
}

util::Result<model::Matter> Vfs::Copy(const model::Caller& caller, const std::string& alias,
                                      const std::string& to) const {
  auto matter = FindOwn(caller, alias);
  if (!matter) return std::unexpected(matter.error());
  // Cleaned once, so the folder that is checked and the one that is stored are the same string.
  const std::string target = model::FolderPath(to);
  if (auto checked = CheckTarget(*matter, target); !checked) {
    return std::unexpected(checked.error());
  }
  return matters_.Copy(matter->id, target);
}

// A parent path in any other form than the stored one would hide the
// matter from every listing.
util::Result<void> Vfs::Create(model::Matter& matter) const {
  if (auto valid = model::ValidateName(matter.name); !valid) return valid;
  // CheckRoom relies on this: cast to unsigned, a size of -1 would become 18446744073709551615.
  if (matter.size < 0) return util::Fail(kNegativeSize, util::ErrorKind::kInvalid);
  matter.parent = model::FolderPath(matter.parent);
  // A folder is only a record, so it skips the address, the room check and the event.
  if (matter.IsDir()) return matters_.Create(matter);
  return CreateFile(matter);
}

// The quota is charged when the upload is confirmed. The room is checked in
// the transaction of the insert, under the owner's quota row, so that two
// uploads cannot both take the last room, whichever processes make them;
// signing the address, or starting the upload in parts, needs no room and
// stays outside it. Once the room is granted, the event follows the store
// whatever its outcome; a file not stored leaves no upload in its bucket.
util::Result<void> Vfs::CreateFile(model::Matter& matter) const {
  if (auto upload = uploader_.CreateUploadURL(matter); !upload) return upload;
  bool granted = false;
  auto stored = matters_.CreateFile(matter, [&](const repo::Room& room) {
    auto fits = CheckRoom(room, matter.size);
    granted = fits.has_value();
    return fits;
  });
  if (granted) SendEvent(kEventCreated, matter);
  if (!stored) uploader_.AbortUploads({matter});
  return stored;
}

util::Result<void> Vfs::CheckRoom(const repo::Room& room, std::int64_t size) const {
  if (!room.quota) {
    return util::Fail(fmt::format(kUserStorageFailed, db::kRecordNotFound),
                      util::ErrorKind::kNotFound);
  }
  if (room.pending.count >= max_pending_uploads_) {
    return util::Fail(kTooManyPendingUploads, util::ErrorKind::kUnavailable);
  }
  // Both are at most the largest int64, so their sum fits.
  auto reserved = static_cast<std::uint64_t>(std::max<std::int64_t>(room.pending.bytes, 0));
  if (room.quota->Overflowed(reserved + static_cast<std::uint64_t>(size))) {
    return util::Fail(kInsufficientStorage, util::ErrorKind::kConflict);
  }
  return {};
}

util::Result<void> Vfs::CheckTarget(const model::Matter& matter, const std::string& folder) const {
  // Looked up under the matter's own uid and sid. A failed lookup and a missing folder are
  // separate outcomes with separate errors.
  auto exists = matters_.FolderExist(matter.uid, matter.sid, folder);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return util::Fail(kTargetFolderMissing, util::ErrorKind::kNotFound);
  return {};
}

util::Result<void> Vfs::Delete(const model::Caller& caller, const std::string& alias) const {
  auto matter = FindOwn(caller, alias);
  if (!matter) return std::unexpected(matter.error());
  if (auto trashed = matters_.Delete(matter->id); !trashed) return trashed;
  model::RecycleBin item = matter->BuildRecycleBinItem();
  auto filed = bins_.Create(item);
  SendEvent(kEventDeleted, *matter);
  AbortTrashedUploads(*matter);
  return filed;
}

// A file's deletion trashes that file alone; the files a folder's deletion
// trashed are found in one query.
void Vfs::AbortTrashedUploads(const model::Matter& matter) const {
  if (!matter.IsDir()) {
    uploader_.AbortUploads({matter});
    return;
  }
  auto trashed = matters_.TrashedUnfinishedUploads(matter.id);
  if (!trashed) {
    util::Log(kTrashedUploadsFailed, matter.FullPath(), trashed.error().Message());
    return;
  }
  uploader_.AbortUploads(*trashed);
}

Fetched Vfs::Get(const model::Caller& caller, const std::string& alias) const {
  auto matter = FindOwn(caller, alias);
  if (!matter) return {std::nullopt, matter.error()};
  return Open(std::move(*matter));
}

Fetched Vfs::GetPublic(const std::string& alias) const {
  auto matter = matters_.FindByAlias(alias);
  if (!matter) return {std::nullopt, matter.error()};
  // Openness can store other values, such as 5, and those stay closed to the public.
  if (matter->is_public != 1) {
    return {std::nullopt, util::Error(kNoOwnership, util::ErrorKind::kForbidden)};
  }
  return Open(std::move(*matter));
}

Fetched Vfs::Open(model::Matter matter) const {
  if (matter.IsDir()) return {std::move(matter), std::nullopt};
  // A visit that could not be counted does not fail the fetch.
  if (auto visits = matters_.CountVisit(matter.id)) matter.v_click = *visits;
  // Must come before the move into `fetched`, which leaves `matter` unusable. On failure the
  // record is still returned, with the error beside it.
  auto url = uploader_.CreateVisitURL(matter);
  Fetched fetched{std::move(matter), std::nullopt};
  if (!url) fetched.error = url.error();
  return fetched;
}

util::Result<db::Page<model::Matter>> Vfs::List(const repo::MatterListOption& option) const {
  return matters_.FindAll(option);
}

util::Result<std::shared_ptr<const db::PageText>> Vfs::ListText(
    const repo::MatterListOption& option) const {
  return matters_.ListText(option);
}

// A folder under itself, or under no folder, would be listed nowhere while
// its files still count.
util::Result<void> Vfs::Move(const model::Caller& caller, const std::string& alias,
                             const std::string& to) const {
  auto matter = FindOwn(caller, alias);
  if (!matter) return std::unexpected(matter.error());
  const std::string target = model::FolderPath(to);
  // A prefix match also covers equality, so moving the folder docs into docs/old or into docs
  // itself is refused.
  if (matter->IsDir() && target.starts_with(matter->FullPath())) {
    return util::Fail(kMoveIntoItself, util::ErrorKind::kInvalid);
  }
  if (auto checked = CheckTarget(*matter, target); !checked) return checked;
  return Place(*matter, target, matter->name);
}

util::Result<PartsWindow> Vfs::Parts(const model::Caller& caller, const std::string& alias,
                                     int from, int count) const {
  auto matter = FindOwn(caller, alias);
  if (!matter) return std::unexpected(matter.error());
  return uploader_.PartURLs(*matter, from, count);
}

// Only the flag is written: a rename or move stored since the lookup stays.
util::Result<void> Vfs::Openness(const model::Caller& caller, const std::string& alias,
                                 std::int64_t openness) const {
  // Does not use FindOwn, because administrators may also change the flag.
  auto matter = matters_.FindByAlias(alias);
  if (!matter) return std::unexpected(matter.error());
  if (!caller.IsAdmin() && !caller.Owns(matter->uid)) {
    return util::Fail(kNoOwnership, util::ErrorKind::kForbidden);
  }
  // Must precede the range check: 2 fits in a signed byte and would otherwise be stored as a plain
  // value.
  if (openness == kToggleOpenness) return matters_.ToggleOpenness(matter->id);
  // Without this the cast would wrap, and 257 would be stored as 1, making the matter public.
  if (!std::in_range<std::int8_t>(openness)) {
    return util::Fail(kOpennessRange, util::ErrorKind::kInvalid);
  }
  return matters_.SetOpenness(matter->id, static_cast<std::int8_t>(openness));
}

util::Result<void> Vfs::Rename(const model::Caller& caller, const std::string& alias,
                               const std::string& name) const {
  const std::string trimmed = model::TrimName(name);  // as NewMatter stores a name
  // Checked after trimming and before the lookup, so a bad name is reported even when the alias
  // does not exist.
  if (auto valid = model::ValidateName(trimmed); !valid) return valid;
  auto matter = FindOwn(caller, alias);
  if (!matter) return std::unexpected(matter.error());
  return Place(*matter, matter->parent, trimmed);
}

util::Result<void> Vfs::UploadDone(const model::Caller& caller, model::Matter& matter) const {
  // The matter has already been read, so ownership is checked on it directly, with no lookup by
  // alias.
  if (!caller.Owns(matter.uid)) return util::Fail(kNoOwnership, util::ErrorKind::kForbidden);
  if (auto done = uploader_.UploadDone(matter); !done) return done;
  if (matter.uploaded_at) return {};
  // Someone else confirmed it first: answer the time they stored.
  auto stored = matters_.Find(matter.id);
  if (!stored) return std::unexpected(stored.error());
  matter.uploaded_at = stored->uploaded_at;
  return {};
}

util::Result<std::size_t> Vfs::ResumePolls() const {
  auto drafts = matters_.FindAll({.draft = true});
  if (!drafts) return std::unexpected(drafts.error());
  // Start adds a new job on each call without looking for an existing one, so a second resume
  // would poll the same drafts twice. A draft already past the stale age ends its poll on the
  // first run.
  for (const model::Matter& draft : drafts->rows) polls_->Start(draft.id);
  return drafts->rows.size();
}

util::Result<void> Vfs::Place(model::Matter& matter, const std::string& parent,
                              const std::string& name) const {
  // Checks the full destination path: renaming docs/a.txt to b.txt asks for docs/b.txt.
  auto taken = matters_.PathExist(matter.uid, matter.sid, JoinPath(parent, name));
  if (!taken) return std::unexpected(taken.error());
  if (*taken) return util::Fail(repo::kSameNameExists, util::ErrorKind::kConflict);
  // Changed only once the path is known to be free, so a refusal leaves the caller's matter as it
  // was.
  matter.parent = parent;
  matter.name = name;
  return matters_.Relocate(matter.id, matter);
}

// Waits until the worker has taken the event.
void Vfs::SendEvent(const EventAction& action, const model::Matter& matter) const {
  (void)worker_.Send({action, matter});
}

std::unique_ptr<Vfs> NewVfs(repo::MatterDBQuery matters, repo::RecycleBinDBQuery bins,
                            const Uploader& uploader, VfsOptions options) {
  return std::make_unique<Vfs>(matters, bins, uploader, std::move(options));
}

}  // namespace moku::usecase
