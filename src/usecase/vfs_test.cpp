/*
 * Drives the file system through creation, upload, confirmation, listing and deletion, against
 * real database engines and a bucket reached over HTTP. Time is the value now_: moving it makes
 * the scheduler run the upload polls and the cleanup that have come due, so a day passes at once.
 * A test usually creates a file, waits for its poll to be scheduled, puts the bytes in the bucket,
 * advances the clock, then reads the row and the owner's used bytes back. Most checks therefore
 * look at the stored state and not just at the answer of the call.
 */
#include "usecase/vfs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "usecase/testing.h"

namespace moku::usecase {
namespace {

using model::Matter;
using repo::testing::At;
using testing::ErrorOf;
using namespace std::chrono_literals;

// Adds two readers to the shared fixture: one reads a row past the file system, the other lists a
// folder through it.
class VfsTest : public testing::FsTest {
 protected:
  // Reads the row by id, trashed ones included, so a test can see deleted_at on a matter that
  // lookups by alias no longer find.
  Matter Stored(const Matter& m) {
    auto stored = matters_.FindWith({.id = m.id, .deleted = true});
    EXPECT_TRUE(stored) << ErrorOf(stored);
    // A failed read is already recorded by the expectation above; the empty matter lets the test
    // go on without dereferencing an error.
    return stored ? *stored : Matter{};
  }

  // Names keep the order of the page, so callers compare order as well as content. A failed
  // listing also gives an empty vector, but fails the test first.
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

// Counts the threads of this process from the kernel's status text, which exists on Linux; -1
// means the line was not found.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The label is 8 characters long and stoi skips the tab after it: "Threads:\t12" leaves
    // "\t12", which reads as 12.
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST_P(VfsTest, CreateChecksTheQuotaOfFilesOnly) {
  SetQuota(kOwner, 100, 60);
  Matter too_big = File("", "big.txt", 40);  // would fill the quota exactly
  // 60 used + 40 asked = 100, and reaching the limit counts as overflowing it. The next file makes
  // 99 and is accepted.
  EXPECT_EQ(ErrorOf(vfs_->Create(too_big)), "insufficient storage space");
  Matter fits = File("", "fits.txt", 39);
  ASSERT_TRUE(vfs_->Create(fits));
  EXPECT_GT(fits.id, 0);
  EXPECT_TRUE(fits.object.starts_with(root_ + "/")) << fits.object;
  EXPECT_NE(fits.uploader["upURL"].get<std::string>().find("X-Amz-Signature="), std::string::npos);
  EXPECT_FALSE(Stored(fits).uploaded_at.has_value());
  // Read right after a successful creation: the 39 bytes are held as a pending reservation, not as
  // used bytes.
  EXPECT_EQ(Used(), 60u);  // charged once the upload is confirmed

  const std::int64_t stranger = 8;  // has no quota record
  // Create stores a folder before it gets to the room check, so an owner without a quota can make
  // folders; the first file fails on the absent quota.
  Matter folder = model::NewMatter(stranger, store_.id, "docs");
  folder.dir_type = 2;
  ASSERT_TRUE(vfs_->Create(folder));
  // A folder has no bytes to wait for and counts as uploaded from the start, which keeps it out of
  // the drafts listed below.
  EXPECT_TRUE(Stored(folder).uploaded_at.has_value());
  Matter file = File("", "a.txt", 1, stranger);
  EXPECT_EQ(ErrorOf(vfs_->Create(file)), "error getting user storage: record not found");

  Matter nowhere = File("", "nowhere.txt", 0);  // fits beside the 39 bytes pending
  nowhere.sid = 424242;                         // no such storage: no address, nothing stored
  // The upload address is made before the storing transaction opens, so this failure comes before
  // the room check and sends no event.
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
  // Create returns once the worker has taken the event, and the handler may start the poll a
  // moment later. The poll has to be scheduled before the clock moves, or its first run would be
  // counted from the wrong time.
  ExpectPolls(1);
  // Two runs against an empty bucket: a missing object keeps the poll alive and changes nothing in
  // the row.
  for (int run = 1; run <= 2; ++run) {
    EXPECT_EQ(Tick(10s), 1u) << run;
    EXPECT_FALSE(Stored(file).uploaded_at.has_value()) << run;
  }
  Upload(file, "hello");
  EXPECT_EQ(Tick(5s), 0u);  // runs every 10 seconds
  // The second half of the interval brings the run due, and that run finds the object.
  EXPECT_EQ(Tick(5s), 1u);
  EXPECT_EQ(Stored(file).uploaded_at, now_);
  // 60 + 5 bytes. The tick that follows would show a second charge if the poll had stayed
  // scheduled.
  EXPECT_EQ(Used(), 65u);
  EXPECT_EQ(vfs_->PendingPolls(), 0u);
  Tick(10s);
  EXPECT_EQ(Used(), 65u);
  EXPECT_EQ(scheduler_.Size(), 1u);  // only the cleanup is left
}

// The completion call, the poll and another server process on the same
// database all confirm; the first one charges.
TEST_P(VfsTest, AnUploadIsChargedOnceWhoeverConfirmsIt) {
  SetQuota(kOwner, 100, 60);
  Matter file = File("", "quick.txt", 5);
  ASSERT_TRUE(vfs_->Create(file));
  ExpectPolls(1);
  // UploadDone writes the upload time into the matter it is given, so the early attempt works on a
  // copy and leaves the original untouched for the threads.
  Matter early = file;
  auto too_early = vfs_->UploadDone(owner_, early);
  ASSERT_FALSE(too_early);
  EXPECT_EQ(too_early.error().Kind(), util::ErrorKind::kNotFound) << ErrorOf(too_early);
  EXPECT_FALSE(early.uploaded_at.has_value());
  Upload(file, "hello");

  // A second file system with its own worker, on the same database, stands for the other server
  // process.
  auto other = MakeVfs();
  constexpr int kConfirmers = 6;
  std::vector<std::thread> confirmers;
  std::atomic<int> done{0};
  for (int i = 0; i < kConfirmers; ++i) {
    confirmers.emplace_back([&, i] {
      // Each thread confirms its own copy because the call writes to it; sharing one would be a
      // data race.
      Matter mine = file;
      // Odd threads use the second file system. A confirmer that comes late gets no time from the
      // uploader and reads the stored one, so all six must answer the same time.
      if ((i % 2 ? other : vfs_)->UploadDone(owner_, mine) && mine.uploaded_at == now_) ++done;
    });
  }
  for (auto& confirmer : confirmers) confirmer.join();
  EXPECT_EQ(done, kConfirmers);
  EXPECT_EQ(Used(), 65u);
  // The row itself records the 5 bytes charged for it, beside the owner's total of 60 + 5.
  EXPECT_EQ(Stored(file).charged, 5);
  Tick(10s);  // the poll finds it confirmed
  EXPECT_EQ(vfs_->PendingPolls(), 0u);
  EXPECT_EQ(Used(), 65u);
}

// Polls live in memory; a new process picks up the uploads left pending.
TEST_P(VfsTest, ARestartResumesThePollsOfUnconfirmedUploads) {
  SetQuota(kOwner, 100, 0);
  Matter pending = File("", "pending.txt", 5);
  ASSERT_TRUE(vfs_->Create(pending));
  Uploaded("", "confirmed.txt", "abc");
  Folder("", "docs");
  Matter trashed = File("", "trashed.txt", 7);
  ASSERT_TRUE(vfs_->Create(trashed));
  ASSERT_TRUE(vfs_->Delete(owner_, trashed.alias));
  // The three are pending.txt, confirmed.txt and trashed.txt. Confirming or deleting a file does
  // not cancel its poll; the poll notices at its next run.
  ExpectPolls(3);  // none has run yet
  // Destroying the file system ends its polls and removes its cleanup, so a scheduler that
  // outlives it holds none of its jobs: 3 polls and 1 cleanup become 0.
  vfs_.reset();
  EXPECT_EQ(scheduler_.Size(), 0u);

  vfs_ = MakeVfs();
  auto resumed = vfs_->ResumePolls();
  ASSERT_TRUE(resumed) << ErrorOf(resumed);
  EXPECT_EQ(*resumed, 1u);  // the live unconfirmed file only
  EXPECT_EQ(vfs_->PendingPolls(), 1u);
  Tick(10s);
  EXPECT_FALSE(Stored(pending).uploaded_at.has_value());
  Upload(pending, "hello");
  Tick(10s);
  EXPECT_EQ(Stored(pending).uploaded_at, now_);
  // 3 bytes of confirmed.txt + 5 of pending.txt; the 7 of the trashed file are not charged.
  EXPECT_EQ(Used(), 8u);
  EXPECT_EQ(vfs_->PendingPolls(), 0u);
  Tick(10s);
  EXPECT_EQ(Used(), 8u);
}

// The poll knows just the matter's id. If confirming wrote back the whole matter as it was at
// creation, the old name and the closed flag would return.
TEST_P(VfsTest, ChangesMadeDuringTheUploadSurviveItsConfirmation) {
  SetQuota(kOwner, 100, 0);
  Matter file = File("", "draft.txt", 5);
  ASSERT_TRUE(vfs_->Create(file));
  ExpectPolls(1);
  ASSERT_TRUE(vfs_->Rename(owner_, file.alias, "final.txt"));
  ASSERT_TRUE(vfs_->Openness(owner_, file.alias, 1));
  // The local matter still has the old name, but the upload goes to its object key, which a rename
  // leaves alone.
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
  // The missing folder is noticed after the room was granted, so the event is sent although no row
  // exists; the poll of this file finds no matter and ends.
  EXPECT_EQ(ErrorOf(vfs_->Create(unstored)), "base dir not exist");
  Matter abandoned = File("", "abandoned.txt", 5);
  ASSERT_TRUE(vfs_->Create(abandoned));
  ExpectPolls(3);  // the event follows the store whatever its outcome

  // The bytes do arrive, so the poll could confirm them; the deletion has to win over the arrived
  // object.
  Upload(deleted, "hello");
  ASSERT_TRUE(vfs_->Delete(owner_, deleted.alias));
  Tick(10s);
  // One run ends the polls of the trashed and the never stored file; the abandoned one is live and
  // still waits.
  EXPECT_EQ(vfs_->PendingPolls(), 1u);
  EXPECT_FALSE(Stored(deleted).uploaded_at.has_value());
  Tick(24h);
  // The last file is now 24 h and 10 s old, beyond the stale age, so its poll gives way to the
  // cleanup.
  EXPECT_EQ(vfs_->PendingPolls(), 0u);
  EXPECT_EQ(Used(), 0u);
}

TEST_P(VfsTest, TheHourlyCleanupRemovesUploadsThatNeverCameAfterADay) {
  SetQuota(kOwner, 100, 0);
  Folder("", "old");
  Matter confirmed = Uploaded("", "confirmed.txt", "bytes");
  Matter first = File("", "first.txt", 5);
  ASSERT_TRUE(vfs_->Create(first));
  // One minute later than the first file, which puts the two on different sides of the 24 h limit
  // at the first cleanup.
  now_ = At("2024-03-15 01:31:05");
  Matter second = File("old/", "second.txt", 5);
  ASSERT_TRUE(vfs_->Create(second));
  // Made by a process that stopped before its poll saw the bytes arrive.
  Matter arrived = File("old/", "arrived.txt", 7);
  // Address and row are made without the file system, so no event is sent and no poll could
  // confirm this file before the cleanup does.
  ASSERT_TRUE(uploader_.CreateUploadURL(arrived));
  ASSERT_TRUE(matters_.Create(arrived));
  Upload(arrived, "7 bytes");
  // In a bucket that does not answer (its key is refused).
  model::Storage refusing = S3Storage("refusing");
  // With a wrong secret the bucket rejects the signature, which says nothing about whether the
  // object exists. Such a file must be kept, not deleted as missing.
  refusing.secret_key = "not-the-secret";
  ASSERT_TRUE(storage_.Create(refusing));
  Matter unknown = File("", "unknown.txt", 1);
  unknown.sid = refusing.id;
  ASSERT_TRUE(uploader_.CreateUploadURL(unknown));
  ASSERT_TRUE(matters_.Create(unknown));
  // confirmed.txt, first.txt and second.txt; the two files stored directly have none.
  ExpectPolls(3);

  ::testing::internal::CaptureStderr();
  now_ = At("2024-03-16 01:30:05");  // 24 h after the first, 23 h 59 min after the second
  scheduler_.RunDue();
  // The jobs may still be running when RunDue returns. Their log lines and their changes to the
  // rows are complete once the scheduler is idle.
  ASSERT_TRUE(scheduler_.WaitIdle(testing::kDeadline));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" deleted the file: first.txt\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("second.txt"), std::string::npos) << log;
  // Exactly 24 h old already counts as stale: the limit is inclusive.
  EXPECT_TRUE(Stored(first).deleted_at.has_value());
  EXPECT_FALSE(Stored(second).deleted_at.has_value());

  ::testing::internal::CaptureStderr();
  // 01:30:05 + 31 min 25 s = 02:01:30, when second.txt is 24 h 30 min 25 s old.
  Tick(31min + 25s);  // the next hourly run, at minute 1 second 30
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" deleted the file: old/second.txt\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" confirmed the upload of the file: old/arrived.txt\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find(" error checking the upload of the file unknown.txt: "), std::string::npos)
      << log;
  EXPECT_TRUE(Stored(second).deleted_at.has_value());
  EXPECT_EQ(Stored(arrived).uploaded_at, now_);
  EXPECT_FALSE(Stored(unknown).deleted_at.has_value());  // asked again at the next run
  EXPECT_EQ(Used(), 12u);                                // confirmed.txt and arrived.txt
  EXPECT_TRUE(matters_.FindByAlias(confirmed.alias));    // folders and confirmed files stay
  // Folders come before files in a listing; first.txt is gone and unknown.txt, being unconfirmed,
  // is not shown.
  EXPECT_EQ(Listed(""), (std::vector<std::string>{"old", "confirmed.txt"}));
  EXPECT_EQ(Listed("old/"), std::vector<std::string>{"arrived.txt"});
  EXPECT_TRUE(Items().empty());  // the cleanup files no recycle-bin items
}

// A trigger makes the database refuse the deletion of the middle file of three, so the log and the
// rows show where the run stopped.
TEST_P(VfsTest, TheCleanupLogsAndStopsAtTheFirstFailure) {
  Matter x1 = File("", "x1.txt", 1), x2 = File("", "x2.txt", 1), x3 = File("", "x3.txt", 1);
  for (Matter* m : {&x1, &x2, &x3}) {
    m->object = root_ + "/" + m->name;  // never uploaded
    // Stored through the repository alone: no poll exists, and the cleanup is the one thing that
    // can touch these rows.
    ASSERT_TRUE(matters_.Create(*m));
  }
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
    // Each engine has its own trigger syntax, so the statements are looked up by the engine's
    // name; PostgreSQL needs a function first.
    for (const std::string& sql : refuse.at(GetParam().name)) {
      auto made = s.Exec(sql);
      ASSERT_TRUE(made) << ErrorOf(made);
    }
  });
  // Built here and run by hand, so the failure is seen in one run at a known time, apart from the
  // scheduled cleanup.
  StaleUploadCleanup cleanup(matters_, uploader_, 24h, [this] { return now_; });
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
  // x1 is just as stale as the others; it stays because the run ended before reaching it.
  EXPECT_FALSE(Stored(x1).deleted_at.has_value());

  // Without an installed handle the listing itself fails, so the run logs one error and has no
  // file to go through.
  db::InstallHandle(nullptr);
  ::testing::internal::CaptureStderr();
  cleanup.Run();
  log = ::testing::internal::GetCapturedStderr();
  // Put back before the expectations, so later database access works again even if one of them
  // fails.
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
  // The path check does not leave out the matter itself, so renaming to the current name, or
  // moving into the current folder, is a conflict and not a silent success.
  EXPECT_EQ(ErrorOf(vfs_->Rename(owner_, a.alias, "a.txt")), taken);  // its own name
  EXPECT_EQ(ErrorOf(vfs_->Rename(owner_, a.alias, "b.txt")), taken);
  EXPECT_EQ(ErrorOf(vfs_->Move(owner_, a.alias, "docs/")), taken);  // the folder it is in
  EXPECT_EQ(ErrorOf(vfs_->Move(owner_, a.alias, "other/")), taken);
  EXPECT_EQ(ErrorOf(vfs_->Rename(owner_, a.alias, " b.txt\t")), taken);  // trimmed, as at creation
  // After five refusals neither name nor folder has changed: the path is checked before anything
  // is written.
  EXPECT_EQ(Stored(a).name, "a.txt");
  EXPECT_EQ(Stored(a).parent, "docs/");

  ASSERT_TRUE(vfs_->Rename(owner_, a.alias, " c.txt\n"));
  EXPECT_EQ(Stored(a).name, "c.txt");
  // other/ still holds an a.txt, but the file is called c.txt by now, so the same move that failed
  // above is free.
  ASSERT_TRUE(vfs_->Move(owner_, a.alias, "other/"));
  EXPECT_EQ(Stored(a).parent, "other/");
  EXPECT_EQ(Stored(a).object, a.object);  // the bytes stay where they are
  EXPECT_EQ(ErrorOf(vfs_->Rename(owner_, "nosuchalias", "x")), "record not found");
}

// The flag has three kinds of input: 2 toggles, other values that fit a signed byte are stored as
// they are, and anything wider is refused.
TEST_P(VfsTest, OpennessIsTheOwnersOrAnAdministratorsToChange) {
  Matter file = Uploaded("", "a.txt", "a");
  const model::Caller& stranger = others_[0];
  const model::Caller& admin = others_[1];
  auto is_public = [&] { return Stored(file).is_public; };
  ASSERT_TRUE(vfs_->Openness(owner_, file.alias, 2));
  EXPECT_EQ(is_public(), 1);
  ASSERT_TRUE(vfs_->Openness(owner_, file.alias, 2));
  EXPECT_EQ(is_public(), 0);
  auto refused = vfs_->Openness(stranger, file.alias, 1);
  EXPECT_EQ(ErrorOf(refused), "没有文件所有权限");
  EXPECT_EQ(refused.error().Kind(), util::ErrorKind::kForbidden);
  EXPECT_EQ(is_public(), 0);
  // An administrator passes although the file is another user's; other operations by alias give
  // administrators no such right.
  ASSERT_TRUE(vfs_->Openness(admin, file.alias, 5));
  EXPECT_EQ(is_public(), 5);
  ASSERT_TRUE(vfs_->Openness(owner_, file.alias, 2));  // 5 is not public
  EXPECT_EQ(is_public(), 1);
  // 128 and -129 are the first values outside a signed byte. The range is checked at 64 bits,
  // before narrowing, where INT64_MAX would turn into -1.
  for (std::int64_t wide : {std::int64_t{128}, std::int64_t{-129}, INT64_MAX}) {
    EXPECT_EQ(ErrorOf(vfs_->Openness(owner_, file.alias, wide)), kOpennessRange) << wide;
  }
  EXPECT_EQ(is_public(), 1);
  EXPECT_EQ(ErrorOf(vfs_->Openness(owner_, "nosuchalias", 1)), "record not found");
}

// Another member, an administrator or an anonymous caller is refused before
// anything happens: no rename, move, copy, trash, confirmation or visit.
TEST_P(VfsTest, OnlyTheOwnerActsOnAMatterByAlias) {
  SetQuota(kOwner, 100, 0);
  Folder("", "docs");
  Matter file = Uploaded("", "a.txt", "a");
  Matter pending = File("", "pending.txt", 1);
  ASSERT_TRUE(vfs_->Create(pending));
  // The object is in the bucket, so confirming would succeed for the owner; what stops the others
  // is ownership alone.
  Upload(pending, "p");
  for (const model::Caller& other : others_) {
    SCOPED_TRACE(other.uid);
    Matter theirs = pending;
    Fetched got = vfs_->Get(other, file.alias);
    EXPECT_FALSE(got.matter);
    // The calls return results of different types; this reduces each to its error. A call that
    // succeeded gives nullopt and fails the assertion in the loop below.
    auto error_of = [](const auto& result) {
      return result ? std::nullopt : std::optional<util::Error>(result.error());
    };
    const std::optional<util::Error> refusals[] = {
        got.error,
        error_of(vfs_->Rename(other, file.alias, "b.txt")),
        error_of(vfs_->Move(other, file.alias, "docs/")),
        error_of(vfs_->Copy(other, file.alias, "docs/")),
        error_of(vfs_->Delete(other, file.alias)),
        error_of(vfs_->UploadDone(other, theirs)),
    };
    for (const auto& refused : refusals) {
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->Message(), kNoOwnership);
      EXPECT_EQ(refused->Kind(), util::ErrorKind::kForbidden);
    }
  }
  // Read after all the other callers have tried, so a side effect of any one attempt would show
  // here.
  const Matter stored = Stored(file);
  EXPECT_EQ(stored.name, "a.txt");
  EXPECT_EQ(stored.parent, "");
  EXPECT_EQ(stored.v_click, 0);
  EXPECT_FALSE(stored.deleted_at);
  EXPECT_FALSE(Stored(pending).uploaded_at);
  // The 1 byte of a.txt; confirming pending.txt would have made it 2.
  EXPECT_EQ(Used(), 1u);
  EXPECT_TRUE(Listed("docs/").empty());
  EXPECT_TRUE(Items().empty());
}

TEST_P(VfsTest, GetPublicServesPublicMattersOnly) {
  Matter folder = Folder("", "docs");
  Matter file = Uploaded("docs/", "a.txt", "hello");
  // 5 can be stored as a flag but is not public: the test is for exactly 1, not for non-zero.
  for (std::int64_t closed : {0, 5}) {
    ASSERT_TRUE(vfs_->Openness(owner_, file.alias, closed));
    Fetched refused = vfs_->GetPublic(file.alias);
    EXPECT_FALSE(refused.matter);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->Message(), kNoOwnership);
    EXPECT_EQ(refused.error->Kind(), util::ErrorKind::kForbidden);
  }
  // Both refusals happened before the visit was counted.
  EXPECT_EQ(Stored(file).v_click, 0);
  ASSERT_TRUE(vfs_->Openness(owner_, file.alias, 1));
  Fetched got = vfs_->GetPublic(file.alias);
  ASSERT_FALSE(got.error) << got.error->Message();
  ASSERT_TRUE(got.matter);
  EXPECT_EQ(got.matter->v_click, 1);
  // The address carries its own signature, so a plain GET without further credentials fetches the
  // bytes.
  auto body = net::HttpClient().Send({"GET", got.matter->url, {}, {}});
  ASSERT_TRUE(body);
  EXPECT_EQ(body->body, "hello");
  ASSERT_TRUE(vfs_->Openness(owner_, folder.alias, 1));
  Fetched dir = vfs_->GetPublic(folder.alias);
  ASSERT_TRUE(dir.matter);
  // A folder has no object and is answered as stored, with no address and no visit counted.
  EXPECT_EQ(dir.matter->url, "");
  EXPECT_EQ(vfs_->GetPublic("nosuchalias").error->Message(), "record not found");
}

TEST_P(VfsTest, GetCountsVisitsOfFilesAndAnswersTheirAddress) {
  Matter folder = Folder("", "docs");
  Matter file = Uploaded("docs/", "a.txt", "hello");
  for (int visit = 1; visit <= 2; ++visit) {
    Fetched got = vfs_->Get(owner_, file.alias);
    ASSERT_FALSE(got.error) << got.error->Message();
    ASSERT_TRUE(got.matter);
    EXPECT_EQ(got.matter->v_click, visit);
    // The count in the answer is the one the database returned for this visit, so it matches the
    // row.
    EXPECT_EQ(Stored(file).v_click, visit);
    auto body = net::HttpClient().Send({"GET", got.matter->url, {}, {}});
    ASSERT_TRUE(body);
    EXPECT_EQ(body->body, "hello");
  }
  Fetched dir = vfs_->Get(owner_, folder.alias);
  ASSERT_TRUE(dir.matter);
  EXPECT_FALSE(dir.error);
  EXPECT_EQ(dir.matter->v_click, 0);
  EXPECT_EQ(dir.matter->url, "");

  Fetched missing = vfs_->Get(owner_, "nosuchalias");
  EXPECT_FALSE(missing.matter);
  EXPECT_EQ(missing.error->Message(), "record not found");

  // Removing the storage record leaves the matter in place but makes it impossible to sign an
  // address for it.
  Direct([&](db::Session& s) { ASSERT_TRUE(s.Exec("DELETE FROM moku_storage")); });
  Fetched orphan =
      vfs_->Get(owner_, file.alias);  // no storage: no address, the matter all the same
  ASSERT_TRUE(orphan.matter);
  EXPECT_EQ(orphan.matter->url, "");
  EXPECT_EQ(orphan.error->Message(), "record not found");
  // The visit is counted before the address is made, so this third fetch counts although its
  // address failed.
  EXPECT_EQ(Stored(file).v_click, 3);
}

// Each fetch counts and each toggle flips in one statement of its own, and
// a rename writes the path alone: no visit or toggle is lost to another, and
// none writes back what it read before the others.
TEST_P(VfsTest, ConcurrentFetchesAndTogglesAllCountAndRenamesMeanwhileStay) {
  Matter file = Uploaded("", "a.txt", "a");
  // 3 * 15 = 45 visits and 2 * 10 = 20 toggles, while this thread renames 10 times.
  constexpr int kFetchers = 3, kFetches = 15, kTogglers = 2, kToggles = 10, kRenames = 10;
  std::vector<std::thread> workers;
  for (int t = 0; t < kFetchers; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < kFetches; ++i) {
        Fetched got = vfs_->Get(owner_, file.alias);
        EXPECT_FALSE(got.error) << got.error->Message();
      }
    });
  }
  for (int t = 0; t < kTogglers; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < kToggles; ++i) EXPECT_TRUE(vfs_->Openness(owner_, file.alias, 2));
    });
  }
  for (int i = 1; i <= kRenames; ++i) {
    // Each round takes a new name, since a path already in use, even the file's own, would be
    // refused.
    EXPECT_TRUE(vfs_->Rename(owner_, file.alias, fmt::format("r{}.txt", i)));
  }
  for (auto& worker : workers) worker.join();
  const Matter stored = Stored(file);
  EXPECT_EQ(stored.v_click, kFetchers * kFetches);
  // 20 flips from 0 end at 0; one lost flip would leave 1.
  EXPECT_EQ(stored.is_public, (kTogglers * kToggles) % 2);
  EXPECT_EQ(stored.name, fmt::format("r{}.txt", kRenames));
}

TEST_P(VfsTest, DeletingAFolderFilesOneItemAndHidesItsSubtree) {
  Folder("", "docs");
  Matter sub = Folder("docs/", "sub");
  Uploaded("docs/sub/", "a.txt", "a");
  Uploaded("docs/", "b.txt", "b");
  ASSERT_TRUE(vfs_->Delete(owner_, sub.alias));
  auto items = Items();
  ASSERT_EQ(items.size(), 1u);
  // The item points at the folder that was deleted; a.txt below it is trashed along but gets no
  // item of its own.
  EXPECT_EQ(items[0].mid, sub.id);
  EXPECT_EQ(items[0].name, "sub");
  EXPECT_EQ(Listed("docs/"), std::vector<std::string>{"b.txt"});
  EXPECT_TRUE(Listed("docs/sub/").empty());
  // A trashed matter is not found by alias, so a second deletion cannot file a second item.
  EXPECT_EQ(ErrorOf(vfs_->Delete(owner_, sub.alias)), "record not found");
}

TEST_P(VfsTest, CopySharesTheObjectAndRefusesATakenName) {
  Folder("", "backup");
  Matter file = Uploaded("", "a.txt", "a");
  auto copy = vfs_->Copy(owner_, file.alias, "backup/");
  ASSERT_TRUE(copy) << ErrorOf(copy);
  // Both rows point to one object, so a copy moves no bytes; the alias is new, because it has to
  // name one matter.
  EXPECT_EQ(copy->object, file.object);
  EXPECT_NE(copy->alias, file.alias);
  EXPECT_EQ(ErrorOf(vfs_->Copy(owner_, file.alias, "backup/")),
            "dir already has the same name file");
}

TEST_P(VfsTest, ABurstOfCreationsLeavesNoThreadPerPoll) {
  // The thread count depends on the scheduler and the worker, which are the same whichever engine
  // stores the rows.
  if (!Sqlite()) GTEST_SKIP() << "one engine is enough";
  // Room for far more than the 200 one-byte files, whose number also stays below the default limit
  // of 1000 pending uploads.
  SetQuota(kOwner, 1 << 20, 0);
  const int before = ThreadCount();
  constexpr int kClients = 8, kEach = 25;
  std::atomic<int> created{0}, peak{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        Matter m = File("", fmt::format("f{}-{}.txt", c, i), 1);
        if (vfs_->Create(m)) ++created;
        peak = std::max(peak.load(), ThreadCount());
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(created, kClients * kEach);
  ExpectPolls(kClients * kEach);
  // 8 * 25 = 200 polls plus the cleanup, held as scheduler entries and not as threads.
  EXPECT_EQ(scheduler_.Size(), static_cast<std::size_t>(kClients * kEach + 1));
  // The clients' own threads, and a little room for libraries' helpers.
  EXPECT_LE(peak, before + kClients + 4);
  EXPECT_LE(ThreadCount(), before + 4);
}

TEST_P(VfsTest, BadNamesAreRefusedWhereverANameIsSet) {
  using namespace std::string_literals;
  // Names are std::string because one contains a zero byte, at which a C string would end. U+0085
  // and U+009B are two bytes each in UTF-8, so looking for single control bytes would miss them.
  const struct {
    std::string name;
    const char* error;
  } bad[] = {
      {"", model::kNameEmpty},
      {" \t ", model::kNameEmpty},
      {".", model::kNameDots},
      {"..", model::kNameDots},
      {" .. ", model::kNameDots},
      {"a/b", model::kNameSeparator},
      {"/", model::kNameSeparator},
      {"a\\b", model::kNameSeparator},
      {"a\0b"s, model::kNameControl},
      {"tab\there", model::kNameControl},
      {"line\nbreak", model::kNameControl},
      {"bell\a", model::kNameControl},
      {"del\x7f", model::kNameControl},
      {"next\xc2\x85line", model::kNameControl},  // U+0085, a C1 control
      {"csi\xc2\x9b", model::kNameControl},       // U+009B
  };
  Matter kept = Uploaded("", "kept.txt", "k");
  for (const auto& c : bad) {
    SCOPED_TRACE(::testing::PrintToString(c.name));
    Matter file = File("", "", 1);
    file.name = c.name;  // as a caller might set it, untrimmed
    Matter folder = file;
    folder.dir_type = 2;
    // Files and folders take separate paths after the name check; both must be stopped by it and
    // keep id 0, the sign that nothing was stored.
    for (Matter* m : {&file, &folder}) {
      auto refused = vfs_->Create(*m);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().Message(), c.error);
      EXPECT_EQ(refused.error().Kind(), util::ErrorKind::kInvalid);
      EXPECT_EQ(m->id, 0);
    }
    auto renamed = vfs_->Rename(owner_, kept.alias, c.name);
    EXPECT_EQ(ErrorOf(renamed), c.error);
    EXPECT_EQ(Stored(kept).name, "kept.txt");
  }
  auto all = matters_.FindAll({.draft = true});
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->rows.empty());
  EXPECT_EQ(Listed(""), std::vector<std::string>{"kept.txt"});

  // Dots inside a name, non-breaking and other non-ASCII characters are fine.
  for (const char* good : {"a..b", ".hidden", "x\xc2\xa0y", "\xc3\xa9t\xc3\xa9.txt", "…"}) {
    Matter m = File("", good, 1);
    EXPECT_TRUE(vfs_->Create(m)) << good;
  }
  ASSERT_TRUE(vfs_->Rename(owner_, kept.alias, "r\xc3\xa9sum\xc3\xa9.txt"));
}

TEST_P(VfsTest, NegativeSizesAreRefused) {
  SetQuota(kOwner, 100, 60);
  // As an unsigned number -50 becomes 2^64 - 50, and adding it to the 60 used bytes would wrap to
  // 10, well below the limit of 100.
  Matter file = File("", "negative.txt", -50);  // would wrap past the quota check
  auto refused = vfs_->Create(file);
  EXPECT_EQ(ErrorOf(refused), "size cannot be negative");
  EXPECT_EQ(refused.error().Kind(), util::ErrorKind::kInvalid);
  Matter folder = File("", "negative", -1);
  folder.dir_type = 2;
  // The size is checked before folders and files part ways, so a folder is held to the same rule.
  EXPECT_EQ(ErrorOf(vfs_->Create(folder)), "size cannot be negative");
  auto drafts = matters_.FindAll({.draft = true});
  ASSERT_TRUE(drafts);
  EXPECT_TRUE(drafts->rows.empty());
  EXPECT_TRUE(Listed("").empty());
  EXPECT_EQ(Used(), 60u);
}

// An upload reserves its size from its creation until it is confirmed
// (then charged) or gone for good.
TEST_P(VfsTest, PendingUploadsReserveTheirSizes) {
  SetQuota(kOwner, 100, 60);
  Matter first = File("", "first.txt", 39);
  ASSERT_TRUE(vfs_->Create(first));
  Matter second = File("", "second.txt", 39);
  // 60 used + 39 pending + 39 asked = 138.
  EXPECT_EQ(ErrorOf(vfs_->Create(second)), "insufficient storage space");
  // An empty file adds nothing to the 99 already taken, so it fits where a single byte would not.
  Matter small = File("", "small.txt", 0);
  ASSERT_TRUE(vfs_->Create(small));

  ASSERT_TRUE(vfs_->Delete(owner_, first.alias));  // recovery would bring it back
  // A trashed upload keeps its reservation, or recovering it later could push the owner over the
  // quota.
  EXPECT_EQ(ErrorOf(vfs_->Create(second)), "insufficient storage space");
  RecycleBin bin(bins_, matters_, storage_);
  // Deleting the recycle-bin item removes the upload for good and frees its 39 bytes, so the same
  // creation now passes.
  ASSERT_TRUE(bin.Delete(owner_, Items().at(0).alias));
  ASSERT_TRUE(vfs_->Create(second));
  EXPECT_EQ(Used(), 60u);

  Upload(second, std::string(39, 'x'));
  ASSERT_TRUE(vfs_->UploadDone(owner_, second));
  // Confirming turns the reservation into used bytes: 60 + 39. Counting it in both places would
  // leave too little room.
  EXPECT_EQ(Used(), 99u);
  Matter third = File("", "third.txt", 1);  // 60 + 39 + 1 fills the quota exactly
  EXPECT_EQ(ErrorOf(vfs_->Create(third)), "insufficient storage space");
}

// Concurrent creations of one owner pass the room check one at a time, each
// on a connection of its own as in separate server processes: exactly as
// many fit as one after the other would.
TEST_P(VfsTest, ConcurrentCreationsNeverReserveMoreThanTheQuota) {
  SetQuota(kOwner, 1000, 100);
  constexpr int kClients = 16;  // twice the pool: some wait for a connection
  std::atomic<int> accepted{0};
  // One slot per client, sized in advance, lets the threads write without a lock; a slot left
  // empty means the creation was accepted.
  std::vector<std::string> refusals(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Matter m = File("", fmt::format("part-{}.bin", c), 100);
      auto created = vfs_->Create(m);
      if (created) {
        ++accepted;
      } else {
        refusals[c] = ErrorOf(created);
      }
    });
  }
  for (auto& client : clients) client.join();
  // A ninth would make 100 + 800 + 100 = 1000, which reaches the quota.
  EXPECT_EQ(accepted, 8);  // 100 used + 8 * 100 pending stays below 1000
  for (const std::string& refusal : refusals) {
    if (!refusal.empty()) {
      EXPECT_EQ(refusal, kInsufficientStorage);
    }
  }
  EXPECT_EQ(Used(), 100u);
  // Refused creations were never granted room and send no event, so the polls match the accepted
  // files.
  ExpectPolls(8);
}

TEST_P(VfsTest, PendingUploadsAreBoundedPerUser) {
  vfs_.reset();
  // A file system with a limit of 3 replaces the fixture's own, so the bound is reached without
  // creating a thousand files.
  vfs_ = MakeVfs(3);
  std::vector<Matter> files;
  for (int i = 0; i < 3; ++i) {
    files.push_back(File("", "f" + std::to_string(i) + ".txt", 1));
    ASSERT_TRUE(vfs_->Create(files.back()));
  }
  Matter extra = File("", "extra.txt", 1);
  auto refused = vfs_->Create(extra);
  EXPECT_EQ(ErrorOf(refused), kTooManyPendingUploads);
  // Unavailable and not conflict: the same request can succeed once an upload is finished or
  // deleted, as it does at the end.
  EXPECT_EQ(refused.error().Kind(), util::ErrorKind::kUnavailable);
  ExpectPolls(3);
  Folder("", "folders-are-not-uploads");

  const std::int64_t other = kOwner + 1;  // each user has a bound of their own
  SetQuota(other, 100, 0);
  Matter theirs = File("", "theirs.txt", 1, other);
  ASSERT_TRUE(vfs_->Create(theirs));

  Upload(files[0], "1");
  // Two uploads remain pending after this confirmation, so the file refused above fits under the
  // limit of 3.
  ASSERT_TRUE(vfs_->UploadDone(owner_, files[0]));
  ASSERT_TRUE(vfs_->Create(extra));
}

TEST_P(VfsTest, MovesAndCopiesNeedAnExistingFolderOutsideTheMatter) {
  Matter docs = Folder("", "docs");
  Matter sub = Folder("docs/", "sub");
  Folder("docs/sub/", "deep");
  Matter note = Uploaded("docs/", "note.txt", "n");
  Matter file = Uploaded("", "a.txt", "a");
  const std::string missing = "target folder does not exist";
  const std::string itself = "cannot move a folder into itself";

  // The test is whether the target starts with the folder's full path, "docs/", so the folder
  // itself is refused as well as what lies below it.
  EXPECT_EQ(ErrorOf(vfs_->Move(owner_, docs.alias, "docs/")), itself);
  EXPECT_EQ(ErrorOf(vfs_->Move(owner_, docs.alias, "docs/sub/")), itself);
  // The target is cleaned to "docs/sub/deep/" before the comparison; as typed, its leading slash
  // would hide the match.
  EXPECT_EQ(ErrorOf(vfs_->Move(owner_, docs.alias, "/docs/sub/deep")), itself);
  EXPECT_EQ(ErrorOf(vfs_->Move(owner_, sub.alias, "docs/sub/deep/")), itself);
  EXPECT_EQ(ErrorOf(vfs_->Move(owner_, docs.alias, "nowhere/")), missing);
  EXPECT_EQ(ErrorOf(vfs_->Move(owner_, file.alias, "docs/nowhere/")), missing);
  EXPECT_EQ(ErrorOf(vfs_->Move(owner_, file.alias, "docs/note.txt/")),
            missing);  // a file is no folder
  EXPECT_EQ(ErrorOf(vfs_->Copy(owner_, file.alias, "nowhere/")), missing);
  EXPECT_EQ(ErrorOf(vfs_->Copy(owner_, docs.alias, "docs/nowhere/")), missing);
  Matter lost = File("docs/note.txt/", "lost.txt", 1);
  // A creation has its folder checked by the repository as it stores the row, hence another
  // message than for a move.
  EXPECT_EQ(ErrorOf(vfs_->Create(lost)), "base dir not exist");
  EXPECT_EQ(Stored(docs).parent, "");
  EXPECT_EQ(Stored(sub).parent, "docs/");

  // Paths are taken in their stored form; the top level is always there.
  ASSERT_TRUE(vfs_->Move(owner_, file.alias, "/docs//sub"));
  EXPECT_EQ(Stored(file).parent, "docs/sub/");
  ASSERT_TRUE(vfs_->Move(owner_, sub.alias, ""));
  // Folders are listed newest first, so sub comes before docs.
  EXPECT_EQ(Listed(""), (std::vector<std::string>{"sub", "docs"}));
  // Moving sub took its contents along: what was under docs/sub/ is now found under sub/.
  EXPECT_EQ(Listed("sub/"), (std::vector<std::string>{"deep", "a.txt"}));
  auto copy = vfs_->Copy(owner_, note.alias, "sub/deep");
  ASSERT_TRUE(copy) << ErrorOf(copy);
  EXPECT_EQ(copy->parent, "sub/deep/");
  // Unlike a move, a copy may go into its own folder. It takes the contents as they were before,
  // so sub/sub/ holds deep and a.txt but no further sub.
  auto folder_copy = vfs_->Copy(owner_, sub.alias, "sub/");  // into itself: a snapshot, once
  ASSERT_TRUE(folder_copy) << ErrorOf(folder_copy);
  EXPECT_EQ(Listed("sub/sub/"), (std::vector<std::string>{"deep", "a.txt"}));
}

// Each statement a kept one, a full page of a folder is its rows and its
// count, and a file's creation the storage lookup of its signature plus
// BEGIN, the quota row's lock, the room and destination read, the insert
// and COMMIT: exchanges with the server that do not grow with the data.
TEST_P(VfsTest, AListingAndACreationTakeAFixedFewExchanges) {
  Matter folder = model::NewMatter(kOwner, store_.id, "d");
  folder.dir_type = 1;
  ASSERT_TRUE(vfs_->Create(folder));
  // Measures the round trips the database handle counts while the given work runs.
  auto exchanges = [this](auto&& work) {
    const std::uint64_t before = db_->RoundTrips();
    work();
    return db_->RoundTrips() - before;
  };
  const repo::MatterListOption full_page{.page = {.limit = 3}, .sid = store_.id, .uid = kOwner,
                                         .dir = "d/"};
  for (int round = 0; round < 2; ++round) {  // the first round prepares the statements
    std::vector<Matter> files;
    for (int i = 0; i < 3; ++i) files.push_back(File("d/", fmt::format("f{}-{}.txt", round, i), 1));
    std::vector<std::uint64_t> creations;
    for (Matter& file : files) {
      creations.push_back(exchanges([&] { ASSERT_TRUE(vfs_->Create(file)) << file.name; }));
    }
    Direct([](db::Session& s) {
      // Marks the files uploaded without sending bytes, so they appear in the listing and stop
      // being pending for the next round.
      ASSERT_TRUE(s.Exec("UPDATE moku_matter SET uploaded_at = created_at"));
    });
    std::uint64_t listing = exchanges([&] {
      auto page = vfs_->List(full_page);
      ASSERT_TRUE(page) << ErrorOf(page);
      // The total goes from 3 to 6 while the page stays at 3 rows, so the second round shows that
      // the cost does not follow the row count.
      EXPECT_EQ(page->total, 3 * (round + 1));
    });
    if (round == 0) continue;
    // One storage lookup and the five exchanges of the transaction; an upper bound, so doing with
    // fewer still passes.
    for (std::uint64_t creation : creations) EXPECT_LE(creation, 6u);
    EXPECT_LE(listing, 2u);
  }
}

// Runs each test once per engine that the database helpers offer, named after the engine.
INSTANTIATE_TEST_SUITE_P(Engines, VfsTest, ::testing::ValuesIn(db::testing::Engines()),
                         db::testing::EngineName());

}  // namespace
}  // namespace moku::usecase
