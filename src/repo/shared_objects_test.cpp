#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "repo/matter_repo.h"
#include "repo/recycle_bin_repo.h"
#include "repo/testing.h"
#include "repo/user_repo.h"

namespace moku::repo {
namespace {

using model::Matter;
using testing::At;
using testing::ErrorOf;
using Keys = std::vector<std::string>;

// Copies share object keys; a purge may remove only the keys nobody else
// still holds.
class SharedObjects : public testing::RepoTest {
 protected:
  Matter Add(const std::string& parent, const std::string& name, const std::string& object,
             std::int64_t uid = 1) {
    Matter m = model::NewMatter(uid, 1, name);
    m.parent = parent;
    if (object.empty()) {
      m.dir_type = 2;
    } else {
      m.object = object;
      m.size = 10;
      m.uploaded_at = now_;
    }
    auto created = matters_.Create(m);
    EXPECT_TRUE(created) << ErrorOf(created);
    return m;
  }

  Matter Copy(const Matter& source, const std::string& to) {
    auto copy = matters_.Copy(source.id, to);
    EXPECT_TRUE(copy) << ErrorOf(copy);
    return copy ? *copy : Matter{};
  }

  // A deletion as users make it: trashed, with its recycle-bin item.
  model::RecycleBin Trash(const Matter& m) {
    EXPECT_TRUE(matters_.Delete(m.id));
    model::RecycleBin item = m.BuildRecycleBinItem();
    auto filed = bins_.Create(item);
    EXPECT_TRUE(filed) << ErrorOf(filed);
    return item;
  }

  Keys Unshared(const Matter& m) {
    auto keys = matters_.GetUnsharedObjects(m.id);
    EXPECT_TRUE(keys) << ErrorOf(keys);
    if (!keys) return {};
    std::sort(keys->begin(), keys->end());
    return *keys;
  }

  MatterDBQuery matters_{db::QueryFactory{}, [this] { return now_; }};
  RecycleBinDBQuery bins_{db::QueryFactory{}};
};

TEST_P(SharedObjects, AKeyStaysWhileAnotherLiveMatterHoldsIt) {
  Add("", "backup", "");
  Matter original = Add("", "a.bin", "k/a");
  Matter copy = Copy(original, "backup/");
  ASSERT_EQ(copy.object, "k/a");

  EXPECT_EQ(Unshared(original), Keys{});  // a live matter gives nothing to purge
  Trash(copy);
  EXPECT_EQ(Unshared(copy), Keys{});  // the original still holds the bytes
  EXPECT_EQ(matters_.GetObjects(copy.id).value(), Keys{"k/a"});

  ASSERT_TRUE(matters_.Recovery(copy.id));
  Trash(original);
  EXPECT_EQ(Unshared(original), Keys{});  // and the reverse

  Matter theirs = Add("", "same-key.bin", "k/shared", 2);  // a key template without randomness
  Matter mine = Add("", "same-key.bin", "k/shared");
  Trash(mine);
  EXPECT_EQ(Unshared(mine), Keys{});
  Trash(theirs);
  EXPECT_EQ(Unshared(theirs), Keys{});  // mine is still in the bin
  EXPECT_EQ(testing::ErrorOf(matters_.GetUnsharedObjects(999999)), "record not found");
}

TEST_P(SharedObjects, TheLastOfTwoTrashedCopiesToBePurgedTakesTheKey) {
  Add("", "backup", "");
  Matter original = Add("", "a.bin", "k/a");
  Matter copy = Copy(original, "backup/");
  model::RecycleBin first = Trash(original);
  Trash(copy);

  EXPECT_EQ(Unshared(original), Keys{});  // the copy can still be recovered
  EXPECT_EQ(Unshared(copy), Keys{});
  ASSERT_TRUE(bins_.Delete(first.alias));  // the original's item purged
  EXPECT_EQ(Unshared(copy), Keys{"k/a"});

  // A row the stale-upload cleanup trashed has no item and holds nothing.
  Matter stale = Add("", "stale.bin", "k/s");
  Matter copy_of_stale = Copy(stale, "backup/");
  ASSERT_TRUE(matters_.Delete(stale.id));
  Trash(copy_of_stale);
  EXPECT_EQ(Unshared(copy_of_stale), Keys{"k/s"});
}

TEST_P(SharedObjects, AFolderGivesEachKeyOfItsDeletionOnceUnlessHeldOutside) {
  Matter docs = Add("", "docs", "");
  Add("docs/", "sub", "");
  Matter one = Add("docs/", "one.bin", "k/1");
  Copy(one, "docs/sub/");  // the same key twice inside the folder
  Matter two = Add("docs/", "two.bin", "k/2");
  Copy(two, "");  // held outside the folder
  Add("docs/", "three.bin", "k/3");
  Matter early = Add("docs/", "early.bin", "k/early");
  Trash(early);  // trashed on its own before the folder
  Trash(docs);

  EXPECT_EQ(Unshared(docs), (Keys{"k/1", "k/3"}));
  EXPECT_EQ(Unshared(early), Keys{"k/early"});
}

// The confirmation writes the upload time and the charge and nothing else,
// and only once; the general update never touches the upload time, so a
// copy read before the confirmation cannot take it back.
TEST_P(SharedObjects, ConfirmUploadStampsAndChargesOnce) {
  Direct([&](db::Session& s) {
    ASSERT_TRUE(
        s.Exec("INSERT INTO moku_storage_quota (uid, max, used, created, updated) "
               "VALUES (1, 100, 20, ?, ?)",
               {now_.DbText(), now_.DbText()}));
  });
  Matter draft = model::NewMatter(1, 1, "draft.txt");
  draft.object = "k/draft";
  draft.size = 7;
  ASSERT_TRUE(matters_.Create(draft));
  Matter renamed = draft;
  renamed.name = "renamed.txt";
  renamed.is_public = 1;
  ASSERT_TRUE(matters_.Update(renamed.id, renamed));

  auto confirmed = matters_.ConfirmUpload(draft.id, At("2024-03-15 02:00:00"));
  ASSERT_TRUE(confirmed) << ErrorOf(confirmed);
  EXPECT_TRUE(*confirmed);
  auto again = matters_.ConfirmUpload(draft.id, At("2024-03-15 03:00:00"));
  ASSERT_TRUE(again) << ErrorOf(again);
  EXPECT_FALSE(*again);
  ASSERT_TRUE(matters_.Update(draft.id, draft));  // a copy read before the confirmation
  auto stored = matters_.Find(draft.id);
  ASSERT_TRUE(stored) << ErrorOf(stored);
  EXPECT_EQ(stored->name, "draft.txt");
  EXPECT_EQ(stored->uploaded_at, At("2024-03-15 02:00:00"));
  EXPECT_EQ(stored->charged, 7);
  EXPECT_FALSE(Matter::Describe().ToJSON(*stored).contains("charged"));  // not in answers
  EXPECT_EQ(UserDBQuery(db::QueryFactory{}).GetUserStorage(1)->used, 27u);

  Add("", "backup", "");
  Matter copy = Copy(*stored, "backup/");
  EXPECT_EQ(copy.charged, 0);  // copies are never charged
  EXPECT_EQ(matters_.Find(copy.id)->charged, 0);
  ASSERT_TRUE(matters_.Delete(draft.id));
  EXPECT_EQ(ErrorOf(matters_.ConfirmUpload(draft.id, now_)), "record not found");
}

// Runs `other` while a file's creation of owner 1 holds the quota row (it
// waits in its room rule), then lets the creation go on; answers the
// creation's outcome (`other` keeps its own).
util::Result<void> CreateAround(MatterDBQuery& matters, const std::function<void()>& other) {
  std::promise<void> inside, go;
  auto released = go.get_future().share();
  util::Result<void> created;
  std::thread creation([&] {
    Matter m = model::NewMatter(1, 1, "new.txt");
    m.object = "k/new";
    m.size = 10;
    created = matters.CreateFile(m, [&](const Room&) -> util::Result<void> {
      inside.set_value();
      released.wait();
      return {};
    });
  });
  inside.get_future().wait();
  std::thread running(other);
  // Gives `other` the time to go as far as it can before the insert.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  go.set_value();
  creation.join();
  running.join();
  return created;
}

// What else writes matter rows and the quota waits for the quota row before
// it holds any matter row (or index gap) the creation's insert would wait
// for: both complete, on every engine.
TEST_P(SharedObjects, QuotaWritersDuringAFilesCreationCompleteWithIt) {
  Direct([&](db::Session& s) {
    ASSERT_TRUE(
        s.Exec("INSERT INTO moku_storage_quota (uid, max, used, created, updated) "
               "VALUES (1, 1000, 0, ?, ?)",
               {now_.DbText(), now_.DbText()}));
  });
  std::vector<Matter> kept;
  for (int i = 0; i < 10; ++i) {
    Matter m = model::NewMatter(1, 1, "kept" + std::to_string(i) + ".txt");
    m.object = "k/kept" + std::to_string(i);
    m.size = 10;
    ASSERT_TRUE(matters_.Create(m));
    ASSERT_TRUE(matters_.ConfirmUpload(m.id, now_));
    kept.push_back(m);
  }
  Matter draft = model::NewMatter(1, 1, "draft.txt");
  draft.object = "k/zz";  // as the last key below: "k/new" falls in the gap before it
  draft.size = 5;
  ASSERT_TRUE(matters_.Create(draft));
  model::RecycleBin item = Trash(kept[9]);  // the last key: "k/new" falls in the gap after it
  auto keys = matters_.GetUnsharedObjects(kept[9].id);
  ASSERT_TRUE(keys) << ErrorOf(keys);

  util::Result<std::int64_t> purged;
  auto created = CreateAround(matters_, [&] { purged = bins_.Purge(item, *keys); });
  EXPECT_TRUE(created) << ErrorOf(created);
  ASSERT_TRUE(purged) << ErrorOf(purged);
  EXPECT_EQ(*purged, 10);

  util::Result<bool> confirmed;
  created = CreateAround(matters_, [&] { confirmed = matters_.ConfirmUpload(draft.id, now_); });
  EXPECT_TRUE(created) << ErrorOf(created);
  ASSERT_TRUE(confirmed) << ErrorOf(confirmed);
  EXPECT_TRUE(*confirmed);
  EXPECT_EQ(UserDBQuery(db::QueryFactory{}).GetUserStorage(1)->used, 95u);
}

INSTANTIATE_TEST_SUITE_P(Engines, SharedObjects, ::testing::ValuesIn(db::testing::Engines()),
                         db::testing::EngineName());

}  // namespace
}  // namespace moku::repo
