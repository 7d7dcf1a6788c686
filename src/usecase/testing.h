// Test support for the file-system use cases: a scratch database on each
// engine (repo::testing::RepoTest), a private storage on the s3rver peer with
// a root path of its own, quota records, uploads sent as a browser sends
// them, and a Vfs driven by a scheduler that follows the test's pinned
// clock. Tests only; the clock moves only while no background work runs.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/table.h"
#include "db/testing.h"
#include "model/caller.h"
#include "net/http_client.h"
#include "repo/testing.h"
#include "repo/user_repo.h"
#include "usecase/recycle_bin.h"
#include "usecase/storage.h"
#include "usecase/vfs.h"
#include "util/scheduler.h"

namespace moku::usecase::testing {

using namespace std::chrono_literals;
using repo::testing::ErrorOf;

inline constexpr std::chrono::milliseconds kDeadline{20000};

// Polls `done` until it holds or the deadline passes.
template <class Condition>
bool WaitFor(Condition done, std::chrono::milliseconds deadline = kDeadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class FsTest : public repo::testing::RepoTest {
 protected:
  static constexpr std::int64_t kOwner = 7;

  void SetUp() override {
    env_ = db::testing::ServiceEnv("s3");
    if (env_.empty()) GTEST_SKIP() << "no S3 peer: run scripts/services start";
    RepoTest::SetUp();
    if (HasFatalFailure()) return;
    static std::atomic<int> counter{0};
    root_ = "fs-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    store_ = S3Storage("files");
    auto created = storage_.Create(store_);
    ASSERT_TRUE(created) << ErrorOf(created);
    SetQuota(kOwner, 1 << 20, 0);
    vfs_ = MakeVfs();
  }

  // A file system on the test's scheduler and clock, as a server process
  // makes it.
  std::unique_ptr<Vfs> MakeVfs(std::int64_t max_pending_uploads = kMaxPendingUploads) {
    return NewVfs(matters_, bins_, uploader_,
                  {.scheduler = &scheduler_,
                   .timings = {},
                   .clock = [this] { return now_; },
                   .max_pending_uploads = max_pending_uploads});
  }

  void TearDown() override {
    vfs_.reset();
    scheduler_.Stop();
    RepoTest::TearDown();
  }

  model::Storage S3Storage(const std::string& name) {
    model::Storage s;
    s.name = name;
    s.mode = 1;
    s.is_signed = 1;
    s.provider = "minio";  // leaves the shared bucket's CORS alone
    s.bucket = env_["S3_BUCKET"];
    s.endpoint = env_["S3_ENDPOINT"];
    s.region = env_["S3_REGION"];
    s.access_key = env_["S3_ACCESS_KEY"];
    s.secret_key = env_["S3_SECRET_KEY"];
    s.path_style = 1;
    s.root_path = root_;
    return s;
  }

  void SetQuota(std::int64_t uid, std::uint64_t max, std::uint64_t used) {
    Direct([&](db::Session& s) {
      db::Table<model::UserStorage> quotas(model::UserStorage::Describe());
      ASSERT_TRUE(quotas.Delete(s, {"uid = ?", {uid}}));
      model::UserStorage quota{.uid = uid, .max = max, .used = used};
      ASSERT_TRUE(quotas.Insert(s, quota));
    });
  }

  std::uint64_t Used(std::int64_t uid = kOwner) {
    auto quota = users_.GetUserStorage(uid);
    EXPECT_TRUE(quota) << ErrorOf(quota);
    return quota ? quota->used : 0;
  }

  model::Matter File(const std::string& parent, const std::string& name, std::int64_t size,
                     std::int64_t uid = kOwner) {
    model::Matter m = model::NewMatter(uid, store_.id, name);
    m.parent = parent;
    m.type = "text/plain";
    m.size = size;
    return m;
  }

  model::Matter Folder(const std::string& parent, const std::string& name,
                       std::int64_t uid = kOwner) {
    model::Matter m = model::NewMatter(uid, store_.id, name);
    m.parent = parent;
    m.dir_type = 2;
    auto created = vfs_->Create(m);
    EXPECT_TRUE(created) << ErrorOf(created);
    return m;
  }

  // Sends the bytes to the matter's upload address with its headers.
  void Upload(const model::Matter& m, const std::string& body) {
    net::Request put{"PUT", m.uploader["upURL"].get<std::string>(), {}, body};
    for (const auto& [name, values] : m.uploader["upHeaders"].items()) {
      for (const auto& value : values) put.headers.Add(name, value.get<std::string>());
    }
    auto sent = net::HttpClient().Send(put);
    ASSERT_TRUE(sent) << ErrorOf(sent);
    ASSERT_EQ(sent->status, 200) << sent->body;
  }

  // A file created, uploaded and confirmed through the completion call.
  model::Matter Uploaded(const std::string& parent, const std::string& name,
                         const std::string& body) {
    model::Matter m = File(parent, name, static_cast<std::int64_t>(body.size()));
    auto created = vfs_->Create(m);
    EXPECT_TRUE(created) << ErrorOf(created);
    if (!created) return m;
    Upload(m, body);
    auto done = vfs_->UploadDone(owner_, m);
    EXPECT_TRUE(done) << ErrorOf(done);
    return m;
  }

  bool ObjectExists(const std::string& key) {
    auto provider = storage_.GetProvider(store_.id);
    EXPECT_TRUE(provider) << ErrorOf(provider);
    auto head = (*provider)->Head(key);
    EXPECT_TRUE(head || head.error().Kind() == util::ErrorKind::kNotFound)
        << head.error().Message();
    return head.has_value();
  }

  std::vector<model::RecycleBin> Items(std::int64_t uid = kOwner) {
    auto items = bins_.FindAll({.sid = store_.id, .uid = uid});
    EXPECT_TRUE(items) << ErrorOf(items);
    return items ? items->rows : std::vector<model::RecycleBin>{};
  }

  // Moves the clock, hands over the runs then due and waits for them.
  std::size_t Tick(std::chrono::microseconds by) {
    now_ = util::Time(now_.point() + by);
    std::size_t handed = scheduler_.RunDue();
    EXPECT_TRUE(scheduler_.WaitIdle(kDeadline));
    return handed;
  }

  // The polls are started by the worker's tasks; the clock may move only
  // once they are in place.
  void ExpectPolls(std::size_t pending) {
    EXPECT_TRUE(WaitFor([&] { return vfs_->PendingPolls() == pending; }))
        << vfs_->PendingPolls() << " polls pending, not " << pending;
  }

  const model::Caller owner_{kOwner, {model::kRoleMember}};
  // Callers who own nothing of kOwner's, the administrator included.
  const std::vector<model::Caller> others_{{kOwner + 1, {model::kRoleMember}},
                                           {kOwner + 2, {model::kRoleAdmin}},
                                           {0, {model::kRoleGuest}}};
  repo::testing::ZoneGuard zone_{"UTC"};
  std::map<std::string, std::string> env_;
  std::string root_;
  model::Storage store_;
  db::QueryFactory factory_;
  repo::MatterDBQuery matters_{factory_, [this] { return now_; }};
  repo::RecycleBinDBQuery bins_{factory_};
  repo::UserDBQuery users_{factory_};
  CloudStorage storage_{repo::StorageDBQuery(factory_)};
  CloudUploader uploader_{storage_, matters_, [this] { return now_; }};
  util::Scheduler scheduler_{{.clock = [this] { return now_; }, .workers = 4}};
  std::unique_ptr<Vfs> vfs_;
};

}  // namespace moku::usecase::testing
