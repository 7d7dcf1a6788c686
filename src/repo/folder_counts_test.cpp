// The folder counts against a fresh count after writes made by plain SQL,
// and pages read by the keyset cursor against pages read by offset, on each
// engine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "model/folder_counts.h"
#include "repo/matter_repo.h"
#include "repo/testing.h"

namespace moku::repo {
namespace {

using model::Matter;

// One row written by plain SQL. Binds: uid, sid, alias, name, dirtype,
// parent, uploaded_at (text or null), created_at, updated_at.
constexpr const char* kInsert =
    "INSERT INTO moku_matter (uid, sid, is_public, alias, name, type, size, v_click, dirtype, "
    "parent, object, uploaded_at, created_at, updated_at, deleted_at, trashed_by, charged, upload_id, part_size) "
    "VALUES (?, ?, 0, ?, ?, 'text/plain', 1, 0, ?, ?, '', ?, ?, ?, NULL, '', 0, '', 0)";
constexpr const char* kFreshCount =
    "SELECT COUNT(*) FROM moku_matter WHERE uid = ? AND sid = ? AND parent = ? AND "
    "deleted_at IS NULL AND uploaded_at IS NOT NULL";
constexpr const char* kNow = "2024-03-15 01:30:05";

struct Folder {
  std::int64_t uid;
  std::int64_t sid;
  std::string path;
};

// The folders the writes below touch, and neighbours they must leave alone.
const Folder kFolders[] = {
    {1, 1, ""},   {1, 1, "a/"}, {1, 1, "a/b/"}, {1, 1, "a/c/"},
    {1, 2, "a/"}, {2, 1, "a/"}, {1, 1, "a/ "},
};

// A write by plain SQL, as the clean job, a restore or a bulk load makes
// them; each runs after the ones above it.
struct Write {
  const char* what;
  const char* sql;
};

const Write kWrites[] = {
    {"trash two files",
     "UPDATE moku_matter SET deleted_at = '2024-03-16 00:00:00', trashed_by = "
     "'t1' WHERE parent = 'a/' AND name IN ('f2', 'f3') AND uid = 1"},
    {"restore one", "UPDATE moku_matter SET deleted_at = NULL, trashed_by = '' WHERE name = 'f2'"},
    {"confirm an upload",
     "UPDATE moku_matter SET uploaded_at = '2024-03-16 00:00:00' WHERE name = 'pending'"},
    {"unconfirm it again", "UPDATE moku_matter SET uploaded_at = NULL WHERE name = 'pending'"},
    {"move a subtree", "UPDATE moku_matter SET parent = 'a/c/' WHERE parent = 'a/b/' AND uid = 1"},
    {"move a file up", "UPDATE moku_matter SET parent = '' WHERE name = 'f4' AND uid = 1"},
    {"change another owner's file", "UPDATE moku_matter SET uid = 1 WHERE uid = 2"},
    {"touch what the counts ignore",
     "UPDATE moku_matter SET v_click = v_click + 1, name = name, parent = parent"},
    {"trash a whole folder in one statement",
     "UPDATE moku_matter SET deleted_at = '2024-03-17 00:00:00', trashed_by = 't2' WHERE "
     "parent = 'a/c/' AND deleted_at IS NULL"},
    {"purge the trashed", "DELETE FROM moku_matter WHERE deleted_at IS NOT NULL AND name = 'f3'"},
    {"restore the folder", "UPDATE moku_matter SET deleted_at = NULL WHERE trashed_by = 't2'"},
    {"delete live rows", "DELETE FROM moku_matter WHERE parent = 'a/c/' AND name IN ('g1', 'g2')"},
    {"trash and move at once",
     "UPDATE moku_matter SET parent = 'a/b/', deleted_at = '2024-03-18 00:00:00' WHERE "
     "name = 'f5'"},
    {"delete everything", "DELETE FROM moku_matter"},
};

class FolderCounts : public testing::RepoTest {
 protected:
  void Insert(std::int64_t uid, std::int64_t sid, const std::string& parent,
              const std::string& name, bool dir = false, bool confirmed = true) {
    Direct([&](db::Session& s) {
      db::Value uploaded = confirmed ? db::Value(std::string(kNow)) : db::Value(db::Null{});
      auto done = s.Exec(kInsert, {uid, sid, fmt::format("{}-{}-{}{}", uid, sid, parent, name),
                                   name, std::int64_t{dir ? 2 : 0}, parent, uploaded,
                                   std::string(kNow), std::string(kNow)});
      ASSERT_TRUE(done) << done.error().Message();
    });
  }

  // The folder as the counts, a fresh count and the listing see it.
  struct Seen {
    std::int64_t kept = 0;
    std::int64_t fresh = 0;
    std::int64_t listed = 0;
  };

  Seen See(const Folder& f) {
    Seen seen;
    Direct([&](db::Session& s) {
      auto kept = s.QueryInt(model::FolderCountQuery(s.dialect()), {f.uid, f.sid, f.path});
      ASSERT_TRUE(kept) << kept.error().Message();
      auto fresh = s.QueryInt(kFreshCount, {f.uid, f.sid, f.path});
      ASSERT_TRUE(fresh) << fresh.error().Message();
      seen.kept = *kept;
      seen.fresh = *fresh;
    });
    // A page of one row, full whenever there is a row, asks for the count.
    auto page = repo_.FindAll({.page = {.limit = 1}, .sid = f.sid, .uid = f.uid, .dir = f.path});
    EXPECT_TRUE(page) << page.error().Message();
    if (page) seen.listed = page->total;
    return seen;
  }

  void ExpectTrue(const std::string& when) {
    for (const Folder& f : kFolders) {
      Seen seen = See(f);
      EXPECT_EQ(seen.kept, seen.fresh) << when << ": " << f.uid << "/" << f.sid << "/" << f.path;
      EXPECT_EQ(seen.listed, seen.fresh) << when << ": " << f.uid << "/" << f.sid << "/" << f.path;
    }
  }

  // The ids of the folder's listing read in pages of `size` by offset, or
  // by the cursor; each page's total must be the folder's.
  std::vector<std::int64_t> ReadAll(const std::string& dir, std::int64_t size, bool by_cursor,
                                    std::int64_t expected_total) {
    std::vector<std::int64_t> ids;
    for (int pages = 0; pages < 100; ++pages) {
      MatterListOption option{.page = {.limit = size}, .sid = 1, .uid = 1, .dir = dir};
      if (by_cursor && !ids.empty()) option.after = ids.back();
      if (!by_cursor) option.page.offset = static_cast<std::int64_t>(ids.size());
      auto page = repo_.FindAll(option);
      EXPECT_TRUE(page) << page.error().Message();
      if (!page) break;
      EXPECT_EQ(page->total, expected_total) << "page size " << size << " at " << ids.size();
      for (const Matter& m : page->rows) ids.push_back(m.id);
      if (static_cast<std::int64_t>(page->rows.size()) < size) break;
    }
    return ids;
  }

  MatterDBQuery repo_{db::QueryFactory(), [this] { return now_; }};
};

TEST_P(FolderCounts, StayTrueThroughWritesBySql) {
  Insert(1, 1, "", "a", true);
  for (int i = 1; i <= 5; ++i) Insert(1, 1, "a/", fmt::format("f{}", i));
  Insert(1, 1, "a/", "pending", false, false);
  Insert(1, 1, "a/", "b", true);
  Insert(1, 1, "a/", "c", true);
  for (int i = 1; i <= 3; ++i) Insert(1, 1, "a/b/", fmt::format("g{}", i));
  Insert(1, 2, "a/", "other-storage");
  Insert(2, 1, "a/", "other-owner");
  Insert(1, 1, "a/ ", "trailing-blank");
  ExpectTrue("inserted");
  for (const Write& write : kWrites) {
    Direct([&](db::Session& s) {
      auto done = s.Exec(write.sql);
      ASSERT_TRUE(done) << write.what << ": " << done.error().Message();
    });
    ExpectTrue(write.what);
  }
}

// Counts made before the triggers existed, or broken by hand, are counted
// afresh when the triggers are put back at the next start.
TEST_P(FolderCounts, AreCountedAfreshWhenTheTriggersWereMissing) {
  for (int i = 1; i <= 4; ++i) Insert(1, 1, "a/", fmt::format("f{}", i));
  Direct([&](db::Session& s) {
    ASSERT_TRUE(
        s.Exec("DROP TRIGGER IF EXISTS moku_folder_count_insert" +
               std::string(Sqlite() || GetParam().name == "mariadb" ? "" : " ON moku_matter")));
    ASSERT_TRUE(s.Exec("UPDATE moku_folder_count SET entries = 99"));
  });
  Insert(1, 1, "a/", "f5");
  ASSERT_TRUE(model::EnsureFolderCounts(*db_));
  ExpectTrue("triggers restored");
  Insert(1, 1, "a/", "f6");
  ExpectTrue("inserted after");
  ASSERT_TRUE(model::EnsureFolderCounts(*db_));  // a second start changes nothing
  EXPECT_EQ(See({1, 1, "a/"}).kept, 6);
}

TEST_P(FolderCounts, PagesByCursorMatchPagesByOffset) {
  // Folders and files interleaved by id, beside rows the listing leaves out.
  for (int i = 0; i < 23; ++i) Insert(1, 1, "d/", fmt::format("m{:02}", i), i % 3 == 0);
  Insert(1, 1, "d/", "pending", false, false);
  Insert(1, 1, "d/x/", "below");
  Insert(1, 2, "d/", "other-storage");
  Direct([](db::Session& s) {
    ASSERT_TRUE(
        s.Exec("UPDATE moku_matter SET deleted_at = '2024-03-16 00:00:00' WHERE "
               "name IN ('m04', 'm09')"));
  });
  auto all = repo_.FindAll({.sid = 1, .uid = 1, .dir = "d/"});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->total, 21);
  std::vector<std::int64_t> expected;
  for (const Matter& m : all->rows) expected.push_back(m.id);
  for (std::int64_t size : {1, 2, 7, 20, 21, 22, 500}) {
    EXPECT_EQ(ReadAll("d/", size, false, 21), expected) << "by offset, page size " << size;
    EXPECT_EQ(ReadAll("d/", size, true, 21), expected) << "by cursor, page size " << size;
  }
}

// A cursor trashed or moved away since its page was read still marks its
// place; a cursor that names no matter of the owner's storage is refused.
TEST_P(FolderCounts, CursorKeepsItsPlaceOrIsRefused) {
  for (int i = 0; i < 6; ++i) Insert(1, 1, "d/", fmt::format("m{}", i), i == 2);
  Insert(2, 1, "d/", "theirs");
  auto all = repo_.FindAll({.sid = 1, .uid = 1, .dir = "d/"});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->rows.size(), 6u);
  const Matter& cursor = all->rows[2];
  Direct([&](db::Session& s) {
    ASSERT_TRUE(
        s.Exec("UPDATE moku_matter SET deleted_at = '2024-03-16 00:00:00', parent = 'e/' "
               "WHERE id = ?",
               {cursor.id}));
  });
  auto rest =
      repo_.FindAll({.page = {.limit = 10}, .sid = 1, .uid = 1, .dir = "d/", .after = cursor.id});
  ASSERT_TRUE(rest) << rest.error().Message();
  std::vector<std::int64_t> ids, expected{all->rows[3].id, all->rows[4].id, all->rows[5].id};
  for (const Matter& m : rest->rows) ids.push_back(m.id);
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(rest->total, 5);

  std::int64_t theirs = 0;
  Direct([&](db::Session& s) {
    auto id = s.QueryInt("SELECT id FROM moku_matter WHERE name = 'theirs'");
    ASSERT_TRUE(id);
    theirs = *id;
  });
  for (std::int64_t bad : {theirs, theirs + 1000}) {
    auto refused =
        repo_.FindAll({.page = {.limit = 10}, .sid = 1, .uid = 1, .dir = "d/", .after = bad});
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().Message(), kAfterNotFound);
    EXPECT_EQ(refused.error().Kind(), util::ErrorKind::kInvalid);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, FolderCounts, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace moku::repo
