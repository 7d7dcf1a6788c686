#include <gtest/gtest.h>

#include "db/handle.h"
#include "db/migrate.h"
#include "db/table.h"
#include "db/testing.h"

namespace moku::db {
namespace {

// A record with one member of every kind the tables use.
struct Gadget {
  std::int64_t id = 0;
  std::int8_t kind = 0;
  std::uint64_t quota = 0;
  std::string code;
  std::string note;
  std::int8_t status = 0;
  Opts opts;
  std::optional<util::Time> seen;
  std::string memo;  // no column
  util::Time created;
  util::Time updated;
  std::optional<util::Time> deleted;

  static const Schema<Gadget>& Describe() {
    static const Schema<Gadget> schema(
        "moku_gadget",
        {
            Column(&Gadget::id, "id", "id", {.role = ColumnRole::kId}),
            Column(&Gadget::kind, "kind", "kind", {.size = 8}),
            Column(&Gadget::quota, "quota", "quota"),
            Column(&Gadget::code, "code", "code", {.size = 16, .binary = true}),
            Column(&Gadget::note, "note", "note", {.omit_empty = true}),
            Column(&Gadget::status, "status", "status", {.size = 8}, std::optional<std::int8_t>(1)),
            Column(&Gadget::opts, "opts", "opts"),
            Column(&Gadget::seen, "seen", "seen"),
            JsonOnly<Gadget>("memo", [](const Gadget& g) { return util::Json(g.memo); }),
            Column(&Gadget::created, "created", "created", {.role = ColumnRole::kCreated}),
            Column(&Gadget::updated, "updated", "updated", {.role = ColumnRole::kUpdated}),
            Column(&Gadget::deleted, "deleted", "", {.role = ColumnRole::kDeleted}),
        },
        {{"idx_gadget_code", {"code", "note"}}});
    return schema;
  }
};

using testing::EngineCase;
using testing::ScratchDatabase;

class DbTest : public ::testing::TestWithParam<EngineCase> {
 protected:
  void SetUp() override {
    scratch_ = std::make_unique<ScratchDatabase>(GetParam());
    db_ = scratch_->Open([this] { return now_; });
    ASSERT_TRUE(Migrate(*db_, table_.schema().table()));
  }

  template <class F>
  void Run(F&& work) {
    testing::RunOn(*db_, work);
  }

  Gadget Insert(std::string code, std::int8_t kind = 0) {
    Gadget g;
    g.code = std::move(code);
    g.kind = kind;
    g.opts = Opts(util::Json::object());
    Run([&](Session& s) { ASSERT_TRUE(table_.Insert(s, g)); });
    return g;
  }

  util::Time now_ = *util::Time::ParseDb("2024-03-15 02:00:00.123456");
  Table<Gadget> table_{Gadget::Describe()};
  std::unique_ptr<ScratchDatabase> scratch_;
  std::shared_ptr<Database> db_;
};

TEST_P(DbTest, InsertAppliesDefaultsTimesAndRoundTripsEveryKind) {
  Gadget g;
  g.kind = -3;
  g.quota = 9000000000000000000ULL;
  g.code = "Docs/a%_b";
  g.note = "中文 <&> ☃";
  g.opts = Opts(util::Json{{"b", 1}, {"a", "x"}});
  Run([&](Session& s) { ASSERT_TRUE(table_.Insert(s, g)); });
  EXPECT_GT(g.id, 0);
  EXPECT_EQ(g.status, 1);  // zero replaced by the declared default
  EXPECT_EQ(g.created, now_);
  EXPECT_EQ(g.updated, now_);

  Run([&](Session& s) {
    auto got = table_.First(s, {"id = ?", {g.id}});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->kind, -3);
    EXPECT_EQ(got->quota, 9000000000000000000ULL);
    EXPECT_EQ(got->code, "Docs/a%_b");
    EXPECT_EQ(got->note, "中文 <&> ☃");
    EXPECT_EQ(got->status, 1);
    EXPECT_EQ(got->created, now_);
    EXPECT_FALSE(got->seen.has_value());
    EXPECT_EQ(got->opts.GetString("a"), "x");
    EXPECT_EQ(got->opts.GetInt("b"), 0);  // numbers read back are floating point
    EXPECT_EQ(
        Gadget::Describe().ToJSON(*got).dump(),
        R"({"id":)" + std::to_string(g.id) +
            R"(,"kind":-3,"quota":9000000000000000000,"code":"Docs/a%_b","note":"中文 <&> ☃",)"
            R"("status":1,"opts":{"a":"x","b":1},"seen":null,"memo":"",)"
            R"("created":")" +
            now_.RFC3339() + R"(","updated":")" + now_.RFC3339() + "\"}");
    // The text writer gives what the tree gives, with the note present and empty.
    Gadget quiet = *got;
    quiet.note.clear();
    EXPECT_EQ(Gadget::Describe().ListJSON({*got, quiet}).text,
              util::DumpJSON(util::Json::array(
                  {Gadget::Describe().ToJSON(*got), Gadget::Describe().ToJSON(quiet)})));
  });

  // Byte-for-byte comparison: another case is another value.
  Insert("docs/a%_b");
  Run([&](Session& s) {
    EXPECT_EQ(*table_.Count(s, {"code = ?", {std::string("docs/a%_b")}}), 1);
  });
}

TEST_P(DbTest, UpdatesSaveAndSoftDeletion) {
  Gadget g = Insert("a");
  now_ = *util::Time::ParseDb("2024-03-16 00:00:00");
  Run([&](Session& s) {
    ASSERT_EQ(*table_.Update(s, {{"status", std::int64_t{0}}}, {"id = ?", {g.id}}), 1);
    auto got = table_.First(s, {"id = ?", {g.id}});
    EXPECT_EQ(got->status, 0);  // updates write zero values as they are
    EXPECT_EQ(got->updated, now_);
    EXPECT_EQ(got->created, g.created);

    got->note = "saved";
    got->seen = now_;
    ASSERT_TRUE(table_.Save(s, *got));
    auto saved = table_.First(s, {"id = ?", {g.id}});
    EXPECT_EQ(saved->note, "saved");
    EXPECT_EQ(saved->seen, now_);

    ASSERT_EQ(*table_.SoftDelete(s, {"id = ?", {g.id}}), 1);
    auto gone = table_.First(s, {"id = ?", {g.id}});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().Message(), "record not found");
    auto unscoped = table_.First(s, {"id = ?", {g.id}, true});
    ASSERT_TRUE(unscoped);
    EXPECT_EQ(unscoped->deleted, now_);
    EXPECT_EQ(*table_.SoftDelete(s, {"id = ?", {g.id}}), 0);  // already gone
    EXPECT_EQ(*table_.Delete(s, {"id = ?", {g.id}, true}), 1);
    EXPECT_EQ(*table_.Count(s, {"", {}, true}), 0);
  });
}

TEST_P(DbTest, PurgingRemovesSoftDeletedRowsOnly) {
  Gadget live = Insert("live", 1);
  Gadget gone = Insert("gone", 1);
  Gadget kept = Insert("kept", 2);  // soft-deleted, but not of the kind purged
  Gadget any = Insert("any", 3);
  Run([&](Session& s) {
    for (const Gadget* g : {&gone, &kept, &any}) {
      ASSERT_EQ(*table_.SoftDelete(s, {"id = ?", {g->id}}), 1);
    }
    EXPECT_EQ(*table_.PurgeDeleted(s, {"kind = ?", {std::int64_t{1}}}), 1);
    EXPECT_EQ(*table_.Count(s, {"", {}, true}), 3);
    EXPECT_EQ(*table_.PurgeDeleted(s), 2);
    auto left = table_.Find(s, {"", {}, true});
    ASSERT_TRUE(left);
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ(left->front().id, live.id);
  });
}

TEST_P(DbTest, PagedListingTotals) {
  for (int i = 0; i < 23; ++i) Insert(fmt::format("c{:02}", i));
  const struct {
    std::int64_t offset, limit;
    std::size_t rows;
    std::int64_t total;
  } cases[] = {
      {20, 10, 3, 23},  // a short page: offset plus rows
      {0, 10, 10, 23},  // a full page: counted
      {30, 10, 0, 23},  // an empty page past the end: counted
      {0, 0, 0, 23},    // no rows asked for: counted
      {5, -1, 18, 23},  // no limit: counted
  };
  Run([&](Session& s) {
    auto none = table_.List(s, {"code = ?", {std::string("none")}}, {.page = {.limit = 10}});
    ASSERT_TRUE(none) << none.error().Message();
    EXPECT_EQ(none->total, 0);
    for (const auto& c : cases) {
      auto page = table_.List(s, {}, {.order_by = "code", .page = {c.offset, c.limit}});
      ASSERT_TRUE(page) << page.error().Message();
      EXPECT_EQ(page->rows.size(), c.rows) << c.offset << "/" << c.limit;
      EXPECT_EQ(page->total, c.total) << c.offset << "/" << c.limit;
    }
    auto page = table_.List(s, {}, {.order_by = "code", .page = {20, 10}});
    EXPECT_EQ(page->rows.front().code, "c20");
  });
}

TEST_P(DbTest, MigrationAddsMissingColumnsAndKeepsRows) {
  TableSpec old = Gadget::Describe().table();
  old.name = "moku_gadget_old";
  old.indexes.clear();
  TableSpec full = old;
  old.columns.erase(std::remove_if(old.columns.begin(), old.columns.end(),
                                   [](const ColumnSpec& c) {
                                     return c.name == "note" || c.name == "seen" ||
                                            c.name == "quota";
                                   }),
                    old.columns.end());
  ASSERT_TRUE(Migrate(*db_, old));
  Run([&](Session& s) {
    ASSERT_TRUE(
        s.Exec("INSERT INTO moku_gadget_old (kind, code, status, opts, created, updated) "
               "VALUES (?, ?, ?, ?, ?, ?)",
               {std::int64_t{2}, std::string("kept"), std::int64_t{1}, std::string("{}"),
                now_.DbText(), now_.DbText()}));
  });
  ASSERT_TRUE(Migrate(*db_, full));
  ASSERT_TRUE(Migrate(*db_, full));  // idempotent
  Schema<Gadget> schema("moku_gadget_old", {});
  Run([&](Session& s) {
    auto rows =
        s.QueryInt("SELECT COUNT(*) FROM moku_gadget_old WHERE code = ? AND note = ? AND quota = 0",
                   {std::string("kept"), std::string("")});
    ASSERT_TRUE(rows) << rows.error().Message();
    EXPECT_EQ(*rows, 1);
  });
}

TEST_P(DbTest, MigrationDropsRetiredIndexes) {
  TableSpec spec = Gadget::Describe().table();
  spec.name = "moku_gadget_retiring";
  spec.indexes = {{"idx_moku_gadget_retiring_code", {"code"}}};
  ASSERT_TRUE(Migrate(*db_, spec));
  spec.indexes = {{.name = "idx_moku_gadget_retiring_code", .retired = true}};
  ASSERT_TRUE(Migrate(*db_, spec));
  ASSERT_TRUE(Migrate(*db_, spec));  // already gone: nothing to do
  // Creating it by hand fails on every engine while one of that name exists.
  Run([&](Session& s) {
    auto made = s.Exec("CREATE INDEX idx_moku_gadget_retiring_code ON moku_gadget_retiring (kind)");
    EXPECT_TRUE(made) << made.error().Message();
  });
}

TEST_P(DbTest, OptsColumnRefusesNull) {
  Gadget missing;
  missing.code = "no-opts";
  Run([&](Session& s) { EXPECT_FALSE(table_.Insert(s, missing)); });  // the column refuses NULL
}

TEST_P(DbTest, TransactionsCommitOrRollBack) {
  auto failed = db_->Transaction([&](Session& s) -> util::Result<void> {
    Gadget g;
    g.code = "rolled-back";
    g.opts = Opts(util::Json::object());
    if (auto r = table_.Insert(s, g); !r) return r;
    return util::Fail("stop");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "stop");
  Run([&](Session& s) { EXPECT_EQ(*table_.Count(s, {}), 0); });
}

TEST(Opts, ReadRulesAndGoNumbers) {
  auto null = MemberTraits<Opts>::FromDb(Value(Null{}));
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().Message(), "Failed to unmarshal JSONB value:<nil>");
  auto parsed = Opts::FromText(R"({"z":25,"a":true,"s":"x","f":1.5})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->GetInt("z"), 0);
  EXPECT_TRUE(parsed->GetBool("a"));
  EXPECT_EQ(parsed->GetString("s"), "x");
  EXPECT_EQ(parsed->GetString("z"), "");
  EXPECT_EQ(*parsed->ToText(), R"({"a":true,"f":1.5,"s":"x","z":25})");
  Opts set;
  set.Set("port", 25);
  EXPECT_EQ(set.GetInt("port"), 25);
  EXPECT_EQ(Opts().ToText(), std::nullopt);
  EXPECT_TRUE(Opts().ToJSON().is_null());
  EXPECT_FALSE(Opts::FromText("[1]"));
}

INSTANTIATE_TEST_SUITE_P(Engines, DbTest, ::testing::ValuesIn(testing::Engines()),
                         testing::EngineName());

TEST(Dialect, EngineChoiceAndConnectStrings) {
  EXPECT_EQ(EngineFromDriver("mysql"), Engine::kMysql);
  EXPECT_EQ(EngineFromDriver("postgres"), Engine::kPostgres);
  EXPECT_EQ(EngineFromDriver("sqlserver"), Engine::kSqlServer);
  for (const char* other : {"MySQL", "Postgres", "sqlite3", "", "pg"}) {
    EXPECT_EQ(EngineFromDriver(other), Engine::kSqlite) << other;
  }
  // Connecting (and on MySQL each read and write) is bounded by the setting
  // unless the DSN sets its own bound.
  constexpr std::chrono::seconds bound{7};
  const std::pair<const char*, const char*> mysql[] = {
      {"moku:p@ss@tcp(db.local:3307)/drive?charset=utf8mb4&parseTime=True",
       "user=moku password=p@ss host=db.local port=3307 db=drive charset=utf8mb4 "
       "connect_timeout=7 read_timeout=7 write_timeout=7"},
      {"root@tcp(127.0.0.1)/d",
       "user=root host=127.0.0.1 port=3306 db=d charset=utf8mb4 connect_timeout=7 read_timeout=7 "
       "write_timeout=7"},
      {"u:p@unix(/run/mysqld.sock)/d?charset=utf8",
       "user=u password=p unix_socket=/run/mysqld.sock db=d charset=utf8 connect_timeout=7 "
       "read_timeout=7 write_timeout=7"},
      {"host=h db=d user=u", "host=h db=d user=u connect_timeout=7 read_timeout=7 write_timeout=7"},
      {"host=h db=d connect_timeout=3 read_timeout=30",
       "host=h db=d connect_timeout=3 read_timeout=30 write_timeout=7"},
  };
  for (auto [dsn, want] : mysql) {
    EXPECT_EQ(ConnectString(Engine::kMysql, dsn, bound).value(), want);
  }
  const std::pair<const char*, const char*> postgres[] = {
      {"host=h dbname=d", "host=h dbname=d connect_timeout=7"},
      {"postgres://u@h/d", "postgres://u@h/d?connect_timeout=7"},
      {"postgres://u@h/d?sslmode=disable", "postgres://u@h/d?sslmode=disable&connect_timeout=7"},
      {"host=h connect_timeout=2", "host=h connect_timeout=2"},
  };
  for (auto [dsn, want] : postgres) {
    EXPECT_EQ(ConnectString(Engine::kPostgres, dsn, bound).value(), want);
  }
  EXPECT_FALSE(ConnectString(Engine::kMysql, "no-database", bound));
  EXPECT_EQ(
      ConnectString(Engine::kSqlServer, "sqlserver://sa:s3cr;t@10.0.0.5:1444?database=moku", bound)
          .value(),
      "DRIVER={FreeTDS};TDS_Version=7.4;UID=sa;PWD={s3cr;t};SERVER=10.0.0.5;PORT=1444;"
      "DATABASE=moku;");
  EXPECT_EQ(ConnectString(Engine::kSqlite, "my drive.db", bound).value(),
            "db='my drive.db' timeout=5");
  EXPECT_FALSE(ConnectString(Engine::kSqlite, "", bound));
}

TEST(Dialect, SqlServerSchemaStatements) {
  Dialect mssql(Engine::kSqlServer);
  const TableSpec& table = Gadget::Describe().table();
  EXPECT_EQ(mssql.CreateTable(table),
            "CREATE TABLE [moku_gadget] ([id] BIGINT IDENTITY(1,1) PRIMARY KEY, [kind] SMALLINT "
            "NOT NULL, "
            "[quota] BIGINT NOT NULL, [code] NVARCHAR(16) NOT NULL, [note] NVARCHAR(MAX) NOT NULL, "
            "[status] SMALLINT NOT NULL, [opts] NVARCHAR(MAX) NOT NULL, [seen] DATETIME2(6) NULL, "
            "[created] DATETIME2(6) NOT NULL, [updated] DATETIME2(6) NOT NULL, [deleted] "
            "DATETIME2(6) NULL)");
  EXPECT_EQ(mssql.AddColumn("moku_gadget", table.columns[2]),
            "ALTER TABLE [moku_gadget] ADD [quota] BIGINT NOT NULL DEFAULT 0");
  EXPECT_EQ(mssql.CreateIndex(table, table.indexes[0]),
            "CREATE INDEX [idx_gadget_code] ON [moku_gadget] ([code])");
  EXPECT_EQ(mssql.Paging(20, 10, false),
            " ORDER BY (SELECT NULL) OFFSET 20 ROWS FETCH NEXT 10 ROWS ONLY");
  EXPECT_EQ(mssql.InsertReturningId("t", {"a"}),
            "INSERT INTO [t] ([a]) OUTPUT INSERTED.[id] VALUES (?)");
}

TEST(Dialect, SqlServerConnectionFailsCleanly) {
  auto db = Database::Open("sqlserver", "sqlserver://sa:x@127.0.0.1:1?database=moku", false);
  ASSERT_FALSE(db);
  EXPECT_FALSE(db.error().Message().empty());
}

TEST(Handle, InitInstallsTheHandleBeforeMigrating) {
  auto path = std::filesystem::temp_directory_path() / fmt::format("moku-handle-{}.db", ::getpid());
  InstallHandle(nullptr);
  QueryFactory factory;
  ASSERT_FALSE(factory.Q());
  EXPECT_EQ(factory.Q().error().Message(), "database not initialized");
  TableSpec broken{"moku_broken", {{.name = "id", .role = ColumnRole::kId}, {.name = "id"}}, {}};
  // Any driver name other than the exact ones opens SQLite.
  auto failed = Init("MySQL", path.string(), false, {&Gadget::Describe().table(), &broken});
  EXPECT_FALSE(failed);
  ASSERT_TRUE(factory.Q());  // installed although the migration failed
  EXPECT_EQ((*factory.Q())->dialect().engine(), Engine::kSqlite);
  InstallHandle(nullptr);
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
}

}  // namespace
}  // namespace moku::db
