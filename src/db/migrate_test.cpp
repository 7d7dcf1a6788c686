#include "db/migrate.h"

#include <gtest/gtest.h>

#include "db/testing.h"

namespace moku::db {
namespace {

using testing::EngineCase;
using testing::ScratchDatabase;

ColumnSpec Text(const char* name, int size, bool nullable = false) {
  return {.name = name, .kind = ColumnKind::kString, .size = size, .nullable = nullable};
}

// A table as an older release declared it: `code` narrow, `note` wide.
TableSpec OldTable() {
  return {"moku_widen",
          {{.name = "id", .role = ColumnRole::kId}, Text("code", 8), Text("note", 64, true)},
          {{"idx_moku_widen_code", {"code"}}}};
}

class MigrateTest : public ::testing::TestWithParam<EngineCase> {
 protected:
  void SetUp() override {
    scratch_ = std::make_unique<ScratchDatabase>(GetParam());
    db_ = scratch_->Open();
  }

  void Exec(const std::string& sql, const Values& values) {
    auto done = db_->Run([&](Session& s) -> util::Result<void> {
      auto n = s.Exec(sql, values);
      if (!n) return std::unexpected(n.error());
      return {};
    });
    ASSERT_TRUE(done) << sql << ": " << done.error().Message();
  }

  std::vector<std::pair<std::string, std::string>> Rows() {
    std::vector<std::pair<std::string, std::string>> rows;
    auto done = db_->Run([&](Session& s) {
      return s.Query("SELECT code, note FROM moku_widen ORDER BY id", {},
                     {ColumnKind::kText, ColumnKind::kText}, [&](Row& row) -> util::Result<void> {
                       const auto* note = std::get_if<std::string>(&row[1]);
                       rows.emplace_back(std::get<std::string>(row[0]), note ? *note : "<null>");
                       return {};
                     });
    });
    EXPECT_TRUE(done) << done.error().Message();
    return rows;
  }

  std::unique_ptr<ScratchDatabase> scratch_;
  std::shared_ptr<Database> db_;
};

TEST_P(MigrateTest, WidensGrownTextColumnsAndNeverNarrows) {
  ASSERT_TRUE(Migrate(*db_, OldTable()));
  Exec("INSERT INTO moku_widen (code, note) VALUES (?, ?)",
       {std::string("old-code"), std::string("kept")});

  TableSpec grown = OldTable();
  grown.columns[1].size = 255;
  grown.columns[2].size = 16;  // declared smaller than the database has it
  ASSERT_TRUE(Migrate(*db_, grown));
  ASSERT_TRUE(Migrate(*db_, grown));  // idempotent

  const std::string long_code(200, 'c'), long_note(50, 'n');
  Exec("INSERT INTO moku_widen (code, note) VALUES (?, ?)", {long_code, long_note});
  Exec("INSERT INTO moku_widen (code, note) VALUES (?, ?)", {std::string("null-note"), Null{}});
  const std::vector<std::pair<std::string, std::string>> want = {
      {"old-code", "kept"}, {long_code, long_note}, {"null-note", "<null>"}};
  EXPECT_EQ(Rows(), want);
}

INSTANTIATE_TEST_SUITE_P(Engines, MigrateTest, ::testing::ValuesIn(testing::Engines()),
                         testing::EngineName());

TEST(Migrate, WidenColumnStatements) {
  const ColumnSpec code = Text("code", 255);
  const ColumnSpec note = Text("note", 64, true);
  ColumnSpec name = Text("name", 16);
  name.binary = true;
  struct Case {
    Engine engine;
    const ColumnSpec& column;
    std::string sql;
  };
  const Case cases[] = {
      {Engine::kSqlite, code, ""},
      {Engine::kPostgres, code, R"(ALTER TABLE "t" ALTER COLUMN "code" TYPE VARCHAR(255))"},
      {Engine::kMysql, code, "ALTER TABLE `t` MODIFY COLUMN `code` VARCHAR(255) NOT NULL"},
      {Engine::kMysql, note, "ALTER TABLE `t` MODIFY COLUMN `note` VARCHAR(64) NULL"},
      {Engine::kMysql, name,
       "ALTER TABLE `t` MODIFY COLUMN `name` VARCHAR(16) CHARACTER SET utf8mb4 COLLATE "
       "utf8mb4_nopad_bin NOT NULL"},
      {Engine::kSqlServer, code, "ALTER TABLE [t] ALTER COLUMN [code] NVARCHAR(255) NOT NULL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WidenColumn(Dialect(c.engine), "t", c.column), c.sql);
  }
}

}  // namespace
}  // namespace moku::db
