#include "usecase/vfs.h"

#include <vector>

#include <fmt/format.h>

#include "util/path.h"

namespace moku::usecase {
namespace {

// Go's path.Join: parent and name as one slash-separated path, cleaned.
std::string JoinPath(const std::string& parent, const std::string& name) {
  std::vector<std::string> parts;
  util::AppendCleanElements(parent, "/", parts);
  util::AppendCleanElements(name, "/", parts);
  return util::JoinElements(parts);
}

std::unique_ptr<util::Scheduler> OwnScheduler(const VfsOptions& options) {
  if (options.scheduler != nullptr) return nullptr;
  return std::make_unique<util::Scheduler>(util::Scheduler::Options{.clock = options.clock});
}

}  // namespace

Vfs::Vfs(repo::MatterDBQuery matters, repo::RecycleBinDBQuery bins, repo::UserDBQuery users,
         const Uploader& uploader, const Storage& storage, VfsOptions options)
    : matters_(matters),
      bins_(bins),
      users_(users),
      uploader_(uploader),
      own_scheduler_(OwnScheduler(options)),
      scheduler_(own_scheduler_ ? *own_scheduler_ : *options.scheduler),
      polls_(
          UploadPoll::Make(matters, users, storage, scheduler_, options.timings, options.clock)) {
  worker_.Handle(kEventCreated, [polls = polls_](const model::Matter& matter) {
    polls->Start(matter.id);
    return util::Result<void>();
  });
  worker_.Handle(kEventDeleted, [](const model::Matter&) { return util::Result<void>(); });
  auto cleanup =
      std::make_shared<StaleUploadCleanup>(matters, options.timings.stale_age, options.clock);
  cleanup_ = scheduler_.Add(util::Schedule::Parse(kCleanupSchedule).value(),
                            [cleanup] { cleanup->Run(); });
  if (own_scheduler_) own_scheduler_->Start();
  worker_.Start();
}

Vfs::~Vfs() {
  // No "Created" handler may start a poll after the polls end.
  worker_.Stop();
  scheduler_.Remove(cleanup_);
  polls_->StopAll();
}

util::Result<model::Matter> Vfs::Copy(const std::string& alias, const std::string& to) const {
  auto matter = matters_.FindByAlias(alias);
  if (!matter) return std::unexpected(matter.error());
  return matters_.Copy(matter->id, to);
}

util::Result<void> Vfs::Create(model::Matter& matter) const {
  if (matter.IsDir()) return matters_.Create(matter);
  return CreateFile(matter);
}

// The quota is charged by the upload poll once the bytes are there, so the
// check sees confirmed uploads only.
util::Result<void> Vfs::CreateFile(model::Matter& matter) const {
  auto quota = users_.GetUserStorage(matter.uid);
  if (!quota) return util::Fail(fmt::format(kUserStorageFailed, quota.error().Message()));
  if (quota->Overflowed(static_cast<std::uint64_t>(matter.size))) {
    return util::Fail(kInsufficientStorage);
  }
  if (auto upload = uploader_.CreateUploadURL(matter); !upload) return upload;
  auto stored = matters_.Create(matter);
  SendEvent(kEventCreated, matter);
  return stored;
}

util::Result<void> Vfs::Delete(const std::string& alias) const {
  auto matter = matters_.FindByAlias(alias);
  if (!matter) return std::unexpected(matter.error());
  if (auto trashed = matters_.Delete(matter->id); !trashed) return trashed;
  model::RecycleBin item = matter->BuildRecycleBinItem();
  auto filed = bins_.Create(item);
  SendEvent(kEventDeleted, *matter);
  return filed;
}

Fetched Vfs::Get(const std::string& alias) const {
  auto matter = matters_.FindByAlias(alias);
  if (!matter) return {std::nullopt, matter.error()};
  if (matter->IsDir()) return {std::move(*matter), std::nullopt};
  matter->v_click += 1;
  (void)matters_.Update(matter->id, *matter);  // a lost visit count does not fail the fetch
  auto url = uploader_.CreateVisitURL(*matter);
  Fetched fetched{std::move(*matter), std::nullopt};
  if (!url) fetched.error = url.error();
  return fetched;
}

util::Result<db::Page<model::Matter>> Vfs::List(const repo::MatterListOption& option) const {
  return matters_.FindAll(option);
}

util::Result<void> Vfs::Move(const std::string& alias, const std::string& to) const {
  auto matter = matters_.FindByAlias(alias);
  if (!matter) return std::unexpected(matter.error());
  return Place(*matter, to, matter->name);
}

util::Result<void> Vfs::Openness(const std::string& alias, std::int64_t openness, std::int64_t uid,
                                 bool is_admin) const {
  auto matter = matters_.FindByAlias(alias);
  if (!matter) return std::unexpected(matter.error());
  if (!is_admin && uid != matter->uid) return util::Fail(kNoOwnership);
  if (openness == kToggleOpenness) {
    matter->is_public = matter->is_public == 1 ? 0 : 1;
  } else {
    matter->is_public = static_cast<std::int8_t>(openness);
  }
  return matters_.Update(matter->id, *matter);
}

util::Result<void> Vfs::Rename(const std::string& alias, const std::string& name) const {
  auto matter = matters_.FindByAlias(alias);
  if (!matter) return std::unexpected(matter.error());
  return Place(*matter, matter->parent, name);
}

util::Result<void> Vfs::Place(model::Matter& matter, const std::string& parent,
                              const std::string& name) const {
  auto taken = matters_.PathExist(matter.uid, matter.sid, JoinPath(parent, name));
  if (!taken) return std::unexpected(taken.error());
  if (*taken) return util::Fail(repo::kSameNameExists);
  matter.parent = parent;
  matter.name = name;
  return matters_.Update(matter.id, matter);
}

// Waits until the worker has taken the event.
void Vfs::SendEvent(const EventAction& action, const model::Matter& matter) const {
  (void)worker_.Send({action, matter});
}

std::unique_ptr<Vfs> NewVfs(repo::MatterDBQuery matters, repo::RecycleBinDBQuery bins,
                            repo::UserDBQuery users, const Uploader& uploader,
                            const Storage& storage, VfsOptions options) {
  return std::make_unique<Vfs>(matters, bins, users, uploader, storage, std::move(options));
}

}  // namespace moku::usecase
