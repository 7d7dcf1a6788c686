#include "usecase/vfs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "usecase/fs_testing.h"

namespace moku::usecase {
namespace {

using model::Matter;
using repo::testing::At;
using testing::ErrorOf;
using namespace std::chrono_literals;

class VfsTest : public testing::FsTest {
 protected:
  Matter Stored(const Matter& m) {
    auto stored = matters_.FindWith({.id = m.id, .deleted = true});
    EXPECT_TRUE(stored) << ErrorOf(stored);
    return stored ? *stored : Matter{};
  }

  std::vector<std::string> Listed(const std::string& dir) {
    auto page = vfs_->List({.uid = kOwner, .dir = dir});
    EXPECT_TRUE(page) << ErrorOf(page);
    std::vector<std::string> names;
    if (page) {
      for (const Matter& m : page->rows) names.push_back(m.name);
    }
    return names;
  }
};

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST_P(VfsTest, CreateChecksTheQuotaOfFilesOnly) {
  SetQuota(kOwner, 100, 60);
  Matter too_big = File("", "big.txt", 40);  // would fill the quota exactly
  EXPECT_EQ(ErrorOf(vfs_->Create(too_big)), "insufficient storage space");
  Matter fits = File("", "fits.txt", 39);
  ASSERT_TRUE(vfs_->Create(fits));
  EXPECT_GT(fits.id, 0);
  EXPECT_TRUE(fits.object.starts_with(root_ + "/")) << fits.object;
  EXPECT_NE(fits.uploader["upURL"].get<std::string>().find("X-Amz-Signature="), std::string::npos);
  EXPECT_FALSE(Stored(fits).uploaded_at.has_value());
  EXPECT_EQ(Used(), 60u);  // charged once the upload is confirmed

  const std::int64_t stranger = 8;  // has no quota record
  Matter folder = model::NewMatter(stranger, store_.id, "docs");
  folder.dir_type = 2;
  ASSERT_TRUE(vfs_->Create(folder));
  EXPECT_TRUE(Stored(folder).uploaded_at.has_value());
  Matter file = File("", "a.txt", 1, stranger);
  EXPECT_EQ(ErrorOf(vfs_->Create(file)), "error getting user storage: record not found");

  Matter nowhere = File("", "nowhere.txt", 1);
  nowhere.sid = 424242;  // no such storage: no address, nothing stored
  EXPECT_EQ(ErrorOf(vfs_->Create(nowhere)), "record not found");
  auto drafts = matters_.FindAll({.draft = true});
  ASSERT_TRUE(drafts);
  ASSERT_EQ(drafts->rows.size(), 1u);
  EXPECT_EQ(drafts->rows[0].name, "fits.txt");
  ExpectPolls(1);  // folders and refused files start no poll
}

TEST_P(VfsTest, APollConfirmsTheUploadWhenTheBytesArriveAndChargesOnce) {
  SetQuota(kOwner, 100, 60);
  Matter file = File("", "late.txt", 5);
  ASSERT_TRUE(vfs_->Create(file));
  ExpectPolls(1);
  for (int run = 1; run <= 2; ++run) {
    EXPECT_EQ(Tick(10s), 1u) << run;
    EXPECT_FALSE(Stored(file).uploaded_at.has_value()) << run;
  }
  Upload(file, "hello");
  EXPECT_EQ(Tick(5s), 0u);  // runs every 10 seconds
  EXPECT_EQ(Tick(5s), 1u);
  EXPECT_EQ(Stored(file).uploaded_at, now_);
  EXPECT_EQ(Used(), 65u);
  EXPECT_EQ(vfs_->PendingPolls(), 0u);
  Tick(10s);
  EXPECT_EQ(Used(), 65u);
  EXPECT_EQ(scheduler_.Size(), 1u);  // only the cleanup is left
}

TEST_P(VfsTest, AnUploadConfirmedBeforeTheFirstRunIsStillChargedOnce) {
  SetQuota(kOwner, 100, 60);
  Matter file = File("", "quick.txt", 5);
  ASSERT_TRUE(vfs_->Create(file));
  Upload(file, "hello");
  ASSERT_TRUE(uploader_.UploadDone(file));
  ExpectPolls(1);
  Tick(10s);
  EXPECT_EQ(Used(), 65u);
  EXPECT_EQ(vfs_->PendingPolls(), 0u);
  Tick(10s);
  EXPECT_EQ(Used(), 65u);
}

TEST_P(VfsTest, ChangesMadeDuringTheUploadSurviveItsConfirmation) {
  SetQuota(kOwner, 100, 0);
  Matter file = File("", "draft.txt", 5);
  ASSERT_TRUE(vfs_->Create(file));
  ExpectPolls(1);
  ASSERT_TRUE(vfs_->Rename(file.alias, "final.txt"));
  ASSERT_TRUE(vfs_->Openness(file.alias, 1, kOwner, false));
  Upload(file, "hello");
  Tick(10s);
  Matter stored = Stored(file);
  EXPECT_EQ(stored.name, "final.txt");
  EXPECT_EQ(stored.is_public, 1);
  EXPECT_TRUE(stored.uploaded_at.has_value());
  EXPECT_EQ(Used(), 5u);
}

TEST_P(VfsTest, APollEndsWhenItsMatterIsGoneOrWouldBeCleanedUp) {
  SetQuota(kOwner, 100, 0);
  Matter deleted = File("", "deleted.txt", 5);
  ASSERT_TRUE(vfs_->Create(deleted));
  Matter unstored = File("no/such/", "folder.txt", 5);
  EXPECT_EQ(ErrorOf(vfs_->Create(unstored)), "base dir not exist");
  Matter abandoned = File("", "abandoned.txt", 5);
  ASSERT_TRUE(vfs_->Create(abandoned));
  ExpectPolls(3);  // the event follows the store whatever its outcome

  Upload(deleted, "hello");
  ASSERT_TRUE(vfs_->Delete(deleted.alias));
  Tick(10s);
  EXPECT_EQ(vfs_->PendingPolls(), 1u);
  EXPECT_FALSE(Stored(deleted).uploaded_at.has_value());
  Tick(24h);
  EXPECT_EQ(vfs_->PendingPolls(), 0u);
  EXPECT_EQ(Used(), 0u);
}

TEST_P(VfsTest, TheHourlyCleanupRemovesUploadsThatNeverCameAfterADay) {
  SetQuota(kOwner, 100, 0);
  Folder("", "old");
  Matter confirmed = Uploaded("", "confirmed.txt", "bytes");
  Matter first = File("", "first.txt", 5);
  ASSERT_TRUE(vfs_->Create(first));
  now_ = At("2024-03-15 01:31:05");
  Matter second = File("old/", "second.txt", 5);
  ASSERT_TRUE(vfs_->Create(second));
  ExpectPolls(3);

  ::testing::internal::CaptureStderr();
  now_ = At("2024-03-16 01:30:05");  // 24 h after the first, 23 h 59 min after the second
  scheduler_.RunDue();
  ASSERT_TRUE(scheduler_.WaitIdle(testing::kDeadline));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" deleted the file: first.txt\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("second.txt"), std::string::npos) << log;
  EXPECT_TRUE(Stored(first).deleted_at.has_value());
  EXPECT_FALSE(Stored(second).deleted_at.has_value());

  ::testing::internal::CaptureStderr();
  Tick(31min + 25s);  // the next hourly run, at minute 1 second 30
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" deleted the file: old/second.txt\n"), std::string::npos) << log;
  EXPECT_TRUE(Stored(second).deleted_at.has_value());
  EXPECT_TRUE(matters_.FindByAlias(confirmed.alias));  // folders and confirmed files stay
  EXPECT_EQ(Listed(""), (std::vector<std::string>{"old", "confirmed.txt"}));
  EXPECT_TRUE(Items().empty());  // the cleanup files no recycle-bin items
}

TEST_P(VfsTest, TheCleanupLogsAndStopsAtTheFirstFailure) {
  Matter x1 = File("", "x1.txt", 1), x2 = File("", "x2.txt", 1), x3 = File("", "x3.txt", 1);
  for (Matter* m : {&x1, &x2, &x3}) ASSERT_TRUE(matters_.Create(*m));
  // The database refuses any change of x2.
  const std::map<std::string, std::vector<std::string>> refuse{
      {"sqlite",
       {"CREATE TRIGGER refuse BEFORE UPDATE ON moku_matter WHEN OLD.name = 'x2.txt' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END"}},
      {"postgres",
       {"CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN IF OLD.name = 'x2.txt' THEN "
        "RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql",
        "CREATE TRIGGER refuse BEFORE UPDATE ON moku_matter FOR EACH ROW EXECUTE FUNCTION "
        "refuse()"}},
      {"mariadb",
       {"CREATE TRIGGER refuse BEFORE UPDATE ON moku_matter FOR EACH ROW BEGIN IF OLD.name = "
        "'x2.txt' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF; END"}},
  };
  Direct([&](db::Session& s) {
    for (const std::string& sql : refuse.at(GetParam().name)) {
      auto made = s.Exec(sql);
      ASSERT_TRUE(made) << ErrorOf(made);
    }
  });
  StaleUploadCleanup cleanup(matters_, 24h, [this] { return now_; });
  now_ = At("2024-03-16 01:30:05");

  ::testing::internal::CaptureStderr();
  cleanup.Run();  // newest first: x3, then x2 fails and x1 waits
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" deleted the file: x3.txt\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" error deleting the file x2.txt: "), std::string::npos) << log;
  EXPECT_NE(log.find("refused"), std::string::npos) << log;
  EXPECT_EQ(log.find("x1.txt"), std::string::npos) << log;
  EXPECT_TRUE(Stored(x3).deleted_at.has_value());
  EXPECT_FALSE(Stored(x2).deleted_at.has_value());
  EXPECT_FALSE(Stored(x1).deleted_at.has_value());

  db::InstallHandle(nullptr);
  ::testing::internal::CaptureStderr();
  cleanup.Run();
  log = ::testing::internal::GetCapturedStderr();
  db::InstallHandle(db_);
  EXPECT_NE(log.find(" error getting the files of not uploaded: database not initialized\n"),
            std::string::npos)
      << log;
}

TEST_P(VfsTest, RenameAndMoveRefuseATakenPath) {
  Folder("", "docs");
  Folder("", "other");
  Matter a = Uploaded("docs/", "a.txt", "a");
  Uploaded("docs/", "b.txt", "b");
  Uploaded("other/", "a.txt", "a");
  const std::string taken = "dir already has the same name file";
  EXPECT_EQ(ErrorOf(vfs_->Rename(a.alias, "a.txt")), taken);  // its own name
  EXPECT_EQ(ErrorOf(vfs_->Rename(a.alias, "b.txt")), taken);
  EXPECT_EQ(ErrorOf(vfs_->Rename(a.alias, "./b.txt")), taken);  // paths are cleaned
  EXPECT_EQ(ErrorOf(vfs_->Move(a.alias, "docs/")), taken);      // the folder it is in
  EXPECT_EQ(ErrorOf(vfs_->Move(a.alias, "other/")), taken);
  EXPECT_EQ(Stored(a).name, "a.txt");
  EXPECT_EQ(Stored(a).parent, "docs/");

  ASSERT_TRUE(vfs_->Rename(a.alias, " c.txt"));
  EXPECT_EQ(Stored(a).name, " c.txt");  // as given
  ASSERT_TRUE(vfs_->Move(a.alias, "other/"));
  EXPECT_EQ(Stored(a).parent, "other/");
  EXPECT_EQ(Stored(a).object, a.object);  // the bytes stay where they are
  EXPECT_EQ(ErrorOf(vfs_->Rename("nosuchalias", "x")), "record not found");
}

TEST_P(VfsTest, OpennessIsTheOwnersOrAnAdministratorsToChange) {
  Matter file = Uploaded("", "a.txt", "a");
  auto is_public = [&] { return Stored(file).is_public; };
  ASSERT_TRUE(vfs_->Openness(file.alias, 2, kOwner, false));
  EXPECT_EQ(is_public(), 1);
  ASSERT_TRUE(vfs_->Openness(file.alias, 2, kOwner, false));
  EXPECT_EQ(is_public(), 0);
  EXPECT_EQ(ErrorOf(vfs_->Openness(file.alias, 1, kOwner + 1, false)), "没有文件所有权限");
  EXPECT_EQ(is_public(), 0);
  ASSERT_TRUE(vfs_->Openness(file.alias, 5, kOwner + 1, true));
  EXPECT_EQ(is_public(), 5);
  ASSERT_TRUE(vfs_->Openness(file.alias, 2, kOwner, false));  // 5 is not public
  EXPECT_EQ(is_public(), 1);
}

TEST_P(VfsTest, GetCountsVisitsOfFilesAndAnswersTheirAddress) {
  Matter folder = Folder("", "docs");
  Matter file = Uploaded("docs/", "a.txt", "hello");
  for (int visit = 1; visit <= 2; ++visit) {
    Fetched got = vfs_->Get(file.alias);
    ASSERT_FALSE(got.error) << got.error->Message();
    ASSERT_TRUE(got.matter);
    EXPECT_EQ(got.matter->v_click, visit);
    EXPECT_EQ(Stored(file).v_click, visit);
    auto body = net::HttpClient().Send({"GET", got.matter->url, {}, {}});
    ASSERT_TRUE(body);
    EXPECT_EQ(body->body, "hello");
  }
  Fetched dir = vfs_->Get(folder.alias);
  ASSERT_TRUE(dir.matter);
  EXPECT_FALSE(dir.error);
  EXPECT_EQ(dir.matter->v_click, 0);
  EXPECT_EQ(dir.matter->url, "");

  Fetched missing = vfs_->Get("nosuchalias");
  EXPECT_FALSE(missing.matter);
  EXPECT_EQ(missing.error->Message(), "record not found");

  Direct([&](db::Session& s) { ASSERT_TRUE(s.Exec("DELETE FROM moku_storage")); });
  Fetched orphan = vfs_->Get(file.alias);  // no storage: no address, the matter all the same
  ASSERT_TRUE(orphan.matter);
  EXPECT_EQ(orphan.matter->url, "");
  EXPECT_EQ(orphan.error->Message(), "record not found");
  EXPECT_EQ(Stored(file).v_click, 3);
}

TEST_P(VfsTest, DeletingAFolderFilesOneItemAndHidesItsSubtree) {
  Folder("", "docs");
  Matter sub = Folder("docs/", "sub");
  Uploaded("docs/sub/", "a.txt", "a");
  Uploaded("docs/", "b.txt", "b");
  ASSERT_TRUE(vfs_->Delete(sub.alias));
  auto items = Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].mid, sub.id);
  EXPECT_EQ(items[0].name, "sub");
  EXPECT_EQ(Listed("docs/"), std::vector<std::string>{"b.txt"});
  EXPECT_TRUE(Listed("docs/sub/").empty());
  EXPECT_EQ(ErrorOf(vfs_->Delete(sub.alias)), "record not found");
}

TEST_P(VfsTest, CopySharesTheObjectAndRefusesATakenName) {
  Folder("", "backup");
  Matter file = Uploaded("", "a.txt", "a");
  auto copy = vfs_->Copy(file.alias, "backup/");
  ASSERT_TRUE(copy) << ErrorOf(copy);
  EXPECT_EQ(copy->object, file.object);
  EXPECT_NE(copy->alias, file.alias);
  EXPECT_EQ(ErrorOf(vfs_->Copy(file.alias, "backup/")), "dir already has the same name file");
}

TEST_P(VfsTest, ABurstOfCreationsLeavesNoThreadPerPoll) {
  if (!Sqlite()) GTEST_SKIP() << "one engine is enough";
  SetQuota(kOwner, 1 << 20, 0);
  const int before = ThreadCount();
  constexpr int kClients = 8, kEach = 25;
  std::atomic<int> created{0}, peak{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        Matter m = File("", "f" + std::to_string(c) + "-" + std::to_string(i) + ".txt", 1);
        if (vfs_->Create(m)) ++created;
        peak = std::max(peak.load(), ThreadCount());
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(created, kClients * kEach);
  ExpectPolls(kClients * kEach);
  EXPECT_EQ(scheduler_.Size(), static_cast<std::size_t>(kClients * kEach + 1));
  // The clients' own threads, and a little room for libraries' helpers.
  EXPECT_LE(peak, before + kClients + 4);
  EXPECT_LE(ThreadCount(), before + 4);
}

INSTANTIATE_TEST_SUITE_P(Engines, VfsTest, ::testing::ValuesIn(db::testing::Engines()),
                         db::testing::EngineName());

}  // namespace
}  // namespace moku::usecase
