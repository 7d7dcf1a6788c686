/*
 * Exercises OptionDao against each database engine: what Set keeps or replaces, what Init
 * overwrites, and how a row with unparsable settings is repaired. Results are checked through Get,
 * and through direct reads and row counts where Get shows too little.
 */
#include "dao/option.h"
#include "dao/testing.h"
#include "db/table.h"

namespace moku::dao {
namespace {

using testing::Message;

class OptionDaoTest : public testing::DaoTest {
 protected:
  // Reads the whole row, because Get returns the settings without id or update time. A failed read
  // is recorded and yields a default option; EXPECT is used since a fatal assertion cannot leave a
  // function that returns a value.
  model::Option Stored(const std::string& name) {
    model::Option option;
    auto done = db_->Run([&](db::Session& s) -> util::Result<void> {
      auto read =
          db::Table<model::Option>(model::Option::Describe()).First(s, {"name = ?", {name}});
      if (!read) return std::unexpected(read.error());
      option = *read;
      return {};
    });
    EXPECT_TRUE(done) << name << ": " << Message(done);
    return option;
  }

  OptionDao options_;
};

TEST_P(OptionDaoTest, SetKeepsOrReplacesSettings) {
  EXPECT_EQ(Message(options_.Get("core.site")), "record not found");
  // A new option without settings would store NULL, which the column refuses.
  EXPECT_NE(Message(options_.Set("core.new")), "");
  // The refused insert must leave no row behind.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM moku_option"), 0);

  db::Opts first(util::Json{{"name", "Drive"}, {"size", 3}});
  ASSERT_TRUE(options_.Set("core.site", first));
  auto got = options_.Get("core.site");
  ASSERT_TRUE(got) << Message(got);
  EXPECT_EQ(got->GetString("name"), "Drive");
  model::Option before = Stored("core.site");

  Advance(std::chrono::hours(1));
  ASSERT_TRUE(options_.Set("core.site"));
  model::Option kept = Stored("core.site");
  EXPECT_EQ(kept.id, before.id);
  EXPECT_EQ(kept.opts.ToText(), first.ToText());
  ASSERT_TRUE(kept.updated && before.updated);
  // The clock moved an hour, so a 59-minute bound leaves a minute of slack and still fails if a
  // Set without settings does not touch the update time.
  EXPECT_GE(kept.updated->point() - before.updated->point(), std::chrono::minutes(59));

  ASSERT_TRUE(options_.Set("core.site", db::Opts(util::Json{{"name", "Other"}})));
  got = options_.Get("core.site");
  ASSERT_TRUE(got) << Message(got);
  EXPECT_EQ(got->GetString("name"), "Other");
  // The new settings carry no size, so the old value must not have been merged in.
  EXPECT_EQ(got->GetString("size"), "");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM moku_option"), 1);
}

TEST_P(OptionDaoTest, InitWritesTheDefaultsOncePerName) {
  ASSERT_TRUE(options_.Set("core.site", db::Opts(util::Json{{"name", "Mine"}})));
  options_.Init();
  // The second run must update the two rows of the first: one replaced the caller's core.site, the
  // other is core.email.
  options_.Init();
  EXPECT_EQ(Int("SELECT COUNT(*) FROM moku_option"), 2);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM moku_option WHERE name = 'core.site'"), 1);
  auto site = options_.Get("core.site");
  ASSERT_TRUE(site) << Message(site);
  EXPECT_EQ(site->ToText(), model::DefaultSiteOptions().ToText());
  auto email = options_.Get("core.email");
  ASSERT_TRUE(email) << Message(email);
  EXPECT_EQ(email->ToText(), model::DefaultEmailOptions().ToText());
}

TEST_P(OptionDaoTest, UnreadableSettingsAreWrittenOverInPlace) {
  ASSERT_TRUE(options_.Set("core.site", db::Opts(util::Json{{"name", "Mine"}})));
  ASSERT_EQ(Int("SELECT COUNT(*) FROM moku_option"), 1);
  auto broken = db_->Run([](db::Session& s) -> util::Result<void> {
    // Raw SQL plants text that is not JSON, which the DAO would not write.
    auto n = s.Exec("UPDATE moku_option SET opts = 'not json' WHERE name = 'core.site'");
    if (!n) return std::unexpected(n.error());
    return {};
  });
  ASSERT_TRUE(broken) << Message(broken);
  // Proves that the row really is unreadable before Init repairs it.
  EXPECT_NE(Message(options_.Get("core.site")), "");
  options_.Init();
  EXPECT_EQ(Int("SELECT COUNT(*) FROM moku_option WHERE name = 'core.site'"), 1);
  auto site = options_.Get("core.site");
  ASSERT_TRUE(site) << Message(site);
  // This key comes from the defaults; the settings first stored had only a name.
  EXPECT_TRUE(site->GetBool("invite_required"));
}

INSTANTIATE_TEST_SUITE_P(Engines, OptionDaoTest, ::testing::ValuesIn(db::testing::Engines()),
                         db::testing::EngineName());

}  // namespace
}  // namespace moku::dao
