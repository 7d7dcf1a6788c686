/*
 * Runs the sweep lookups against real rows on each engine the suite is instantiated for, checking
 * which asked values come back and how many database exchanges that takes. The fixture's wrappers
 * turn each answer into a sorted list, so a test files its rows, asks for a mix of held and unheld
 * values and compares whole lists. Exchange counts are differences of the database's running
 * round-trip counter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/table.h"
#include "repo/sweep_repo.h"
#include "repo/testing.h"

namespace moku::repo {
namespace {

using model::Matter;
using testing::ErrorOf;
using Keys = std::vector<std::string>;

class SweepLookups : public testing::ObjectRowsTest {
 protected:
  // A KeySet has no fixed order, so it is sorted before comparing. A failed lookup is recorded as
  // a test failure and yields an empty list.
  static Keys Sorted(const util::Result<KeySet>& held) {
    EXPECT_TRUE(held) << ErrorOf(held);
    if (!held) return {};
    Keys keys(held->begin(), held->end());
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  Keys HeldObjects(const Keys& keys) const { return Sorted(lookups_.HeldObjects(keys)); }
  Keys HeldUploads(const Keys& ids) const { return Sorted(lookups_.HeldUploads(ids)); }

  // Exchanges with the database `work` took.
  template <class F>
  std::uint64_t Exchanges(F&& work) {
    const std::uint64_t before = db_->RoundTrips();
    work();
    return db_->RoundTrips() - before;
  }

  SweepDBQuery lookups_{db::QueryFactory{}};
};

TEST_P(SweepLookups, AKeyIsHeldByAnyMatterRowOrRecycleBinRow) {
  File("r/live");
  Trash(File("r/trashed"));
  File("r/copy", 1);
  File("r/copy", 2);  // a copy on another storage sharing the bucket
  File("r/pending", 1, false);
  BinItem("r/binned");
  BinItem("r/left-the-bin", true);
  File("r/Case");
  File("r/blank");
  // An engine that ignores case or trailing blanks may return the row "r/blank" for "r/blank ";
  // that text was not asked for, so the lookup drops it.
  const Keys asked{"r/live",         "r/trashed", "r/copy", "r/pending", "r/binned",
                   "r/left-the-bin", "r/orphan",  "r/case", "r/blank ",  "r/Case"};
  // Byte order puts "r/Case" first, since capitals sort before small letters.
  EXPECT_EQ(HeldObjects(asked), (Keys{"r/Case", "r/binned", "r/copy", "r/left-the-bin", "r/live",
                                      "r/pending", "r/trashed"}));
  EXPECT_EQ(HeldObjects({}), Keys{});
  EXPECT_EQ(HeldObjects({"r/nothing"}), Keys{});
}

TEST_P(SweepLookups, AnUploadIsHeldOnlyByALiveFileStillWaitingForItsParts) {
  File("r/a", 1, false, "id-waiting");
  Trash(File("r/b", 1, false, "id-trashed"));
  File("r/c", 1, true, "id-completed");
  File("r/d", 2, false, "id-other-storage");
  File("r/e", 1, false, "ID-Case");
  EXPECT_EQ(HeldUploads({"id-waiting", "id-trashed", "id-completed", "id-other-storage", "id-case",
                         "id-unknown"}),
            (Keys{"id-other-storage", "id-waiting"}));
}

// A page of keys is one statement, the same statement whatever the page's
// length: 2,500 keys are three exchanges once the statement is prepared.
TEST_P(SweepLookups, APageOfKeysIsOneExchange) {
  Keys keys;
  for (int i = 0; i < 2500; ++i) keys.push_back(fmt::format("r/k{:04}", i));
  // Held keys sit at the batch edges: 0 and 999 bound the first batch, 1000 opens the second and
  // 2499 ends the short third.
  for (int i : {0, 999, 1000, 2499}) File(keys[static_cast<std::size_t>(i)]);
  File("r/u", 1, false, "u-1234");
  ASSERT_EQ(HeldObjects({"r/k0000"}), Keys{"r/k0000"});  // prepares where statements are kept
  ASSERT_EQ(HeldUploads({"u-1234"}), Keys{"u-1234"});

  EXPECT_EQ(Exchanges([&] {
              EXPECT_EQ(HeldObjects(Keys(keys.begin(), keys.begin() + 1000)),
                        (Keys{"r/k0000", "r/k0999"}));
            }),
            1u);
  // Two keys are padded to a full list of 1000, so the prepared statement fits again.
  EXPECT_EQ(Exchanges([&] { EXPECT_EQ(HeldObjects({"r/k1000", "r/x"}), Keys{"r/k1000"}); }), 1u);
  EXPECT_EQ(Exchanges([&] {
              EXPECT_EQ(HeldObjects(keys), (Keys{"r/k0000", "r/k0999", "r/k1000", "r/k2499"}));
            }),
            3u);
  // 1201 ids make batches of 1000 and 201, hence two exchanges. The loop stops at "u-1199", so
  // "u-1234" occurs once.
  Keys ids{"u-1234"};
  for (int i = 0; i < 1200; ++i) ids.push_back(fmt::format("u-{}", i));
  EXPECT_EQ(Exchanges([&] { EXPECT_EQ(HeldUploads(ids), Keys{"u-1234"}); }), 2u);
}

INSTANTIATE_TEST_SUITE_P(Engines, SweepLookups, ::testing::ValuesIn(db::testing::Engines()),
                         db::testing::EngineName());

}  // namespace
}  // namespace moku::repo
