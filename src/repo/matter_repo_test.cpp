/*
 * Runs the matter repository against each configured database engine and checks both what a call
 * answers and which rows it changed. Tests build a tree through Add and Put, call the repository,
 * then read the table back with Rows, trashed rows included, and compare it with an earlier
 * reading or a table of expected values. The fixture's now_ feeds the repository's clock and the
 * upload time of made files, so Advance has to come before the call whose stamps a test looks at.
 * Parents are added before their children, because creation refuses a missing base folder.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "db/table.h"
#include "repo/matter_repo.h"
#include "repo/testing.h"

namespace moku::repo {
namespace {

using model::Matter;
using testing::At;

// The fixture ties one repository to one settable time. Make builds a matter without storing it,
// Put stores what it is given, and Add does both, so a test that needs an unusual field changes
// the result of Make before handing it to Put.
class MatterRepo : public testing::RepoTest {
 protected:
  // A matter as the file-system layer makes it, its name kept as given
  // (blanks and control characters included). Files count as uploaded.
  Matter Make(std::int64_t uid, const std::string& parent, const std::string& name,
              bool dir = false, std::int64_t sid = 1) {
    Matter m = model::NewMatter(uid, sid, "");
    m.name = name;
    m.parent = parent;
    if (dir) {
      // The value 2 is what makes the matter a folder here. A folder gets no type, size, object
      // key or upload time from this helper.
      m.dir_type = 2;
    } else {
      m.type = "text/plain";
      m.size = 10;
      // The key spells out owner, storage and path, as in u1/s1/docs/f.txt, so a test can tell
      // from a key whose file it is. It is built from the name asked for, so a file renamed on a
      // clash keeps a key with its first name.
      m.object = fmt::format("u{}/s{}/{}{}", uid, sid, parent, name);
      m.uploaded_at = now_;
    }
    return m;
  }

  // Takes the matter by value and returns it with the id and, after a clash, the new name that
  // Create wrote into it. A failure is reported with EXPECT because ASSERT can be used only in
  // functions returning void; the test then goes on with the matter as it was.
  Matter Put(Matter m) {
    auto created = repo_.Create(m);
    EXPECT_TRUE(created) << m.parent << m.name << ": "
                         << (created ? "" : created.error().Message());
    return m;
  }

  Matter Add(std::int64_t uid, const std::string& parent, const std::string& name, bool dir = false,
             std::int64_t sid = 1) {
    return Put(Make(uid, parent, name, dir, sid));
  }

  // Every row, trashed ones included, by id.
  std::map<std::int64_t, Matter> Rows() {
    std::map<std::int64_t, Matter> rows;
    // A failing ASSERT leaves the lambda alone, not Rows, so after a read error the caller gets an
    // empty map along with the reported failure.
    Direct([&](db::Session& s) {
      auto all = db::Table<Matter>(Matter::Describe()).Find(s, {"", {}, true});
      ASSERT_TRUE(all) << all.error().Message();
      // The key is read from m before its contents go: std::move is only a cast, and the
      // assignment that empties m runs after the subscript has been evaluated.
      for (Matter& m : *all) rows[m.id] = std::move(m);
    });
    return rows;
  }

  // Everything stored about a row.
  static std::string Snapshot(const Matter& m) {
    // The marker and the deletion time are appended to the JSON so that two snapshots differ
    // whenever a row was trashed, restored or trashed again under another marker.
    return Matter::Describe().ToJSON(m).dump() + "|" + m.trashed_by + "|" +
           (m.deleted_at ? m.deleted_at->DbText() : "live");
  }

  static std::vector<std::string> Names(const std::vector<Matter>& rows) {
    std::vector<std::string> names;
    for (const Matter& m : rows) names.push_back(m.name);
    return names;
  }

  // Changes the time for what follows; rows already stored keep their stamps. That is how a test
  // tells a row written by a later call from one left alone.
  void Advance(const char* time) { now_ = At(time); }

  // Declared on the fixture because two tests run it: one on the engine's usual database, one on a
  // PostgreSQL database with a linguistic collation.
  void ExpectLiteralSubtrees();

  // The clock reads now_ at each call, so Advance takes effect without building the repository
  // again. The factory is left empty, so calls go to the handle installed at that moment; the
  // collation test relies on this to point the same object at another database.
  MatterDBQuery repo_{db::QueryFactory{}, [this] { return now_; }};
};

TEST_P(MatterRepo, CreateNeedsALiveBaseFolderAndRenamesOnAClash) {
  // POSIX zone strings count hours west of Greenwich as positive, so CST-8 lies eight hours ahead
  // of UTC. The clash rename uses local time, hence the stamp 20240315_093005 in the names below.
  testing::ZoneGuard zone("CST-8");  // 01:30:05 UTC is 09:30:05 local

  // Goes to Create directly instead of through Add, because most of these calls are meant to be
  // refused and Add would report each refusal as a failure.
  auto create_in_docs = [&](std::int64_t uid, std::int64_t sid) {
    Matter m = Make(uid, "docs/", "a.txt", false, sid);
    auto created = repo_.Create(m);
    return created ? std::string("created") : created.error().Message();
  };
  Matter top = Add(1, "", "report.pdf");  // the top level always exists
  EXPECT_GT(top.id, 0);
  EXPECT_EQ(create_in_docs(1, 1), "base dir not exist");
  Add(1, "", "notes");  // a file is no base: what it held would be listed nowhere
  Matter under_file = Make(1, "notes/", "a.txt");
  EXPECT_EQ(testing::ErrorOf(repo_.Create(under_file)), "base dir not exist");
  Matter docs = Add(1, "", "docs", true);
  EXPECT_EQ(create_in_docs(2, 1), "base dir not exist");  // another owner's folder
  EXPECT_EQ(create_in_docs(1, 2), "base dir not exist");  // another storage's folder
  EXPECT_EQ(create_in_docs(1, 1), "created");
  ASSERT_TRUE(repo_.Delete(docs.id));
  EXPECT_EQ(create_in_docs(1, 1), "base dir not exist");
  // The four are report.pdf, notes, docs and the one docs/a.txt that was accepted; the last two
  // are in the recycle bin but still count as rows.
  EXPECT_EQ(Rows().size(), 4u);  // refusals write nothing

  // The entries build on each other, so their order matters. The second and third report.pdf both
  // end up as report_20240315_093005.pdf, since the new name is not checked for a clash of its
  // own. The stamp goes before the last extension only, giving archive.tar_20240315_093005.gz, and
  // at the end of a name without one.
  const struct {
    std::int64_t uid;
    std::string name;
    bool dir;
    std::string stored;
  } creations[] = {
      {1, "report.pdf", false, "report_20240315_093005.pdf"},
      {1, "report.pdf", false, "report_20240315_093005.pdf"},  // same second: not tested again
      {2, "report.pdf", false, "report.pdf"},                  // another owner's namespace
      {1, "archive.tar.gz", false, "archive.tar.gz"},
      {1, "archive.tar.gz", false, "archive.tar_20240315_093005.gz"},
      {1, "photos", true, "photos"},
      {1, "photos", true, "photos_20240315_093005"},
      {1, "photos", false, "photos_20240315_093005"},  // a file clashes with the folder
      {1, "docs", true, "docs"},                       // the trashed folder's path is free
  };
  for (const auto& c : creations) {
    Matter m = Add(c.uid, "", c.name, c.dir);
    EXPECT_EQ(m.name, c.stored) << c.name;
    auto stored = repo_.Find(m.id);
    ASSERT_TRUE(stored) << stored.error().Message();
    EXPECT_EQ(stored->name, c.stored);
  }
}

TEST_P(MatterRepo, PathExistSplitsPathsWithinOneOwnerAndStorage) {
  Add(1, "", "docs", true);
  Add(1, "docs/", "photos", true);
  Add(1, "docs/", "readme.md");
  // This name holds both LIKE wildcards. Read as patterns, the paths a%%b/ and a_%b below would
  // match it; both must be reported missing, which shows that paths are compared as plain text.
  Add(1, "", "a%_b", true);
  Add(2, "", "private", true);
  Add(1, "", "other", true, 2);
  Matter gone = Add(1, "", "gone", true);
  ASSERT_TRUE(repo_.Delete(gone.id));

  // A single slash in front of or behind a path makes no difference, so docs, docs/ and /docs name
  // the same folder. The empty path exists even for owner 9, who has no rows, whereas a path of
  // slashes alone is not taken for the top level.
  const struct {
    std::int64_t uid, sid;
    std::string path;
    bool exists;
  } cases[] = {
      {1, 1, "", true},
      {9, 9, "", true},  // the top level
      {1, 1, "docs", true},
      {1, 1, "docs/", true},
      {1, 1, "/docs", true},
      {1, 1, "docs/photos/", true},
      {1, 1, "docs/photos", true},
      {1, 1, "/docs/photos", true},
      {1, 1, "docs/readme.md", true},
      {1, 1, "docs/readme.md/", true},  // files count
      {1, 1, "photos", false},
      {1, 1, "docs/Photos", false},
      {1, 1, "docs /", false},  // blanks are part of a name
      {1, 1, "/", false},
      {1, 1, "///", false},
      {1, 1, "a%_b/", true},
      {1, 1, "a%%b/", false},
      {1, 1, "a_%b", false},
      {1, 1, "gone/", false},  // trashed
      {2, 1, "docs/", false},
      {2, 1, "private", true},
      {1, 1, "private", false},
      {1, 2, "other/", true},
      {1, 1, "other/", false},
  };
  for (const auto& c : cases) {
    auto exists = repo_.PathExist(c.uid, c.sid, c.path);
    ASSERT_TRUE(exists) << exists.error().Message();
    EXPECT_EQ(*exists, c.exists) << c.uid << "/" << c.sid << " [" << c.path << "]";
  }
}

TEST_P(MatterRepo, FindAllFiltersAndListsFoldersFirstNewestFirst) {
  // Builds the matter without storing it, so that the public flag or the upload time can still be
  // changed before Put.
  auto typed = [&](const std::string& parent, const std::string& name, const std::string& type) {
    Matter m = Make(1, parent, name);
    m.type = type;
    return m;
  };
  Add(1, "", "docs", true);
  Add(1, "docs/", "old", true);
  Put(typed("docs/", "a.png", "image/png"));
  Put(typed("docs/", "b.docx", kOfficeTypes[4]));
  Add(1, "docs/", "new", true);
  Put(typed("docs/", "c.csv", "text/csv"));
  Matter open = typed("docs/", "d.txt", "text/plain");
  open.is_public = 1;
  Put(open);
  Matter draft = typed("docs/", "draft.pdf", "application/pdf");
  // Without an upload time the file is an unconfirmed upload: ordinary listings and keyword
  // searches leave it out, and the draft filter is what shows it.
  draft.uploaded_at.reset();
  Put(draft);
  Matter trashed = Put(typed("docs/", "trashed.png", "image/png"));
  ASSERT_TRUE(repo_.Delete(trashed.id));
  Add(1, "", "other", true);
  Put(typed("other/", "e.png", "image/jpeg"));
  Matter late = typed("other/", "late.png", "image/png");
  late.uploaded_at.reset();
  Put(late);
  // The same folder path under another owner, and then in another storage, shows whether a listing
  // stays within its owner and storage; the case without either filter collects the rows of them
  // all.
  Add(2, "", "docs", true);
  Add(2, "docs/", "x.png");
  Add(1, "", "docs", true, 2);
  Add(1, "docs/", "s.png", false, 2);

  // Within the folders and within the files the order is the reverse of insertion: new was added
  // after old, and d.txt last among the files. The draft and the trashed picture are missing on
  // purpose.
  const std::vector<std::string> docs{"new", "old", "d.txt", "c.csv", "b.docx", "a.png"};
  // The page is written as offset and limit: {4, 4} skips new, old, d.txt and c.csv and leaves two
  // of the six rows, while the total stays 6 even for a page past the end. A keyword or the draft
  // filter makes the folder irrelevant, which is why nowhere/ still finds e.png and docs/ gives
  // late.png from other/. A public filter of 2 filters nothing.
  const struct {
    MatterListOption option;
    std::vector<std::string> names;
    std::int64_t total;
  } cases[] = {
      {{.sid = 1, .uid = 1, .dir = "docs/"}, docs, 6},  // no limit: all rows, counted
      {{.page = {0, 500}, .sid = 1, .uid = 1, .dir = "docs/"}, docs, 6},
      {{.page = {0, 2}, .sid = 1, .uid = 1, .dir = "docs/"}, {"new", "old"}, 6},
      {{.page = {4, 4}, .sid = 1, .uid = 1, .dir = "docs/"}, {"b.docx", "a.png"}, 6},
      {{.page = {10, 4}, .sid = 1, .uid = 1, .dir = "docs/"}, {}, 6},
      {{.sid = 1, .uid = 1, .dir = "nowhere/", .keyword = "png"}, {"e.png", "a.png"}, 2},
      {{.sid = 1, .uid = 1, .keyword = "a_png"}, {"a.png"}, 1},  // "_" is a wildcard
      {{.sid = 1, .uid = 1, .dir = "docs/", .draft = true}, {"late.png", "draft.pdf"}, 2},
      {{.sid = 1, .uid = 1, .dir = "docs/", .type = "doc"}, {"c.csv", "b.docx"}, 2},
      {{.sid = 1, .uid = 1, .type = "image", .keyword = "."}, {"e.png", "a.png"}, 2},
      {{.sid = 1, .uid = 1, .dir = "docs/", .is_public = 1}, {"d.txt"}, 1},
      {{.sid = 1, .uid = 1, .dir = "docs/", .is_public = 2}, docs, 6},
      {{.dir = "docs/"}, {"new", "old", "s.png", "x.png", "d.txt", "c.csv", "b.docx", "a.png"}, 8},
      {{.uid = 1, .dir = ""}, {"docs", "other", "docs"}, 3},
  };
  for (const auto& c : cases) {
    auto page = repo_.FindAll(c.option);
    ASSERT_TRUE(page) << page.error().Message();
    std::string label =
        fmt::format("dir={} keyword={} type={} draft={} page={}/{}", c.option.dir, c.option.keyword,
                    c.option.type, c.option.draft, c.option.page.offset, c.option.page.limit);
    EXPECT_EQ(Names(page->rows), c.names) << label;
    EXPECT_EQ(page->total, c.total) << label;
  }
}

TEST_P(MatterRepo, UpdateRewritesTheSubtreeAndOnlyTheGivenColumns) {
  std::map<std::string, std::int64_t> id;
  // The neighbours of a are chosen to catch a careless prefix test: ab/ begins with the same
  // letter but is another folder, a/ba repeats the letter further in, and c/a/ contains a/ without
  // starting with it.
  const std::tuple<std::string, std::string, bool> tree[] = {
      {"", "a", true},
      {"a/", "x", true},
      {"a/x/", "y", true},
      {"a/", "ba", true},
      {"a/x/", "f.txt", false},
      {"a/x/y/", "g.txt", false},
      {"a/x/", "old.txt", false},
      {"", "ab", true},
      {"ab/", "h.txt", false},
      {"", "c", true},
      {"c/", "a", true},
      {"c/a/", "i.txt", false},
  };
  // The map keeps the path a matter was created under as its key. The ids stay valid through the
  // renames and moves below, so id["a/x"] still finds the folder once it lives at b/x and then at
  // c/x.
  for (const auto& [parent, name, dir] : tree) id[parent + name] = Add(1, parent, name, dir).id;
  ASSERT_TRUE(repo_.Delete(id["a/x/old.txt"]));  // trashed rows keep their path
  auto before = Rows();

  Advance("2024-03-16 08:00:00");
  Matter a = repo_.Find(id["a"]).value();
  a.name = "b";
  ASSERT_TRUE(repo_.Update(a.id, a));
  // Maps the original path to the parent expected after a became b. For example a/x/y/g.txt had
  // the parent a/x/y/ and now has b/x/y/, while the trashed a/x/old.txt keeps a/x/.
  const std::map<std::string, std::string> parents{
      {"a", ""},
      {"a/x", "b/"},
      {"a/x/y", "b/x/"},
      {"a/ba", "b/"},
      {"a/x/f.txt", "b/x/"},
      {"a/x/y/g.txt", "b/x/y/"},
      {"a/x/old.txt", "a/x/"},
      {"ab", ""},
      {"ab/h.txt", "ab/"},
      {"c", ""},
      {"c/a", "c/"},
      {"c/a/i.txt", "c/a/"},
  };
  auto after = Rows();
  for (const auto& [path, parent] : parents) {
    const Matter& row = after.at(id[path]);
    EXPECT_EQ(row.parent, parent) << path;
    // The renamed folder is named separately because its own parent stays empty and so does not
    // show the change. Rows outside the subtree, and the trashed one, must keep their old update
    // time, which proves they were not written.
    bool moved = parent != before.at(id[path]).parent || path == "a";
    EXPECT_EQ(row.updated_at, moved ? now_ : before.at(id[path]).updated_at) << path;
  }
  EXPECT_EQ(after.at(id["a"]).name, "b");

  // A move: the folder and its subtree go under c/.
  Matter x = repo_.Find(id["a/x"]).value();
  x.parent = "c/";
  ASSERT_TRUE(repo_.Update(x.id, x));
  EXPECT_EQ(repo_.Find(id["a/x/y"]).value().parent, "c/x/");
  EXPECT_EQ(repo_.Find(id["a/x/y/g.txt"]).value().parent, "c/x/y/");

  // Only name, parent and openness are written, zero values included; the
  // visit count is CountVisit's and the upload time the confirmation's.
  Matter f = repo_.Find(id["a/x/f.txt"]).value();
  const Matter stored = f;
  f.name = "f2.txt";
  f.is_public = 1;
  f.v_click = 3;
  f.uploaded_at.reset();
  f.size = 999;
  f.type = "x/changed";
  f.object = "elsewhere";
  ASSERT_TRUE(repo_.Update(f.id, f));
  Matter read = Rows().at(f.id);
  EXPECT_EQ(read.name, "f2.txt");
  EXPECT_EQ(read.is_public, 1);
  EXPECT_EQ(read.v_click, stored.v_click);
  EXPECT_EQ(read.uploaded_at, stored.uploaded_at);
  EXPECT_EQ(read.size, stored.size);
  EXPECT_EQ(read.type, stored.type);
  EXPECT_EQ(read.object, stored.object);
  EXPECT_EQ(read.created_at, stored.created_at);
  // Going back from 1 to 0 shows that a zero is stored like any other value; a write that skipped
  // zero fields would leave the file public.
  f.is_public = 0;
  ASSERT_TRUE(repo_.Update(f.id, f));
  EXPECT_EQ(repo_.Find(f.id).value().is_public, 0);

  // The matter passed along is a live one, so the refusal comes from the id argument alone: it has
  // to name a live row before anything is written.
  auto missing = repo_.Update(999999, f);
  ASSERT_FALSE(missing);
  EXPECT_EQ(testing::ErrorOf(missing), "record not found");
}

// Prefix tests compare bytes: wildcards, case, blanks, control characters
// and multibyte names select only their own subtree, in Delete, Recovery and
// Update alike.
void MatterRepo::ExpectLiteralSubtrees() {
  // These names take several bytes per character: two for the first, three for the second and six
  // for the third, which has two characters and begins with the second. They tell a length in
  // bytes from a length in characters.
  const std::string e_acute = "\xc3\xa9", wen = "\xe6\x96\x87", wen_jian = wen + "\xe4\xbb\xb6";
  // Each name is a trap for its neighbour. As a LIKE pattern a_b would match axb and a% would
  // match several others; A differs from a only in case; a0 comes right after the prefix a/ in
  // byte order, because the digit zero follows the slash, so it tests the upper end of a range.
  const std::vector<std::string> folders{"a", "a%", "a_b",   "axb",         "ab", "a0",
                                         "A", "a ", e_acute, e_acute + "a", wen,  wen_jian};
  std::map<std::string, std::set<std::int64_t>> subtree;
  for (const std::string& folder : folders) {
    subtree[folder].insert(Add(1, "", folder, true).id);
    subtree[folder].insert(Add(1, folder + "/", "in " + folder).id);
    subtree[folder].insert(Add(1, folder + "/", "sub", true).id);
    subtree[folder].insert(Add(1, folder + "/sub/", "deep").id);
  }
  // Names that sort before "/" right after the prefix.
  for (const std::string& name : {std::string("\tx"), std::string("%"), std::string(" ")}) {
    subtree["a"].insert(Add(1, "a/", name, true).id);
    subtree["a"].insert(Add(1, "a/" + name + "/", "deep").id);
  }

  for (const std::string& folder : folders) {
    // The set is ordered by id and the folder was stored before its contents, so the smallest id
    // is the folder itself.
    std::int64_t top = *subtree[folder].begin();
    ASSERT_TRUE(repo_.Delete(top));
    std::set<std::int64_t> trashed;
    for (const auto& [row_id, row] : Rows()) {
      if (row.deleted_at) trashed.insert(row_id);
    }
    EXPECT_EQ(trashed, subtree[folder]) << "[" << folder << "]";
    // Puts the subtree back so that the next round starts with nothing trashed. A row left in the
    // bin here would turn up in the next folder's set and fail its comparison.
    ASSERT_TRUE(repo_.Recovery(top));
  }

  // Renames keep the rest of each parent, counted in characters.
  for (const std::string& folder : {std::string("a%"), std::string("a"), wen}) {
    auto before = Rows();
    // The set still begins with the folder's id, whatever its name has become. The new name
    // differs in length from the old one, so a parent cut at the wrong place cannot come out right
    // by chance.
    Matter renamed = repo_.Find(*subtree[folder].begin()).value();
    renamed.name = "z" + folder + e_acute;
    ASSERT_TRUE(repo_.Update(renamed.id, renamed));
    for (const auto& [row_id, row] : Rows()) {
      std::string parent = before.at(row_id).parent;
      if (subtree[folder].contains(row_id) && row_id != renamed.id) {
        // The cut is in bytes here, and a database that counts characters must arrive at the same
        // place. For the three-byte name and the parent made of it plus /sub/, dropping three
        // bytes leaves /sub/, whereas dropping three characters would leave ub/.
        parent = renamed.name + parent.substr(folder.size());
      }
      EXPECT_EQ(row.parent, parent) << "[" << folder << "] " << row.name;
    }
  }
}

TEST_P(MatterRepo, SubtreesMatchTheirPrefixLiterally) { ExpectLiteralSubtrees(); }

// PostgreSQL compares text by the database's collation; under en-US, "A/"
// sorts between "a/" and "a0".
TEST_P(MatterRepo, SubtreesMatchTheirPrefixLiterallyWhateverTheLocale) {
  // The test makes and drops a database of its own with PostgreSQL statements, so the other
  // engines skip it before any connection is opened.
  if (GetParam().name != "postgres") GTEST_SKIP() << "a database locale of PostgreSQL's";
  auto env = db::testing::ServiceEnv("postgres");
  std::string server = fmt::format("host={} port={} user={} dbname=", env["PG_HOST"],
                                   env["PG_PORT"], env["PG_USER"]);
  // The process id keeps test processes running at the same time on one machine from choosing the
  // same database name.
  std::string name = fmt::format("moku_test_icu_{}", ::getpid());
  auto admin = db::Database::Open("postgres", server + env["PG_DB"], false);
  ASSERT_TRUE(admin) << admin.error().Message();
  // PostgreSQL refuses to create or drop a database inside a transaction block, so each statement
  // is sent alone in a Run of its own.
  auto exec = [&](const std::string& sql) {
    auto done = (*admin)->Run([&](db::Session& s) -> util::Result<void> {
      auto r = s.Exec(sql);
      if (!r) return std::unexpected(r.error());
      return {};
    });
    ASSERT_TRUE(done) << sql << ": " << done.error().Message();
  };
  // template0 is required because PostgreSQL lets a new database differ in locale from its
  // template only when it is copied from template0.
  exec("CREATE DATABASE " + name +
       " TEMPLATE template0 LOCALE 'C.UTF-8' LOCALE_PROVIDER icu ICU_LOCALE 'en-US'");
  auto icu = db::Database::Open("postgres", server + name, false, [this] { return now_; });
  ASSERT_TRUE(icu) << icu.error().Message();
  // The new database starts without the program's tables, so they are created before the folder
  // counts are set up on them.
  ASSERT_TRUE(db::MigrateAll(**icu, model::Tables()));
  ASSERT_TRUE(model::EnsureFolderCounts(**icu));
  // The fixture's handle and the installed one are switched together and put back together, so
  // that the repository under test and the fixture's helpers work on the same database.
  auto scratch = db_;
  db_ = *icu;
  db::InstallHandle(db_);
  // A failing ASSERT inside returns from the helper only, so the lines below still put the first
  // database back and drop this one.
  ExpectLiteralSubtrees();
  db::InstallHandle(scratch);
  db_ = scratch;
  // The other references were replaced just above, so this gives up the last one held here before
  // the drop. PostgreSQL does not drop a database that has sessions, and FORCE ends those that
  // remain.
  icu->reset();
  exec("DROP DATABASE " + name + " WITH (FORCE)");
}

TEST_P(MatterRepo, DeleteTrashesTheSubtreeUnderOneMarker) {
  std::map<std::string, std::int64_t> id;
  // docs/photosets starts with the deleted folder's path but is its sibling, and the top-level
  // photos has the same name elsewhere. Both must survive the deletion of docs/photos.
  const std::tuple<std::string, std::string, bool> tree[] = {
      {"", "docs", true},
      {"docs/", "photos", true},
      {"docs/photos/", "p1.jpg", false},
      {"docs/photos/", "2024", true},
      {"docs/photos/2024/", "p2.jpg", false},
      {"docs/", "readme.md", false},
      {"docs/", "photosets", true},
      {"docs/photosets/", "p4.jpg", false},
      {"", "photos", true},
      {"photos/", "p3.jpg", false},
  };
  for (const auto& [parent, name, dir] : tree) id[parent + name] = Add(1, parent, name, dir).id;

  Advance("2024-03-16 08:00:00");
  ASSERT_TRUE(repo_.Delete(id["docs/photos"]));
  const std::set<std::string> trashed{"docs/photos", "docs/photos/p1.jpg", "docs/photos/2024",
                                      "docs/photos/2024/p2.jpg"};
  auto rows = Rows();
  std::string marker = rows.at(id["docs/photos"]).trashed_by;
  ASSERT_EQ(marker.size(), 36u);
  // A UUID is written in groups of 8, 4, 4, 4 and 12 digits joined by hyphens, 36 characters in
  // all, so index 14 is the first digit of the third group, which holds the version.
  EXPECT_EQ(marker[14], '4');  // a version-4 UUID
  for (const auto& [path, row_id] : id) {
    const Matter& row = rows.at(row_id);
    bool gone = trashed.contains(path);
    EXPECT_EQ(row.trashed_by, gone ? marker : "") << path;
    EXPECT_EQ(row.deleted_at, gone ? std::optional(now_) : std::nullopt) << path;
  }

  auto live = repo_.Find(id["docs/photos"]);
  ASSERT_FALSE(live);
  EXPECT_EQ(testing::ErrorOf(live), "record not found");
  EXPECT_TRUE(repo_.FindWith({.id = id["docs/photos"], .deleted = true}));
  // Deletion looks for a live matter, so a second call fails instead of giving the folder a new
  // marker that would part it from the rows trashed with it.
  auto again = repo_.Delete(id["docs/photos"]);
  ASSERT_FALSE(again);
  EXPECT_EQ(testing::ErrorOf(again), "record not found");
}

TEST_P(MatterRepo, RecoveryRestoresWhatOneDeletionTook) {
  Matter docs = Add(1, "", "docs", true);
  Matter alone = Add(1, "docs/", "f1.txt");
  Matter f2 = Add(1, "docs/", "f2.txt");
  Matter sub = Add(1, "docs/", "sub", true);
  Matter f3 = Add(1, "docs/sub/", "f3.txt");
  Advance("2024-03-16 08:00:00");
  // The file is trashed before its folder and so has a marker of its own. Deleting docs afterwards
  // takes f2.txt, sub and f3.txt but leaves this row's marker and time alone.
  ASSERT_TRUE(repo_.Delete(alone.id));
  Advance("2024-03-16 09:00:00");
  ASSERT_TRUE(repo_.Delete(docs.id));
  auto trashed = Rows();

  Advance("2024-03-17 00:00:00");
  // f3.txt went into the bin along with docs, yet asking for it alone does not bring the others
  // back: its parent docs/sub/ is itself trashed, so nothing is restored.
  auto refused = repo_.Recovery(f3.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(testing::ErrorOf(refused), "recovery: file parent[docs/sub/] not found");
  EXPECT_EQ(testing::ErrorOf(repo_.Recovery(alone.id)), "recovery: file parent[docs/] not found");
  auto unchanged = Rows();
  for (const auto& [row_id, row] : trashed)
    EXPECT_EQ(Snapshot(unchanged.at(row_id)), Snapshot(row));

  // docs lies at the top level, which always exists, so its parent check passes and the three rows
  // sharing its marker return with it.
  ASSERT_TRUE(repo_.Recovery(docs.id));
  auto restored = Rows();
  for (std::int64_t row_id : {docs.id, f2.id, sub.id, f3.id}) {
    const Matter& row = restored.at(row_id);
    EXPECT_FALSE(row.deleted_at.has_value()) << row.name;
    EXPECT_EQ(row.trashed_by, "") << row.name;
    EXPECT_EQ(row.updated_at, trashed.at(row_id).updated_at) << row.name;  // a raw restore
  }
  EXPECT_TRUE(restored.at(alone.id).deleted_at.has_value());  // its own deletion stays

  ASSERT_TRUE(repo_.Recovery(alone.id));  // its parent lives again
  EXPECT_TRUE(repo_.Find(alone.id));
  ASSERT_TRUE(repo_.Recovery(alone.id));  // a live matter: nothing to restore
  EXPECT_EQ(Rows().size(), 5u);
  EXPECT_EQ(testing::ErrorOf(repo_.Recovery(424242)), "record not found");
}

TEST_P(MatterRepo, GetObjectsListsTheKeysOneDeletionTrashed) {
  Matter docs = Add(1, "", "docs", true);
  Matter early = Add(1, "docs/", "early.bin");
  Matter a = Add(1, "docs/", "a.bin");
  Add(1, "docs/", "empty", true);
  Add(1, "docs/", "sub", true);
  Matter deep = Add(1, "docs/sub/", "deep.bin");
  Add(1, "", "keep.bin");
  Add(2, "", "docs", true);
  Add(2, "docs/", "theirs.bin");

  auto live = repo_.GetObjects(docs.id);
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->empty());  // nothing of a live folder is purged
  // A live file answers with its own key, unlike a live folder, whose list is empty because no
  // deletion has marked any rows for it.
  EXPECT_EQ(repo_.GetObjects(a.id).value(), std::vector<std::string>{a.object});

  // The order gives early.bin its own marker, so the folder's list must leave it out although its
  // path lies under docs/.
  ASSERT_TRUE(repo_.Delete(early.id));
  ASSERT_TRUE(repo_.Delete(docs.id));
  auto objects = repo_.GetObjects(docs.id);
  ASSERT_TRUE(objects) << objects.error().Message();
  // Both lists are sorted first because the comparison is about which keys come back, not about
  // their order.
  std::sort(objects->begin(), objects->end());
  std::vector<std::string> want{a.object, deep.object};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*objects, want);  // not the earlier deletion, not the empty folders' keys
  EXPECT_EQ(repo_.GetObjects(early.id).value(), std::vector<std::string>{early.object});
  EXPECT_EQ(testing::ErrorOf(repo_.GetObjects(777777)), "record not found");
}

TEST_P(MatterRepo, CopyDuplicatesFilesAndLiveSubtrees) {
  Add(1, "", "backup", true);
  Matter report = Add(1, "", "report.pdf");
  // The source was stored at the earlier time, so a copy stamped with the moment of copying would
  // differ from it in the checks below.
  Advance("2024-03-16 08:00:00");

  auto copy = repo_.Copy(report.id, "backup/");
  ASSERT_TRUE(copy) << copy.error().Message();
  EXPECT_NE(copy->id, report.id);
  EXPECT_NE(copy->alias, report.alias);
  EXPECT_EQ(copy->parent, "backup/");
  Matter stored = repo_.Find(copy->id).value();
  EXPECT_EQ(stored.object, report.object);  // no bytes copied
  EXPECT_EQ(stored.created_at, report.created_at);
  EXPECT_EQ(stored.updated_at, report.updated_at);
  EXPECT_EQ(stored.uploaded_at, report.uploaded_at);
  auto twice = repo_.Copy(report.id, "backup/");
  ASSERT_FALSE(twice);
  EXPECT_EQ(testing::ErrorOf(twice), "dir already has the same name file");
  EXPECT_EQ(testing::ErrorOf(repo_.Copy(999999, "backup/")), "record not found");

  // A folder with a subtree, a trashed file and another owner's rows at the
  // same paths.
  Matter a = Add(1, "", "a", true);
  Matter x = Add(1, "a/", "x", true);
  Matter f = Add(1, "a/x/", "f.txt");
  Matter g = Add(1, "a/", "g.txt");
  Matter gone = Add(1, "a/x/", "gone.txt");
  ASSERT_TRUE(repo_.Delete(gone.id));
  Add(2, "", "a", true);
  Add(2, "a/", "theirs.txt");
  auto before = Rows();

  auto folder = repo_.Copy(a.id, "backup/");
  ASSERT_TRUE(folder) << folder.error().Message();
  EXPECT_EQ(folder->parent, "backup/");
  EXPECT_EQ(folder->name, "a");
  EXPECT_TRUE(folder->IsDir());
  auto after = Rows();
  for (const auto& [row_id, row] : before) EXPECT_EQ(Snapshot(after.at(row_id)), Snapshot(row));

  // Source path -> the copy made of it.
  const std::map<std::int64_t, std::string> copied{{a.id, "backup/a"},
                                                   {x.id, "backup/a/x"},
                                                   {f.id, "backup/a/x/f.txt"},
                                                   {g.id, "backup/a/g.txt"}};
  std::map<std::string, Matter> fresh;
  std::set<std::string> aliases;
  for (const auto& [row_id, row] : after) {
    aliases.insert(row.alias);
    // The top folder's parent is backup/, which this prefix does not cover, so it is added by hand
    // after the loop. Descendants are found by their new parent; one whose parent was not rebased
    // is not collected and makes the count come out short.
    if (!before.contains(row_id) && row_id != folder->id && row.parent.starts_with("backup/a")) {
      fresh[row.parent + row.name] = row;
    }
  }
  EXPECT_EQ(aliases.size(), after.size());  // every copy has an alias of its own
  fresh["backup/a"] = after.at(folder->id);
  ASSERT_EQ(fresh.size(), copied.size());
  for (const auto& [source_id, path] : copied) {
    ASSERT_TRUE(fresh.contains(path)) << path;
    const Matter& source = before.at(source_id);
    const Matter& row = fresh.at(path);
    EXPECT_EQ(row.uid, source.uid) << path;
    EXPECT_EQ(row.object, source.object) << path;
    EXPECT_EQ(row.size, source.size) << path;
    EXPECT_EQ(row.dir_type, source.dir_type) << path;
    EXPECT_EQ(row.uploaded_at, source.uploaded_at) << path;
    EXPECT_EQ(row.created_at, source.created_at) << path;
    EXPECT_EQ(row.updated_at, source.updated_at) << path;
  }
  EXPECT_EQ(testing::ErrorOf(repo_.Copy(a.id, "backup/")), "dir already has the same name file");

  // Into its own subtree: one level deep, read before anything is written.
  ASSERT_TRUE(repo_.Copy(a.id, "a/"));
  EXPECT_EQ(Names(repo_.FindAll({.sid = 1, .uid = 1, .dir = "a/a/"}).value().rows),
            (std::vector<std::string>{"x", "g.txt"}));
  // The one row is the copy of f.txt, since gone.txt was in the bin. The folder a/a/a/ is empty
  // because the new copy is not itself copied again.
  EXPECT_EQ(repo_.FindAll({.sid = 1, .uid = 1, .dir = "a/a/x/"}).value().total, 1);
  EXPECT_EQ(repo_.FindAll({.sid = 1, .uid = 1, .dir = "a/a/a/"}).value().total, 0);
}

TEST_P(MatterRepo, CopyOfALargeFolderTakesEveryDescendant) {
  Matter big = Add(1, "", "big", true);
  Add(1, "", "to", true);
  // The rows go straight into the table in one session, without the base folder check and clash
  // test that Create would make for each of them.
  Direct([&](db::Session& s) {
    db::Table<Matter> table(Matter::Describe());
    Matter sub = Make(1, "big/", "sub", true);
    ASSERT_TRUE(table.Insert(s, sub));
    // i runs from 0 to 228: the 114 odd numbers go into big/ and the 115 even ones into big/sub/.
    // With sub itself that makes the 230 descendants expected below.
    for (int i = 0; i < 229; ++i) {  // more than one insert batch
      Matter m = Make(1, i % 2 ? "big/" : "big/sub/", fmt::format("f{:03}", i));
      ASSERT_TRUE(table.Insert(s, m));
    }
  });
  ASSERT_TRUE(repo_.Copy(big.id, "to/"));
  // Multisets keep duplicates, so a row copied twice shows up as well as one left out. The
  // prefixes big/ and to/big/ are cut off, 4 and 7 characters, to make the paths comparable.
  std::multiset<std::string> sources, copies;
  for (const auto& [row_id, row] : Rows()) {
    if (row.parent.starts_with("big/")) sources.insert(row.parent.substr(4) + row.name);
    if (row.parent.starts_with("to/big/")) copies.insert(row.parent.substr(7) + row.name);
  }
  EXPECT_EQ(sources.size(), 230u);
  EXPECT_EQ(copies, sources);
}

TEST_P(MatterRepo, OneOwnersFolderNeverTouchesAnothersAtTheSamePath) {
  // Three namespaces with identical paths: users 1 and 2 in storage 1, user 1
  // in storage 2.
  std::map<std::tuple<std::int64_t, std::int64_t, std::string>, std::int64_t> id;
  for (auto [uid, sid] : {std::pair<std::int64_t, std::int64_t>{1, 1}, {2, 1}, {1, 2}}) {
    for (const auto& [parent, name, dir] :
         std::vector<std::tuple<std::string, std::string, bool>>{{"", "docs", true},
                                                                 {"docs/", "f.txt", false},
                                                                 {"docs/", "sub", true},
                                                                 {"docs/sub/", "g.txt", false}}) {
      id[{uid, sid, parent + name}] = Add(uid, parent, name, dir, sid).id;
    }
  }
  // Takes the rows outside user 1's first storage, two namespaces of four rows each, hence the 8
  // checked before anything is changed.
  auto others = [&]() {
    std::map<std::int64_t, std::string> rows;
    for (const auto& [row_id, row] : Rows()) {
      if (row.uid != 1 || row.sid != 1) rows[row_id] = Snapshot(row);
    }
    return rows;
  };
  const auto untouched = others();
  ASSERT_EQ(untouched.size(), 8u);

  Advance("2024-03-16 08:00:00");
  Matter docs = repo_.Find(id[{1, 1, "docs"}]).value();
  docs.name = "papers";
  ASSERT_TRUE(repo_.Update(docs.id, docs));
  EXPECT_EQ(repo_.Find(id[{1, 1, "docs/sub/g.txt"}]).value().parent, "papers/sub/");
  EXPECT_EQ(others(), untouched);

  ASSERT_TRUE(repo_.Delete(docs.id));
  EXPECT_EQ(others(), untouched);
  auto objects = repo_.GetObjects(docs.id);
  ASSERT_TRUE(objects) << objects.error().Message();
  EXPECT_EQ(objects->size(), 2u);
  for (const std::string& key : *objects) EXPECT_TRUE(key.starts_with("u1/s1/")) << key;

  // User 2 makes the same move while user 1's folder is in the bin.
  Matter theirs = repo_.Find(id[{2, 1, "docs"}]).value();
  theirs.name = "papers";
  ASSERT_TRUE(repo_.Update(theirs.id, theirs));
  auto moved = others();
  ASSERT_TRUE(repo_.Recovery(docs.id));
  EXPECT_EQ(others(), moved);
  for (const auto& [row_id, row] : Rows()) EXPECT_FALSE(row.deleted_at.has_value()) << row.name;
}

TEST_P(MatterRepo, AVisitIsCountedAloneAndNoUpdateUndoesIt) {
  Matter read = Add(1, "", "a.txt");  // as a fetch reads it, before counting
  // This copy still carries the visit count from before any visit. It is stored twice, before and
  // after the count, to show that an old copy cannot set the counter back.
  Matter renamed = read;
  renamed.name = "b.txt";
  Advance("2024-03-16 08:00:00");
  ASSERT_TRUE(repo_.Update(renamed.id, renamed));  // stored between the read and the count
  Advance("2024-03-17 08:00:00");
  auto visits = repo_.CountVisit(read.id);
  ASSERT_TRUE(visits) << testing::ErrorOf(visits);
  EXPECT_EQ(*visits, 1);
  Matter stored = repo_.Find(read.id).value();
  EXPECT_EQ(stored.name, "b.txt");
  EXPECT_EQ(stored.v_click, 1);
  // The visit was made on the 17th, so the 16th here is the time of the rename and shows that
  // counting did not touch it.
  EXPECT_EQ(stored.updated_at, At("2024-03-16 08:00:00"));  // a visit changes nothing else

  renamed.name = "c.txt";  // from a copy read before the visit
  ASSERT_TRUE(repo_.Update(renamed.id, renamed));
  EXPECT_EQ(repo_.Find(read.id).value().v_click, 1);
  EXPECT_EQ(repo_.CountVisit(read.id).value(), 2);
}

TEST_P(MatterRepo, SearchesIgnoreTheCaseOfAsciiLetters) {
  auto typed = [&](const std::string& name, const std::string& type) {
    Matter m = Make(1, "", name);
    m.type = type;
    return Put(m);
  };
  typed("Annual REPORT.pdf", "Application/PDF");
  typed("report-draft.txt", "text/plain");
  typed("notes.txt", "TEXT/PLAIN");
  // The keyword rEpOrT.P leaves out report-draft.txt because a hyphen, not a dot, follows the word
  // there. The type filter matches a part of the type in the same way, so pdf finds
  // Application/PDF.
  const struct {
    std::string keyword, type;
    std::vector<std::string> names;
  } cases[] = {
      {"report", "", {"report-draft.txt", "Annual REPORT.pdf"}},
      {"REPORT", "", {"report-draft.txt", "Annual REPORT.pdf"}},
      {"rEpOrT.P", "", {"Annual REPORT.pdf"}},
      {".", "pdf", {"Annual REPORT.pdf"}},
      {".", "Text/", {"notes.txt", "report-draft.txt"}},
  };
  for (const auto& c : cases) {
    auto page = repo_.FindAll({.sid = 1, .uid = 1, .type = c.type, .keyword = c.keyword});
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(Names(page->rows), c.names) << c.keyword << " " << c.type;
  }
}

TEST_P(MatterRepo, LookupsSeeLiveRowsUnlessAskedOtherwise) {
  Matter live = Add(1, "", "live.txt");
  Matter gone = Add(1, "", "gone.txt");
  ASSERT_TRUE(repo_.Delete(gone.id));
  // The calls run while the table is being filled, before the loop starts. When an id and an alias
  // are both given the row has to match both, so the id of one file with the alias of the other
  // finds nothing even with trashed matters allowed.
  const struct {
    std::string label;
    util::Result<Matter> got;
    std::string want;  // name, or the error
  } cases[] = {
      {"find", repo_.Find(live.id), "live.txt"},
      {"find trashed", repo_.Find(gone.id), "record not found"},
      {"alias", repo_.FindByAlias(live.alias), "live.txt"},
      {"alias trashed", repo_.FindByAlias(gone.alias), "record not found"},
      {"alias other case", repo_.FindByAlias(live.alias == "A" ? "a" : "A"), "record not found"},
      {"with id", repo_.FindWith({.id = live.id}), "live.txt"},
      {"with trashed", repo_.FindWith({.id = gone.id}), "record not found"},
      {"with deleted", repo_.FindWith({.id = gone.id, .deleted = true}), "gone.txt"},
      {"with alias", repo_.FindWith({.alias = gone.alias, .deleted = true}), "gone.txt"},
      {"with both", repo_.FindWith({.id = live.id, .alias = gone.alias, .deleted = true}),
       "record not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got ? c.got->name : c.got.error().Message(), c.want) << c.label;
  }
}

// SQLite's transactions take the write lock up front, so the clash test and
// the insert of one creation cannot interleave with another's.
TEST_P(MatterRepo, ConcurrentCreationsOfOnePathRenameAllButOne) {
  if (!Sqlite()) GTEST_SKIP() << "serialised only where a transaction holds the write lock";
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([this] {
      Matter m = Make(1, "", "same.txt");
      EXPECT_TRUE(repo_.Create(m));
    });
  }
  for (auto& t : threads) t.join();
  auto rows = Rows();
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kThreads));
  // Exactly one creation finds the path free. The other seven may share one stamped name, because
  // the clock stands still and a new name is not tested again, so the names are not expected to be
  // unique.
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                          [](const auto& row) { return row.second.name == "same.txt"; }),
            1);
}

// A file's creation asks its rule of the room read under the quota row, and
// stores nothing unless the row had room for the size and the rule agrees.
TEST_P(MatterRepo, CreateFileStoresOnlyWhatTheQuotaRowAndTheRuleAdmit) {
  testing::ZoneGuard zone("CST-8");
  // With a maximum of 100 and 20 used, a size passes the row's condition while 20 + size < 100: 79
  // gives 99 and passes, 80 gives 100 and does not.
  Direct([&](db::Session& s) {
    ASSERT_TRUE(
        s.Exec("INSERT INTO moku_storage_quota (uid, max, used, created, updated) "
               "VALUES (1, 100, 20, ?, ?)",
               {now_.DbText(), now_.DbText()}));
  });
  Matter draft = Make(1, "", "draft.txt");
  // An unconfirmed file reserves its size without being charged, so the first creation must find
  // one pending upload of 30 bytes beside the 20 used.
  draft.size = 30;
  draft.uploaded_at.reset();
  Put(draft);
  Add(1, "", "done.txt");  // confirmed: on `used`, not pending
  Add(1, "", "docs", true);
  const std::string refusal = "refused by the rule";
  const std::string ok = "<succeeded>";
  const std::string changing = kQuotaChanging;
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
  PendingUploads pending{1, 30};  // the draft, then each file stored
  // In the 80-byte cases the row has no room, so nothing is stored either way. A refusing rule
  // ends the call at once with its own error; an agreeing one makes the creation start over, and
  // after being asked three times it ends in kQuotaChanging. The missing folder comes to light
  // after the rule was asked, so that case counts one question too.
  const struct {
    std::int64_t uid;
    std::string parent;
    std::int64_t size;
    bool admit;
    std::string outcome;
    std::string stored;  // the name stored, "" when nothing is
    int asked;           // how often the rule was asked
  } cases[] = {
      {1, "", 40, true, ok, "new.txt", 1},
      {1, "", 40, true, ok, "new_20240315_093005.txt", 1},  // the clash rename
      {1, "docs/", 40, true, ok, "new.txt", 1},
      {1, "nowhere/", 40, true, "base dir not exist", "", 1},
      {1, "", 40, false, refusal, "", 1},
      {1, "", 79, true, ok, "new_20240315_093005.txt", 1},  // beside used 20 only; the rule judges
      {1, "", 80, false, refusal, "", 1},                   // used + size reaches the maximum
      {1, "", 80, true, changing, "", 3},    // no row locked: never stored, whatever the rule says
      {1, "", huge, false, refusal, "", 1},  // no sum overflows in the statement
      {2, "", 1, false, refusal, "", 1},     // no quota row
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("uid {} in '{}', {} bytes", c.uid, c.parent, c.size));
    const std::size_t rows_before = Rows().size();
    Matter m = Make(c.uid, c.parent, "new.txt");
    m.size = c.size;
    m.uploaded_at.reset();
    // Keeps each room the rule was shown, so that both the number of attempts and the figures of
    // the first one can be checked after the call.
    std::vector<Room> rooms;
    auto created = repo_.CreateFile(m, [&](const Room& room) -> util::Result<void> {
      rooms.push_back(room);
      if (!c.admit) return util::Fail(refusal);
      return {};
    });
    EXPECT_EQ(testing::ErrorOf(created), c.outcome);
    EXPECT_EQ(Rows().size(), rows_before + (c.stored.empty() ? 0 : 1));
    if (!c.stored.empty()) {
      auto stored = repo_.Find(m.id);
      ASSERT_TRUE(stored) << stored.error().Message();
      EXPECT_EQ(stored->name, c.stored);
    }
    // An ASSERT, because the checks below read the first entry and need it to exist.
    ASSERT_EQ(rooms.size(), static_cast<std::size_t>(c.asked));
    if (c.uid != 1) {
      EXPECT_FALSE(rooms[0].quota.has_value());
      continue;
    }
    ASSERT_TRUE(rooms[0].quota.has_value());
    EXPECT_EQ(rooms[0].quota->max, 100u);
    EXPECT_EQ(rooms[0].quota->used, 20u);  // a creation charges nothing
    EXPECT_EQ(rooms[0].pending.count, pending.count);
    EXPECT_EQ(rooms[0].pending.bytes, pending.bytes);
    // Each stored file joins the pending uploads the next case must see: 1 of 30 bytes becomes 2
    // of 70, 3 of 110, 4 of 150 and, after the 79-byte file, 5 of 229. Refused creations leave
    // both figures alone.
    if (!c.stored.empty()) pending = {pending.count + 1, pending.bytes + c.size};
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, MatterRepo, ::testing::ValuesIn(db::testing::Engines()),
                         db::testing::EngineName());

}  // namespace
}  // namespace moku::repo
