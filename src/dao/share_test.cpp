/*
 * Exercises ShareDao on each engine that Engines() yields, first the listing by owner, then one
 * share's life from creation to removal. The base fixture installs a new scratch database before
 * each test, so the tests start without shares and can rely on ids and counts.
 */
#include "dao/share.h"
#include "dao/testing.h"

namespace moku::dao {
namespace {

using testing::Message;

class ShareDaoTest : public testing::DaoTest {
 protected:
  ShareDao shares_;
};

TEST_P(ShareDaoTest, FindAllListsTheOwnersSharesNewestFirst) {
  for (int i = 1; i <= 10; ++i) {
    model::Share share;
    // Owner 1 gets shares 3, 7 and 9; a listing that ignored the owner would total 10.
    share.uid = (i == 3 || i == 7 || i == 9) ? 1 : 2;
    share.alias = "alias" + std::to_string(i);
    share.secret = i == 7 ? "abcde" : "";
    ASSERT_TRUE(shares_.Create(share));
    ASSERT_EQ(share.id, i);
  }
  auto page = shares_.FindAll(1);
  ASSERT_TRUE(page) << Message(page);
  EXPECT_EQ(page->total, 3);
  std::vector<std::int64_t> ids;
  for (const auto& share : page->rows) {
    ids.push_back(share.id);
    // The test never sets is_protected, so the flag read back must follow from the secret, which
    // only share 7 has.
    EXPECT_EQ(share.is_protected, share.id == 7) << share.id;
  }
  EXPECT_EQ(ids, (std::vector<std::int64_t>{9, 7, 3}));
  auto none = shares_.FindAll(5);
  ASSERT_TRUE(none) << Message(none);
  EXPECT_TRUE(none->rows.empty());
  EXPECT_EQ(none->total, 0);
}

TEST_P(ShareDaoTest, LookupsUpdateAndDelete) {
  model::Share share;
  share.uid = 1;
  share.alias = "Ab3dEf7hIj2k";
  share.matter = "m1";
  share.name = "report.pdf";
  share.secret = "s3cr7";
  ASSERT_TRUE(shares_.Create(share));

  auto by_alias = shares_.FindByAlias("Ab3dEf7hIj2k");
  ASSERT_TRUE(by_alias) << Message(by_alias);
  EXPECT_EQ(by_alias->id, share.id);
  EXPECT_TRUE(by_alias->is_protected);
  // The same letters in lower case must miss, whatever an engine's default collation does.
  EXPECT_EQ(Message(shares_.FindByAlias("ab3def7hij2k")), "record not found");  // exact alias
  EXPECT_EQ(Message(shares_.Find(share.id + 1)), "record not found");

  model::Share changed = *by_alias;
  changed.view_times = 3;
  changed.down_times = 2;
  changed.secret = "";
  // The refused call comes first; Update returns before it assigns the id, so `changed` is still
  // intact for the next one.
  EXPECT_EQ(Message(shares_.Update(share.id + 1, changed)), "share not found");
  ASSERT_TRUE(shares_.Update(share.id, changed));
  auto read = shares_.Find(share.id);
  ASSERT_TRUE(read) << Message(read);
  EXPECT_EQ(read->view_times, 3);
  EXPECT_EQ(read->down_times, 2);
  EXPECT_EQ(read->secret, "");
  // `changed` still carried true here, so the cleared secret decides the flag.
  EXPECT_FALSE(read->is_protected);
  EXPECT_EQ(read->name, "report.pdf");

  ASSERT_TRUE(shares_.Delete(share.id));
  EXPECT_EQ(Message(shares_.Find(share.id)), "record not found");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM moku_share"), 0);  // removed for real
  ASSERT_TRUE(shares_.Delete(share.id));                 // already gone: no error
}

INSTANTIATE_TEST_SUITE_P(Engines, ShareDaoTest, ::testing::ValuesIn(db::testing::Engines()),
                         db::testing::EngineName());

}  // namespace
}  // namespace moku::dao
