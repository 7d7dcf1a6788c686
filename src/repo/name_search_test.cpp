// The name search through the substring index: the same rows as the plain
// LIKE test on every engine, whoever wrote the rows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/substring_index.h"
#include "repo/matter_repo.h"
#include "repo/testing.h"

namespace moku::repo {
namespace {

using model::Matter;

// Checks that name searches through the repository return the same ids, order and totals as a
// hand-written LIKE query, on each engine the suite is instantiated for. The fixture writes rows
// either through the repository or by raw SQL, then reads them back through FindAll and compares
// the answer with the plain query or with fixed names. Further tests remove parts of the index and
// run the migration again, and look at which path a query takes. Tests that concern one engine
// skip themselves on the others. The last test needs no database and checks the trigram rule
// alone.
constexpr const char* kFts = "moku_matter_name_trigrams";
constexpr const char* kNow = "2024-03-15 01:30:05";

// Today's search, written out: the listing's conditions and the name test
// alone. {conditions}.
constexpr const char* kPlainSearch =
    "SELECT id FROM moku_matter WHERE {} AND LOWER(name) LIKE LOWER(?) AND deleted_at IS NULL "
    "ORDER BY dirtype DESC, id DESC";
// The six placeholders are alias, name, object, uploaded_at, created_at and updated_at, in that
// order. The row is public and has an upload time, so the default scope of Searched can find it.
constexpr const char* kInsertRow =
    "INSERT INTO moku_matter (uid, sid, is_public, alias, name, type, size, v_click, dirtype, "
    "parent, object, uploaded_at, created_at, updated_at, trashed_by, charged, upload_id, part_size) VALUES (1, 1, 1, "
    "?, ?, 'text/plain', 1, 0, 0, '', ?, ?, ?, ?, '', 0, '', 0)";

// The listings a keyword is searched in, with their conditions as today's
// query spells them.
struct Listing {
  const char* label;
  MatterListOption option;
  // Goes into the {} of kPlainSearch, so it must select the same rows as `option` does; if the two
  // drift apart, the comparison fails for reasons unrelated to the index.
  const char* conditions;
};

// The paged entries keep the conditions of the unpaged one, because the plain query fetches every
// hit and the test cuts the page out itself. "drive" and "drafts" differ only in whether
// uploaded_at is set, so together they split user 1's rows in two.
const Listing kListings[] = {
    {"public", {.is_public = 1}, "is_public = 1 AND uploaded_at IS NOT NULL"},
    {"public, first page",
     {.page = {0, 2}, .is_public = 1},
     "is_public = 1 AND uploaded_at IS NOT NULL"},
    {"public, second page",
     {.page = {2, 2}, .is_public = 1},
     "is_public = 1 AND uploaded_at IS NOT NULL"},
    {"drive", {.sid = 1, .uid = 1}, "uid = 1 AND sid = 1 AND uploaded_at IS NOT NULL"},
    {"drafts", {.sid = 1, .uid = 1, .draft = true}, "uid = 1 AND sid = 1 AND uploaded_at IS NULL"},
};

class NameSearch : public testing::RepoTest {
 protected:
  void SetUp() override {
    testing::RepoTest::SetUp();
    // Must follow the base SetUp, since it builds its connection string from scratch_.
    if (GetParam().name == "postgres") UseTheIndexWhereverItServes();
  }

  bool Postgres() const { return GetParam().name == "postgres"; }

  // Tables this small are read whole whatever the index; without sequential
  // scans PostgreSQL's planner takes the trigram index wherever it can.
  void UseTheIndexWhereverItServes() {
    std::string dsn = scratch_->dsn();
    ASSERT_EQ(dsn.back(), '\'');
    // The connection string ends in a quoted value, so the extra setting has to go in front of the
    // closing quote to become part of it. The assertion above stops the helper if the string ends
    // in anything else.
    dsn.insert(dsn.size() - 1, " -c enable_seqscan=off");
    auto indexed = db::Database::Open("postgres", dsn, false, [this] { return now_; });
    ASSERT_TRUE(indexed) << indexed.error().Message();
    db::InstallHandle(*indexed);
  }

  // Stores a row through the repository, as opposed to InsertBySql. A failed Create is recorded
  // but the matter is still returned, so the calling test runs on.
  Matter Put(const std::string& name, std::int64_t is_public, std::int64_t uid = 1,
             bool dir = false) {
    Matter m = model::NewMatter(uid, 1, "");
    m.name = name;
    m.is_public = is_public;
    if (dir) {
      m.dir_type = 2;
    } else {
      m.type = "text/plain";
      m.object = fmt::format("u{}/{}", uid, name);
      // The public and drive listings require an upload time; a file without one would count as a
      // draft.
      m.uploaded_at = now_;
    }
    auto created = repo_.Create(m);
    EXPECT_TRUE(created) << name << ": " << (created ? "" : created.error().Message());
    return m;
  }

  // The ids today's plain query answers, in the listing's order; on
  // PostgreSQL with the indexes out of the planner's reach.
  std::vector<std::int64_t> Plain(const char* conditions, const std::string& keyword) {
    std::vector<std::int64_t> ids;
    Direct([&](db::Session& s) {
      auto scans = [&](const char* statement) {
        if (!Postgres()) return;
        for (const char* scan : {"indexscan", "bitmapscan"}) {
          ASSERT_TRUE(s.Exec(fmt::format(fmt::runtime(statement), scan)));
        }
      };
      // These planner settings belong to the session, so they are set and reset around the query
      // within the same Direct call; otherwise later queries on that connection would inherit
      // them.
      scans("SET enable_{} = off");
      auto done = s.Query(fmt::format(kPlainSearch, conditions), {"%" + keyword + "%"},
                          {db::ColumnKind::kInt}, [&ids](db::Row& row) -> util::Result<void> {
                            ids.push_back(std::get<std::int64_t>(row[0]));
                            return {};
                          });
      ASSERT_TRUE(done) << done.error().Message();
      scans("RESET enable_{}");
    });
    return ids;
  }

  std::vector<std::string> Searched(const std::string& keyword, MatterListOption option = {}) {
    option.keyword = keyword;
    // With neither a user nor the public flag given, the search falls back to public rows. A
    // caller that sets either one keeps its own scope.
    if (option.uid == 0 && option.is_public == 0) option.is_public = 1;
    auto page = repo_.FindAll(option);
    EXPECT_TRUE(page) << page.error().Message();
    std::vector<std::string> names;
    if (page) {
      for (const Matter& m : page->rows) names.push_back(m.name);
    }
    return names;
  }

  void Sql(const std::string& sql, const db::Values& values = {}) {
    Direct([&](db::Session& s) {
      auto done = s.Exec(sql, values);
      ASSERT_TRUE(done) << sql << ": " << done.error().Message();
    });
  }

  std::int64_t Count(const std::string& sql, const db::Values& values = {}) {
    // Stays at -1 when the query fails, a value that no count can equal.
    std::int64_t count = -1;
    Direct([&](db::Session& s) {
      auto answer = s.QueryInt(sql, values);
      ASSERT_TRUE(answer) << sql << ": " << answer.error().Message();
      count = *answer;
    });
    return count;
  }

  // FTS5 compares its index with the table's rows.
  void ExpectSqliteIndexTrue() {
    // The rank of 1 is what extends FTS5's check from the index's own structure to the rows it was
    // built from. A mismatch makes the statement fail, which Sql then reports. Does nothing on
    // other engines.
    if (Sqlite())
      Sql(fmt::format("INSERT INTO {0}({0}, rank) VALUES ('integrity-check', 1)", kFts));
  }

  void InsertBySql(const std::string& name) {
    Sql(kInsertRow, {"alias-" + name, name, "sql/" + name, kNow, kNow, kNow});
  }

  MatterDBQuery repo_{db::QueryFactory{}, [this] { return now_; }};
};

TEST_P(NameSearch, FindsWhatThePlainTestFinds) {
  Put("Annual Report.pdf", 1);
  Put("report-draft.txt", 0);
  Put("REPORT_2024.PDF", 1);
  Put("reportage", 1);
  Put("myreport", 1);
  Put("Reports", 1, 1, true);
  Put("u2 report.txt", 1, 2);
  Put("Äpfel.txt", 1);
  Put("äpfel-liste.txt", 1);
  Put("ÄPFEL.md", 0);
  Put("straße.txt", 1);
  Put("STRASSE.txt", 1);
  Put("naïve.txt", 1);
  Put("100%_done.txt", 1);
  Put("a_b.txt", 1);
  Put("re", 1);
  Put("ab", 1);
  // Plain demands deleted_at IS NULL in each listing, so this name must not come back for "report"
  // anywhere.
  ASSERT_TRUE(repo_.Delete(Put("report-old.txt", 1).id));
  // Built by hand because Put would set uploaded_at. Without it the row belongs to the drafts
  // listing only, even though it is public.
  Matter upload = model::NewMatter(1, 1, "");
  upload.name = "report-upload.bin";
  upload.is_public = 1;
  upload.object = "u1/upload";
  ASSERT_TRUE(repo_.Create(upload));

  // Keywords whose answers hold on every engine, and (empty) those whose
  // answers follow each engine's case folding: compared with the plain test only.
  const struct {
    // Wildcards in a keyword stay active: "0%_d" is searched as "%0%_d%" and so also finds
    // "REPORT_2024.PDF", where % takes "24." after the 0, _ takes the P, and the D follows.
    std::string keyword;
    // An empty set means that no fixed answer is checked, except for "zzz", which really must find
    // nothing.
    std::set<std::string> public_names;
  } cases[] = {
      {"report",
       {"Annual Report.pdf", "REPORT_2024.PDF", "reportage", "myreport", "Reports",
        "u2 report.txt"}},
      {"REPORT",
       {"Annual Report.pdf", "REPORT_2024.PDF", "reportage", "myreport", "Reports",
        "u2 report.txt"}},
      {"Report.p", {"Annual Report.pdf"}},
      {"rep",
       {"Annual Report.pdf", "REPORT_2024.PDF", "reportage", "myreport", "Reports",
        "u2 report.txt"}},
      {"ann", {"Annual Report.pdf"}},
      {"age", {"reportage"}},
      {".pdf", {"Annual Report.pdf", "REPORT_2024.PDF"}},
      {"r%t.", {"Annual Report.pdf", "u2 report.txt"}},
      {"rep_rt",
       {"Annual Report.pdf", "REPORT_2024.PDF", "reportage", "myreport", "Reports",
        "u2 report.txt"}},
      {"a_b", {"a_b.txt"}},
      {"100%", {"100%_done.txt"}},
      {"0%_d", {"100%_done.txt", "REPORT_2024.PDF"}},
      {"re",
       {"Annual Report.pdf", "REPORT_2024.PDF", "reportage", "myreport", "Reports", "u2 report.txt",
        "re"}},
      {"ab", {"ab"}},
      {"zzz", {}},
      {"äpfel", {}},
      {"Äpfel", {}},
      {"ÄPFEL", {}},
      {"pfel", {}},
      {"äp", {}},
      {"ä", {}},
      {"straße", {}},
      {"STRASSE", {}},
      {"NAÏVE", {}},
      {"%", {}},
      {"_", {}},
      {"%%", {}},
      {"___", {}},
      {"%_%", {}},
      {"a", {}},
  };
  for (const auto& c : cases) {
    for (const Listing& listing : kListings) {
      std::string label = fmt::format("{} [{}]", c.keyword, listing.label);
      MatterListOption option = listing.option;
      option.keyword = c.keyword;
      auto page = repo_.FindAll(option);
      ASSERT_TRUE(page) << label << ": " << page.error().Message();
      std::vector<std::int64_t> all = Plain(listing.conditions, c.keyword);
      // Cuts the expected page out of the full answer, clamped so that it never runs past the end.
      // With six hits, offset 2 and limit 2 give positions 2 and 3; with one hit, begin and end
      // are both 1 and the page is empty. A limit of 0 or less means everything from the offset
      // on.
      auto begin = std::min<std::size_t>(std::max<std::int64_t>(option.page.offset, 0), all.size());
      auto end = option.page.limit > 0
                     ? std::min<std::size_t>(begin + option.page.limit, all.size())
                     : all.size();
      std::vector<std::int64_t> ids;
      for (const Matter& m : page->rows) ids.push_back(m.id);
      EXPECT_EQ(ids, std::vector<std::int64_t>(all.begin() + begin, all.begin() + end)) << label;
      // The total counts all hits, not just those on the page.
      EXPECT_EQ(page->total, static_cast<std::int64_t>(all.size())) << label;
    }
    if (!c.public_names.empty() || c.keyword == "zzz") {
      std::vector<std::string> names = Searched(c.keyword);
      // Compared as sets, since the order was already checked against the plain query above.
      EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), c.public_names) << c.keyword;
    }
  }
}

TEST_P(NameSearch, RowsWrittenBySqlAreFoundAsTheyNowAre) {
  InsertBySql("quarterly-figures.ods");
  InsertBySql("holiday-photos.zip");
  InsertBySql("notes.txt");
  EXPECT_EQ(Searched("figures"), std::vector<std::string>{"quarterly-figures.ods"});

  Sql("UPDATE moku_matter SET name = ? WHERE name = ?",
      {std::string("yearly-FIGURES.ods"), std::string("quarterly-figures.ods")});
  // Changes a column other than the name; the row must remain findable under its old text, as the
  // "notes" search below confirms.
  Sql("UPDATE moku_matter SET size = 2 WHERE name = ?", {std::string("notes.txt")});
  Sql("DELETE FROM moku_matter WHERE name = ?", {std::string("holiday-photos.zip")});
  ExpectSqliteIndexTrue();

  EXPECT_EQ(Searched("figures"), std::vector<std::string>{"yearly-FIGURES.ods"});
  EXPECT_EQ(Searched("yearly"), std::vector<std::string>{"yearly-FIGURES.ods"});
  // The old text must be gone from the index as well as the new text added.
  EXPECT_EQ(Searched("quarterly"), std::vector<std::string>{});
  EXPECT_EQ(Searched("photos"), std::vector<std::string>{});
  EXPECT_EQ(Searched("notes"), std::vector<std::string>{"notes.txt"});
  InsertBySql("holiday-photos.zip");  // the same text again, under a new id
  EXPECT_EQ(Searched("photos"), std::vector<std::string>{"holiday-photos.zip"});
  ExpectSqliteIndexTrue();
}

// A database from before the index, or one whose table was dropped and
// loaded again (which drops its triggers), gets it whole at the next start.
TEST_P(NameSearch, EveryStartMakesWhatIsMissingAndFillsIt) {
  Put("budget-2024.xlsx", 1);
  const std::vector<std::string> found{"budget-2024.xlsx"};
  if (Sqlite()) {
    // One name serves as the SQLite table, as the prefix of its three triggers and as the
    // PostgreSQL index. The triggers are dropped too, because one left behind would write to a
    // missing table and make the insert below fail.
    Sql(fmt::format("DROP TABLE {}", kFts));
    Sql(fmt::format("DROP TRIGGER {}_insert", kFts));
    Sql(fmt::format("DROP TRIGGER {}_update", kFts));
    Sql(fmt::format("DROP TRIGGER {}_delete", kFts));
  } else if (Postgres()) {
    Sql(fmt::format("DROP INDEX {}", kFts));
  }
  InsertBySql("budget-2025.xlsx");  // written while nothing kept the index
  ASSERT_TRUE(db::MigrateAll(*db_, model::Tables()));
  ExpectSqliteIndexTrue();
  EXPECT_EQ(Searched("budget").size(), 2u);

  if (Sqlite()) {
    // This time the table stays and a single trigger is missing, so the new row exists but is not
    // indexed. Recreating the trigger alone would not find it; the index has to be filled again.
    Sql(fmt::format("DROP TRIGGER {}_insert", kFts));
    InsertBySql("budget-2026.xlsx");
  }
  ASSERT_TRUE(db::MigrateAll(*db_, model::Tables()));
  ASSERT_TRUE(db::MigrateAll(*db_, model::Tables()));  // nothing left to do
  ExpectSqliteIndexTrue();
  // The 2026 row is inserted on SQLite only, hence three hits there and two elsewhere.
  EXPECT_EQ(Searched("budget").size(), Sqlite() ? 3u : 2u);
  if (Sqlite()) {
    EXPECT_EQ(Count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE ?",
                    {std::string(kFts) + "%"}),
              3);
  } else if (Postgres()) {
    EXPECT_EQ(Count("SELECT COUNT(*) FROM pg_indexes WHERE schemaname = current_schema() AND "
                    "indexname = ?",
                    {std::string(kFts)}),
              1);
  }
}

// On SQLite the index proposes the rows for keywords of three characters or
// more; shorter ones are answered by the plain test alone. Emptying the
// index shows which path a keyword took.
TEST_P(NameSearch, OnlyKeywordsWithATrigramGoThroughTheIndex) {
  if (!Sqlite()) GTEST_SKIP() << "the index narrows the query on SQLite only";
  Put("tax-return.pdf", 1);
  // FTS5's delete-all clears the index but leaves the rows of moku_matter alone. From here on, an
  // empty answer means the keyword went through the index, and a hit means the plain test
  // answered.
  Sql(fmt::format("INSERT INTO {0}({0}) VALUES ('delete-all')", kFts));
  EXPECT_EQ(Searched("tax"), std::vector<std::string>{});
  // Three characters long, but the wildcard leaves only runs of one, so there is no trigram to
  // look up.
  EXPECT_EQ(Searched("t%x"), std::vector<std::string>{"tax-return.pdf"});
  EXPECT_EQ(Searched("ax"), std::vector<std::string>{"tax-return.pdf"});
  EXPECT_EQ(Searched("t_x"), std::vector<std::string>{"tax-return.pdf"});
  // Punctuation counts like a letter: "x-r" is a full trigram and goes to the emptied index.
  EXPECT_EQ(Searched("x-r"), std::vector<std::string>{});
}

// The unchanged LIKE test is what PostgreSQL answers from the trigram index.
TEST_P(NameSearch, PostgresPlansTheSearchOnTheTrigramIndex) {
  if (!Postgres()) GTEST_SKIP() << "a plan of PostgreSQL's";
  std::string plan;
  Direct([&](db::Session& s) {
    // On a table this small a sequential scan would otherwise win on cost and the plan would say
    // nothing about whether the index can serve the query.
    ASSERT_TRUE(s.Exec("SET enable_seqscan = off"));
    auto done = s.Query(
        "EXPLAIN SELECT id FROM moku_matter WHERE is_public = 1 AND LOWER(name) LIKE "
        "LOWER('%report%') AND deleted_at IS NULL",
        {}, {db::ColumnKind::kText}, [&plan](db::Row& row) -> util::Result<void> {
          // EXPLAIN answers one row per line of the plan; they are joined so the index name can be
          // looked for in the whole text.
          plan += std::get<std::string>(row[0]) + "\n";
          return {};
        });
    ASSERT_TRUE(done) << done.error().Message();
    ASSERT_TRUE(s.Exec("RESET enable_seqscan"));
  });
  EXPECT_NE(plan.find(kFts), std::string::npos) << plan;
}

// A role that may make tables but not extensions: the start goes on, and
// the search answers without the index.
TEST_P(NameSearch, WithoutTheRightToAddPgTrgmTheSearchScans) {
  if (!Postgres()) GTEST_SKIP() << "an extension of PostgreSQL's";
  auto env = db::testing::ServiceEnv("postgres");
  std::string server = fmt::format("host={} port={} user={} dbname=", env["PG_HOST"],
                                   env["PG_PORT"], env["PG_USER"]);
  // Roles and databases are shared by the whole server, so the process id keeps test processes
  // running side by side from colliding.
  std::string name = fmt::format("moku_test_plain_{}", ::getpid());
  auto run = [](const std::string& dsn, const std::string& sql) {
    auto admin = db::Database::Open("postgres", dsn, false);
    ASSERT_TRUE(admin) << admin.error().Message();
    auto done = (*admin)->Run([&](db::Session& s) -> util::Result<void> {
      auto r = s.Exec(sql);
      if (!r) return std::unexpected(r.error());
      return {};
    });
    ASSERT_TRUE(done) << sql << ": " << done.error().Message();
  };
  run(server + env["PG_DB"], "CREATE ROLE " + name + " LOGIN");
  // Created by the administrator, so the new role does not own the database. An owner could create
  // extensions that PostgreSQL marks as trusted, and the case under test would not arise.
  run(server + env["PG_DB"], "CREATE DATABASE " + name);
  // Runs while connected to the new database, because a schema's grants are local to its database.
  run(server + name, "GRANT CREATE ON SCHEMA public TO " + name);
  {
    // The second user= overrides the one already in the server string, so this connection logs in
    // as the limited role.
    auto limited = db::Database::Open("postgres", server + name + " user=" + name, false,
                                      [this] { return now_; });
    ASSERT_TRUE(limited) << limited.error().Message();
    auto migrated = db::MigrateAll(**limited, model::Tables());
    EXPECT_TRUE(migrated) << migrated.error().Message();
    // Put and Searched now work on the limited database.
    db::InstallHandle(*limited);
    Put("limited-report.txt", 1);
    EXPECT_EQ(Searched("report"), std::vector<std::string>{"limited-report.txt"});
    // Lets go of the installed handle before the block ends, so the connection is not kept alive
    // past the DROP DATABASE below.
    db::InstallHandle(nullptr);
  }
  // The database goes first: PostgreSQL refuses to drop a role that still owns tables or holds
  // grants in it. FORCE ends sessions that are still connected.
  run(server + env["PG_DB"], "DROP DATABASE " + name + " WITH (FORCE)");
  run(server + env["PG_DB"], "DROP ROLE " + name);
}

// The input is the whole LIKE pattern, and both % and _ end a run: "%ab_cd%" has four letters but
// no three in a row. Characters are counted, not bytes, so "%äö%" has no trigram although its two
// letters take four bytes in UTF-8.
TEST(SubstringIndex, ATrigramIsThreeCharactersBetweenWildcards) {
  const struct {
    const char* pattern;
    bool has;
  } cases[] = {
      {"%abc%", true},   {"%ab%", false},  {"%a%bc%", false}, {"%ab_cd%", false},
      {"%a_bcd%", true}, {"abc", true},    {"%äöü%", true},   {"%äö%", false},
      {"%%%", false},    {"%___%", false}, {"", false},       {"%1%2%3%", false},
  };
  for (const auto& c : cases) EXPECT_EQ(db::HasTrigram(c.pattern), c.has) << c.pattern;
}

INSTANTIATE_TEST_SUITE_P(Engines, NameSearch, ::testing::ValuesIn(db::testing::Engines()),
                         db::testing::EngineName());

}  // namespace
}  // namespace moku::repo
