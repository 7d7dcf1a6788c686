#include "usecase/recycle_bin.h"

#include <gtest/gtest.h>

#include "usecase/testing.h"
#include "usecase/vfs.h"

namespace moku::usecase {
namespace {

using model::Matter;
using testing::ErrorOf;

class RecycleBinTest : public testing::FsTest {
 protected:
  // Deletes the matter through the file system and answers its item's alias.
  std::string Trash(const Matter& m) {
    auto deleted = vfs_->Delete(owner_, m.alias);
    EXPECT_TRUE(deleted) << ErrorOf(deleted);
    for (const auto& item : Items()) {
      if (item.mid == m.id) return item.alias;
    }
    ADD_FAILURE() << "no item for " << m.name;
    return "";
  }

  bool InBin(const std::string& alias) { return bins_.Find(alias).has_value(); }

  RecycleBin bin_{bins_, matters_, storage_};
};

TEST_P(RecycleBinTest, RecoveryNeedsTheParentFolderAndKeepsTheItemUntilThen) {
  Matter docs = Folder("", "docs");
  Matter file = Uploaded("docs/", "a.txt", "a");
  std::string file_item = Trash(file);
  std::string docs_item = Trash(docs);

  EXPECT_EQ(ErrorOf(bin_.Recovery(owner_, file_item)), "recovery: file parent[docs/] not found");
  EXPECT_TRUE(InBin(file_item));
  ASSERT_TRUE(bin_.Recovery(owner_, docs_item));
  EXPECT_FALSE(InBin(docs_item));
  EXPECT_TRUE(matters_.Find(docs.id));
  EXPECT_FALSE(matters_.Find(file.id));  // trashed by a deletion of its own
  ASSERT_TRUE(bin_.Recovery(owner_, file_item));
  EXPECT_TRUE(matters_.Find(file.id));
  EXPECT_EQ(ErrorOf(bin_.Recovery(owner_, file_item)), "record not found");
}

// Another member, an administrator or an anonymous caller is refused before
// anything happens: the item, the trashed matter, the object and the quota
// stay as they were.
TEST_P(RecycleBinTest, OnlyTheOwnerRecoversOrPurgesAnItem) {
  Matter file = Uploaded("", "a.txt", "a");
  std::string item = Trash(file);
  for (const model::Caller& other : others_) {
    SCOPED_TRACE(other.uid);
    for (const auto& refused : {bin_.Recovery(other, item), bin_.Delete(other, item)}) {
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().Message(), kNoOwnership);
      EXPECT_EQ(refused.error().Kind(), util::ErrorKind::kForbidden);
    }
  }
  EXPECT_TRUE(InBin(item));
  EXPECT_FALSE(matters_.Find(file.id));
  EXPECT_TRUE(ObjectExists(file.object));
  EXPECT_EQ(Used(), 1u);
}

TEST_P(RecycleBinTest, PermanentDeletionRemovesTheObjectAndRefundsDownToZero) {
  const struct { std::uint64_t used, left; } cases[] = {{25, 15}, {4, 0}};
  for (const auto& c : cases) {
    Matter file = Uploaded("", "ten-" + std::to_string(c.used) + ".txt", "0123456789");
    std::string item = Trash(file);
    SetQuota(kOwner, 100, c.used);
    ASSERT_TRUE(bin_.Delete(owner_, item));
    EXPECT_EQ(Used(), c.left);
    EXPECT_FALSE(InBin(item));
    EXPECT_FALSE(ObjectExists(file.object));
    EXPECT_TRUE(matters_.FindWith({.id = file.id, .deleted = true}));  // left for the purge
  }
  EXPECT_EQ(ErrorOf(bin_.Delete(owner_, "nosuchalias")), "record not found");
}

TEST_P(RecycleBinTest, AFoldersDeletionRemovesExactlyWhatWasTrashedWithIt) {
  Matter docs = model::NewMatter(kOwner, store_.id, "docs");
  docs.dir_type = 2;
  docs.size = 7;
  ASSERT_TRUE(vfs_->Create(docs));
  Folder("docs/", "sub");
  Matter a = Uploaded("docs/", "a.txt", "a");
  Matter b = Uploaded("docs/sub/", "b.txt", "b");
  Matter early = Uploaded("docs/", "early.txt", "early");
  Trash(early);  // on its own, before the folder
  std::string item = Trash(docs);
  Folder("", "docs");  // made again at the same path
  Matter later = Uploaded("docs/", "a.txt", "later");

  SetQuota(kOwner, 100, 50);
  ASSERT_TRUE(bin_.Delete(owner_, item));
  EXPECT_FALSE(ObjectExists(a.object));
  EXPECT_FALSE(ObjectExists(b.object));
  EXPECT_TRUE(ObjectExists(early.object));
  EXPECT_TRUE(ObjectExists(later.object));
  EXPECT_EQ(Used(), 48u);  // what a.txt and b.txt were charged; a folder carries none
}

TEST_P(RecycleBinTest, ARefusedObjectDeletionChangesNothing) {
  Matter file = Uploaded("", "a.txt", "a");
  std::string item = Trash(file);
  SetQuota(kOwner, 100, 30);
  Direct([&](db::Session& s) {
    ASSERT_TRUE(s.Exec("UPDATE moku_storage SET secret_key = ? WHERE id = ?",
                       {std::string("not-the-secret"), store_.id}));
  });
  auto refused = bin_.Delete(owner_, item);
  ASSERT_FALSE(refused);
  EXPECT_NE(ErrorOf(refused).find("(status 403)"), std::string::npos) << ErrorOf(refused);
  EXPECT_TRUE(InBin(item));
  EXPECT_EQ(Used(), 30u);
  Direct([&](db::Session& s) {
    ASSERT_TRUE(s.Exec("UPDATE moku_storage SET secret_key = ? WHERE id = ?",
                       {env_["S3_SECRET_KEY"], store_.id}));
  });
  EXPECT_TRUE(ObjectExists(file.object));
}

// Copies are never charged. A charge goes back when its bytes leave the
// bucket: a file purged while a copy still uses its object keeps its charge
// until the last holder goes.
TEST_P(RecycleBinTest, DeletingACopyKeepsTheOriginalsBytesAndTheReverse) {
  Folder("", "backup");
  Matter original = Uploaded("", "a.txt", "shared bytes");
  auto copy = vfs_->Copy(owner_, original.alias, "backup/");
  ASSERT_TRUE(copy) << ErrorOf(copy);
  SetQuota(kOwner, 100, 40);
  ASSERT_TRUE(bin_.Delete(owner_, Trash(*copy)));
  EXPECT_TRUE(ObjectExists(original.object));
  EXPECT_EQ(Used(), 40u);  // the copy was never charged
  ASSERT_TRUE(bin_.Delete(owner_, Trash(original)));
  EXPECT_FALSE(ObjectExists(original.object));
  EXPECT_EQ(Used(), 28u);  // the original was, once

  Matter second = Uploaded("", "b.txt", "more bytes");
  auto second_copy = vfs_->Copy(owner_, second.alias, "backup/");
  ASSERT_TRUE(second_copy) << ErrorOf(second_copy);
  EXPECT_EQ(Used(), 38u);
  ASSERT_TRUE(bin_.Delete(owner_, Trash(second)));
  EXPECT_TRUE(ObjectExists(second.object));
  EXPECT_EQ(Used(), 38u);  // the bytes are still there
  auto got = vfs_->Get(owner_, second_copy->alias);
  ASSERT_FALSE(got.error) << got.error->Message();
  auto body = net::HttpClient().Send({"GET", got.matter->url, {}, {}});
  ASSERT_TRUE(body);
  EXPECT_EQ(body->body, "more bytes");
  ASSERT_TRUE(bin_.Delete(owner_, Trash(*second_copy)));
  EXPECT_FALSE(ObjectExists(second.object));
  EXPECT_EQ(Used(), 28u);  // now the original's charge goes back
}

TEST_P(RecycleBinTest, TheSecondOfTwoTrashedCopiesToBePurgedRemovesTheObject) {
  Folder("", "backup");
  Matter original = Uploaded("", "a.txt", "shared bytes");
  auto copy = vfs_->Copy(owner_, original.alias, "backup/");
  ASSERT_TRUE(copy) << ErrorOf(copy);
  std::string first = Trash(original), second = Trash(*copy);
  SetQuota(kOwner, 100, 40);

  ASSERT_TRUE(bin_.Delete(owner_, first));
  EXPECT_TRUE(ObjectExists(original.object));  // the copy can still be recovered
  EXPECT_EQ(Used(), 40u);
  ASSERT_TRUE(bin_.Delete(owner_, second));
  EXPECT_FALSE(ObjectExists(original.object));
  EXPECT_EQ(Used(), 28u);  // refunded once, not once per holder
}

// Only confirmed uploads were charged, so only they are refunded: not a
// folder's declared size, not a file whose bytes never came.
TEST_P(RecycleBinTest, PurgesRefundOnlyWhatWasCharged) {
  Matter huge = model::NewMatter(kOwner, store_.id, "huge");
  huge.dir_type = 2;
  huge.size = 1'000'000'000'000;
  ASSERT_TRUE(vfs_->Create(huge));
  Matter inside = Uploaded("huge/", "inside.txt", "four");
  Matter never = File("", "never.txt", 30);
  ASSERT_TRUE(vfs_->Create(never));
  Matter kept = Uploaded("", "kept.txt", "twelve bytes");
  EXPECT_EQ(Used(), 16u);

  ASSERT_TRUE(bin_.Delete(owner_, Trash(never)));
  EXPECT_EQ(Used(), 16u);
  ASSERT_TRUE(bin_.Delete(owner_, Trash(huge)));
  EXPECT_EQ(Used(), 12u);  // inside.txt's 4 bytes only
  EXPECT_FALSE(ObjectExists(inside.object));
  EXPECT_TRUE(ObjectExists(kept.object));
}

// Two purges of one item (two requests, two processes) refund once.
TEST_P(RecycleBinTest, AnItemIsRefundedOnce) {
  Matter file = Uploaded("", "a.txt", "0123456789");
  std::string alias = Trash(file);
  SetQuota(kOwner, 100, 50);
  auto item = bins_.Find(alias);
  ASSERT_TRUE(item) << ErrorOf(item);
  const std::vector<std::string> keys{file.object};
  auto refund = bins_.Purge(*item, keys);
  ASSERT_TRUE(refund) << ErrorOf(refund);
  EXPECT_EQ(*refund, 10);
  EXPECT_EQ(ErrorOf(bins_.Purge(*item, keys)), "record not found");
  EXPECT_EQ(Used(), 40u);
  EXPECT_FALSE(InBin(alias));
}

TEST_P(RecycleBinTest, EmptyingTheBinStopsAtTheFirstFailure) {
  Matter one = Uploaded("", "one.txt", "1"), two = Uploaded("", "two.txt", "2"),
         three = Uploaded("", "three.txt", "3");
  std::string first = Trash(one), second = Trash(two), third = Trash(three);
  ASSERT_TRUE(bin_.Clean(0, kOwner));  // no storage matches no item
  EXPECT_EQ(Items().size(), 3u);

  // The middle item's matter vanishes (as if purged by hand).
  Direct([&](db::Session& s) {
    ASSERT_TRUE(s.Exec("DELETE FROM moku_matter WHERE id = ?", {two.id}));
  });
  SetQuota(kOwner, 100, 10);
  EXPECT_EQ(ErrorOf(bin_.Clean(store_.id, kOwner)), "record not found");
  EXPECT_FALSE(InBin(third));  // newest first
  EXPECT_TRUE(InBin(second));
  EXPECT_TRUE(InBin(first));
  EXPECT_FALSE(ObjectExists(three.object));
  EXPECT_TRUE(ObjectExists(one.object));
  EXPECT_EQ(Used(), 9u);

  Direct([&](db::Session& s) {
    ASSERT_TRUE(
        s.Exec("UPDATE moku_recycle SET deleted_at = ? WHERE alias = ?", {now_.DbText(), second}));
  });
  ASSERT_TRUE(bin_.Clean(store_.id, kOwner));
  EXPECT_TRUE(Items().empty());
  EXPECT_FALSE(ObjectExists(one.object));
}

INSTANTIATE_TEST_SUITE_P(Engines, RecycleBinTest, ::testing::ValuesIn(db::testing::Engines()),
                         db::testing::EngineName());

}  // namespace
}  // namespace moku::usecase
