/*
 * Checks the recycle bin, storage and quota repositories against a real database, once for each
 * engine. A test acts through the repository's own calls and, where these hide a row or cannot
 * create one, reads or writes the table through a direct session. Times are compared with the
 * fixture's clock, which some tests move forward between an insert and an update to tell the two
 * stamps apart. Failures are compared by message.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "db/table.h"
#include "repo/recycle_bin_repo.h"
#include "repo/storage_repo.h"
#include "repo/testing.h"
#include "repo/user_repo.h"

namespace moku::repo {
namespace {

using model::Matter;
using model::RecycleBin;
using model::Storage;
using model::UserStorage;
using testing::At;

class RecycleBinRepo : public testing::RepoTest {
 protected:
  // Stores only the recycle-bin item; the matter it is built from never reaches the database. Its
  // id comes from the length of the name, so "a" and "b" both get 101 and "report.pdf" gets 110.
  RecycleBin Add(std::int64_t uid, std::int64_t sid, const std::string& name) {
    Matter m = model::NewMatter(uid, sid, name);
    m.id = 100 + static_cast<std::int64_t>(name.size());
    RecycleBin item = m.BuildRecycleBinItem();
    auto created = repo_.Create(item);
    EXPECT_TRUE(created) << (created ? "" : created.error().Message());
    return item;
  }

  RecycleBinDBQuery repo_{db::QueryFactory{}};
};

TEST_P(RecycleBinRepo, FindAllListsOneOwnersStorageNewestFirst) {
  Add(5, 0, "a");
  Add(5, 0, "b");
  Add(5, 1, "d");
  Add(5, 0, "c");
  Add(6, 0, "e");
  // Adds a fourth item for this owner and storage and removes it at once, so the expected total of
  // 3 also shows that removed items are not counted.
  ASSERT_TRUE(repo_.Delete(Add(5, 0, "restored").alias));

  // The positional options read as page offset and limit, then sid, then uid. With offset 2 and
  // limit 2, the list c, b, a leaves only "a", while the total still counts all three.
  const struct {
    RecycleBinFindOptions options;
    std::vector<std::string> names;
    std::int64_t total;
  } cases[] = {
      {{.sid = 0, .uid = 5}, {"c", "b", "a"}, 0},  // no page size: every item, no total
      {{{0, 500}, 0, 5}, {"c", "b", "a"}, 3},
      {{{0, 2}, 0, 5}, {"c", "b"}, 3},
      {{{2, 2}, 0, 5}, {"a"}, 3},
      {{{0, 500}, 1, 5}, {"d"}, 1},
      {{{0, 500}, 0, 6}, {"e"}, 1},
      {{{0, 500}, 0, 0}, {}, 0},  // uid 0 filters too
  };
  for (const auto& c : cases) {
    auto page = repo_.FindAll(c.options);
    ASSERT_TRUE(page) << page.error().Message();
    std::vector<std::string> names;
    for (const RecycleBin& item : page->rows) names.push_back(item.name);
    std::string label = fmt::format("uid {} sid {} page {}/{}", c.options.uid, c.options.sid,
                                    c.options.page.offset, c.options.page.limit);
    EXPECT_EQ(names, c.names) << label;
    EXPECT_EQ(page->total, c.total) << label;
  }
}

TEST_P(RecycleBinRepo, FindCreateAndDeleteByAlias) {
  RecycleBin item = Add(5, 1, "report.pdf");
  EXPECT_GT(item.id, 0);
  auto found = repo_.Find(item.alias);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->name, "report.pdf");
  EXPECT_EQ(found->created_at, now_);

  auto missing = repo_.Delete("no-such-alias-00");
  ASSERT_FALSE(missing);
  EXPECT_EQ(testing::ErrorOf(missing), "record not found");
  EXPECT_TRUE(repo_.Find(item.alias));  // nothing changed

  ASSERT_TRUE(repo_.Delete(item.alias));
  EXPECT_EQ(testing::ErrorOf(repo_.Find(item.alias)), "record not found");
  EXPECT_EQ(testing::ErrorOf(repo_.Delete(item.alias)), "record not found");
  Direct([&](db::Session& s) {  // a soft deletion: the row stays
    // The last value lifts the filter on soft-deleted rows; without it First would not find this
    // one.
    auto row = db::Table<RecycleBin>(RecycleBin::Describe()).First(s, {"id = ?", {item.id}, true});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->deleted_at, now_);
  });
}

class StorageRepo : public testing::RepoTest {
 protected:
  // Leaves status and region unset, so that a test can see the defaults an insert fills in.
  Storage Make(const std::string& name) {
    Storage s;
    s.mode = 1;
    s.name = name;
    s.title = "Title " + name;
    s.bucket = "bucket";
    s.provider = "s3";
    s.endpoint = "s3.example.com";
    s.access_key = "AK";
    s.secret_key = "abcdef";
    return s;
  }

  StorageDBQuery repo_{db::QueryFactory{}};
};

TEST_P(StorageRepo, CreateRefusesOnlyALiveName) {
  Storage first = Make("main");
  ASSERT_TRUE(repo_.Create(first));
  EXPECT_GT(first.id, 0);
  EXPECT_EQ(first.status, 1);  // insert defaults for zero values
  EXPECT_EQ(first.region, "auto");
  Storage stored = repo_.Find(first.id).value();
  EXPECT_EQ(stored.status, 1);
  EXPECT_EQ(stored.region, "auto");

  Storage twin = Make("main");
  auto refused = repo_.Create(twin);
  ASSERT_FALSE(refused);
  EXPECT_EQ(testing::ErrorOf(refused), "storage already exist");
  // A limit of -1 lists every live storage, so a single row shows that the refused twin was not
  // stored.
  EXPECT_EQ(repo_.FindAll({0, -1}).value().rows.size(), 1u);

  ASSERT_TRUE(repo_.Delete(first.id));
  Storage again = Make("main");
  ASSERT_TRUE(repo_.Create(again));  // the old one is soft-deleted
  EXPECT_NE(again.id, first.id);

  // With `again` these make four live storages; the deleted "main" is in neither the rows nor the
  // total. A limit of 0 gives no rows but still the total, unlike the recycle bin, where it lists
  // everything. Offset 3 with limit 2 leaves one row.
  for (const char* name : {"b", "c", "d"}) {
    Storage more = Make(name);
    ASSERT_TRUE(repo_.Create(more));
  }
  const struct {
    StorageFindOptions options;
    std::size_t rows;
    std::int64_t total;
  } pages[] = {{{0, 0}, 0, 4}, {{0, 10}, 4, 4}, {{1, 2}, 2, 4}, {{3, 2}, 1, 4}, {{0, -1}, 4, 4}};
  for (const auto& p : pages) {
    auto page = repo_.FindAll(p.options);
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(page->rows.size(), p.rows) << p.options.offset << "/" << p.options.limit;
    EXPECT_EQ(page->total, p.total) << p.options.offset << "/" << p.options.limit;
  }
}

TEST_P(StorageRepo, UpdateOverwritesEveryColumnButKeepsAMaskedSecret) {
  Storage storage = Make("main");
  ASSERT_TRUE(repo_.Create(storage));
  const util::Time created = now_;
  // Moves the clock on after the insert, so that the creation and update times checked below
  // differ.
  now_ = At("2024-03-16 08:00:00");

  // Pairs the secret sent with the one expected afterwards. Three leading asterisks keep the
  // stored secret, even with text after them; one or two are stored as typed, and an empty secret
  // clears it.
  const std::pair<std::string, std::string> secrets[] = {
      {"***", "abcdef"}, {"******", "abcdef"}, {"***typed", "abcdef"},
      {"**", "**"},      {"*", "*"},           {"new-key", "new-key"},
      {"", ""},
  };
  for (const auto& [sent, kept] : secrets) {
    // Puts the known secret back before each case. Otherwise a masked value would keep whatever
    // the case before it had left, such as "**".
    Storage reset = repo_.Find(storage.id).value();
    reset.secret_key = "abcdef";
    ASSERT_TRUE(repo_.Update(storage.id, reset));
    Storage edit = repo_.Find(storage.id).value();
    edit.secret_key = sent;
    ASSERT_TRUE(repo_.Update(storage.id, edit));
    EXPECT_EQ(repo_.Find(storage.id).value().secret_key, kept) << sent;
  }

  // Zero values are written as they are; the creation time stays.
  Storage edit = Make("renamed");
  edit.status = 0;
  edit.region = "";
  edit.mode = 2;
  edit.is_signed = 1;
  edit.created = At("2000-01-01 00:00:00");
  ASSERT_TRUE(repo_.Update(storage.id, edit));
  Storage read = repo_.Find(storage.id).value();
  EXPECT_EQ(read.name, "renamed");
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(read.region, "");
  EXPECT_EQ(read.mode, 2);
  EXPECT_EQ(read.is_signed, 1);
  EXPECT_EQ(read.created, created);
  EXPECT_EQ(read.updated, now_);

  // The first id never existed; the second is deleted just before its update. Both must give the
  // same refusal.
  for (std::int64_t id : {std::int64_t{9999}, storage.id}) {
    if (id == storage.id) {
      ASSERT_TRUE(repo_.Delete(id));
    }
    auto missing = repo_.Update(id, edit);
    ASSERT_FALSE(missing);
    EXPECT_EQ(testing::ErrorOf(missing), "storage not found");
  }
}

TEST_P(StorageRepo, DeleteLeavesTheStoragesFilesAlone) {
  Storage storage = Make("main");
  ASSERT_TRUE(repo_.Create(storage));
  // The file is inserted straight into the matter table, tied to the storage only by its sid.
  Direct([&](db::Session& s) {
    Matter m = model::NewMatter(1, storage.id, "kept.txt");
    ASSERT_TRUE(db::Table<Matter>(Matter::Describe()).Insert(s, m));
  });
  ASSERT_TRUE(repo_.Delete(storage.id));
  EXPECT_EQ(testing::ErrorOf(repo_.Find(storage.id)), "record not found");
  Direct([&](db::Session& s) {
    EXPECT_EQ(*db::Table<Matter>(Matter::Describe()).Count(s, {"sid = ?", {storage.id}}), 1);
  });
  for (std::int64_t id : {storage.id, std::int64_t{9999}}) {
    auto missing = repo_.Delete(id);
    ASSERT_FALSE(missing);
    EXPECT_EQ(testing::ErrorOf(missing), "storage not exist");
  }
}

class QuotaRepo : public testing::RepoTest {
 protected:
  // Inserts the quota row directly, so that a test can start from any used amount.
  void Quota(std::int64_t uid, std::uint64_t used) {
    Direct([&](db::Session& s) {
      UserStorage quota;
      quota.uid = uid;
      quota.max = UserStorage::kDefaultMax;
      quota.used = used;
      ASSERT_TRUE(quotas_.Insert(s, quota));
    });
  }

  // Builds a matter in memory only; the quota calls are given it without a stored row behind it.
  static Matter File(std::int64_t uid, std::int64_t size) {
    Matter m = model::NewMatter(uid, 1, "f.bin");
    m.size = size;
    return m;
  }

  // A missing row returns 0 but also fails the test, so it cannot pass for an empty quota.
  std::uint64_t Used(std::int64_t uid) {
    auto quota = repo_.GetUserStorage(uid);
    EXPECT_TRUE(quota) << quota.error().Message();
    return quota ? quota->used : 0;
  }

  db::Table<UserStorage> quotas_{UserStorage::Describe()};
  UserDBQuery repo_{db::QueryFactory{}};
};

TEST_P(QuotaRepo, DecrementsStopAtZeroAndIncrementsAdd) {
  Quota(1, 100);
  now_ = At("2024-03-16 08:00:00");
  // Taking 150 from 100 stops at 0, so the increment that follows gives 150. Had the shortfall
  // been carried over, it would give 100.
  ASSERT_TRUE(repo_.UserStorageUsedDecr(File(1, 150)));
  EXPECT_EQ(Used(1), 0u);
  ASSERT_TRUE(repo_.UserStorageUsedIncr(File(1, 150)));
  EXPECT_EQ(Used(1), 150u);
  EXPECT_EQ(repo_.GetUserStorage(1).value().updated, now_);

  // The last case starts above the 32-bit range, so a narrowed column or bind would show.
  const struct {
    std::uint64_t used;
    std::int64_t size;
    std::uint64_t left;
  } decrements[] = {
      {100, 40, 60},
      {100, 100, 0},
      {100, 0, 100},
      {0, 5, 0},
      {100, -1, 0},  // sizes compare as unsigned: a negative one takes everything
      {5000000000, 1, 4999999999},
  };
  std::int64_t uid = 10;
  for (const auto& d : decrements) {
    // Each case gets a row of its own, for owners 11 to 16, clear of the other owners used in this
    // test.
    Quota(++uid, d.used);
    ASSERT_TRUE(repo_.UserStorageUsedDecr(File(uid, d.size)));
    EXPECT_EQ(Used(uid), d.left) << d.used << " - " << d.size;
  }

  // The two calls differ when the owner has no quota row: a decrement refuses, while an increment
  // succeeds and creates nothing.
  auto missing = repo_.UserStorageUsedDecr(File(99, 1));
  ASSERT_FALSE(missing);
  EXPECT_EQ(testing::ErrorOf(missing), "record not found");
  ASSERT_TRUE(repo_.UserStorageUsedIncr(File(99, 1)));  // no row, nothing to add to
  EXPECT_EQ(testing::ErrorOf(repo_.GetUserStorage(99)), "record not found");

  // An increment on a soft-deleted quota also succeeds without effect. The row has to be read
  // unscoped to see that it still holds 70.
  Quota(50, 70);
  Direct([&](db::Session& s) {
    ASSERT_TRUE(quotas_.SoftDelete(s, {"uid = ?", {std::int64_t{50}}}));
  });
  ASSERT_TRUE(repo_.UserStorageUsedIncr(File(50, 1)));
  Direct([&](db::Session& s) {
    EXPECT_EQ(quotas_.First(s, {"uid = ?", {std::int64_t{50}}, true})->used, 70u);
  });
}

// Each thread's calls lease sessions of their own from the pool.
TEST_P(QuotaRepo, ConcurrentChangesNeitherLoseUpdatesNorPassZero) {
  Quota(1, 10000);
  Quota(2, 100);
  Quota(3, 0);
  // Makes 200 rounds in all. Owner 1 loses 1400 of 10000 and ends at 8600, and owner 3 gains 600.
  // Owner 2 has only 100, so 14 decrements leave 2, the next one reaches 0 and the rest must stay
  // there.
  constexpr int kThreads = 8, kRounds = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < kRounds; ++i) {
        EXPECT_TRUE(repo_.UserStorageUsedDecr(File(1, 7)));
        EXPECT_TRUE(repo_.UserStorageUsedDecr(File(2, 7)));
        EXPECT_TRUE(repo_.UserStorageUsedIncr(File(3, 3)));
      }
    });
  }
  // All threads must finish before the totals are read, and before the fixture they use through
  // `this` goes away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(Used(1), 10000u - kThreads * kRounds * 7);
  EXPECT_EQ(Used(2), 0u);
  EXPECT_EQ(Used(3), static_cast<std::uint64_t>(kThreads * kRounds * 3));
}

INSTANTIATE_TEST_SUITE_P(Engines, RecycleBinRepo, ::testing::ValuesIn(db::testing::Engines()),
                         db::testing::EngineName());
INSTANTIATE_TEST_SUITE_P(Engines, StorageRepo, ::testing::ValuesIn(db::testing::Engines()),
                         db::testing::EngineName());
INSTANTIATE_TEST_SUITE_P(Engines, QuotaRepo, ::testing::ValuesIn(db::testing::Engines()),
                         db::testing::EngineName());

}  // namespace
}  // namespace moku::repo
