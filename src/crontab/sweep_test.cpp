/*
 * Drives SweepStorages against in-memory buckets and a real SQLite database, checking the printed
 * lines, the bars, the exit status and what was done to the bucket. A test adds storages, fills
 * their buckets, makes the matter and recycle-bin rows that hold some of the keys, then calls Run
 * and compares Out, Bars and the bucket's own records of calls. FakeProvider works on the Bucket
 * by reference, so deletions outlast the provider and a second Run sees their effect. Hooks in a
 * bucket change the database or fail in the middle of a sweep, which is how races and outages are
 * staged.
 */
#include "crontab/sweep.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/table.h"
#include "repo/testing.h"

namespace moku::crontab {
namespace {

using model::Matter;
using provider::MultipartUpload;
using repo::testing::ErrorOf;
using Lines = std::vector<std::string>;

// A bucket in memory: objects in key order, listed a few per page, and
// unfinished uploads; it records what is deleted and aborted, and a test may
// act (make a record, say) or fail inside any call.
struct Bucket {
  // The map's ordering is what lets ListPage resume from a marker, so it must stay sorted by key.
  std::map<std::string, std::int64_t> objects;  // key -> size
  std::vector<MultipartUpload> uploads;
  // Small by default, so that even a handful of objects takes several pages and the marker
  // handling is exercised.
  std::size_t page_size = 2;
  bool multipart = true;
  bool stuck_marker = false;  // every page answers the same marker

  std::vector<std::string> prefixes;                              // asked by ListPage
  // One entry per successful call, so a test can check how the keys were split into batches and
  // not just which ones went.
  std::vector<std::vector<std::string>> deletions;                // the keys of each ObjectsDelete
  std::vector<std::string> aborted;                               // upload ids
  std::map<std::string, std::function<util::Result<void>()>> on;  // call name -> act or fail

  // Runs the hook a test set under the call's name; a call without a hook succeeds. The deleting
  // and aborting calls come here before they touch the bucket, so a failing hook leaves both the
  // contents and the records of that call unchanged.
  util::Result<void> Call(const std::string& name) const {
    auto found = on.find(name);
    return found == on.end() ? util::Result<void>() : found->second();
  }
};

// Its overrides are const, yet they change the bucket through the reference, so the Bucket must
// outlive the provider.
class FakeProvider : public provider::Provider {
 public:
  explicit FakeProvider(Bucket& bucket) : bucket_(bucket) {}

  util::Result<provider::ObjectPage> ListPage(std::string_view prefix,
                                              std::string_view marker) const override {
    // Recorded before the hook runs, so a page that fails still counts as asked for.
    bucket_.prefixes.emplace_back(prefix);
    if (auto acted = bucket_.Call("ListPage"); !acted) return std::unexpected(acted.error());
    provider::ObjectPage page;
    // The marker is the last key already handed out, so the scan starts strictly after it and no
    // key is listed twice.
    for (auto it = bucket_.objects.upper_bound(std::string(marker)); it != bucket_.objects.end();
         ++it) {
      if (!it->first.starts_with(prefix)) continue;
      // Checked when one more matching key turns up, so a marker is given just when something is
      // left. With keys a, b, c and two a page, the first page answers marker b and the second
      // answers c with no marker; with a and b alone, no second page is needed.
      if (page.objects.size() == bucket_.page_size) {
        page.next_marker = page.objects.back().key;
        break;
      }
      page.objects.push_back({.key = it->first, .size = it->second});
    }
    // Overrides even the last page's missing marker, so a caller that simply followed markers
    // would never finish.
    if (bucket_.stuck_marker) page.next_marker = "stuck";
    return page;
  }
  bool SpeaksMultipart() const override { return bucket_.multipart; }
  util::Result<std::vector<MultipartUpload>> ListMultipartUploads(
      std::string_view prefix) const override {
    if (auto acted = bucket_.Call("ListMultipartUploads"); !acted) {
      return std::unexpected(acted.error());
    }
    std::vector<MultipartUpload> under;
    for (const auto& upload : bucket_.uploads) {
      if (upload.key.starts_with(prefix)) under.push_back(upload);
    }
    return under;
  }
  util::Result<> AbortMultipartUpload(std::string_view, std::string_view id) const override {
    if (auto acted = bucket_.Call("AbortMultipartUpload"); !acted) return acted;
    bucket_.aborted.emplace_back(id);
    // The upload has to leave the bucket, or a second sweep would find it stale again.
    std::erase_if(bucket_.uploads, [&](const auto& upload) { return upload.upload_id == id; });
    return {};
  }
  util::Result<> ObjectsDelete(const std::vector<std::string>& keys) const override {
    if (auto acted = bucket_.Call("ObjectsDelete"); !acted) return acted;
    bucket_.deletions.push_back(keys);
    for (const auto& key : keys) bucket_.objects.erase(key);
    return {};
  }

  // Not used by a sweep.
  util::Result<provider::Object> Head(std::string_view) const override { return Unused(); }
  util::Result<std::vector<provider::Object>> List(std::string_view) const override {
    return Unused();
  }
  util::Result<> Move(std::string_view, std::string_view) const override { return Unused(); }
  util::Result<> ObjectDelete(std::string_view) const override { return Unused(); }
  std::string PublicURL(std::string_view) const override { return {}; }
  util::Result<> SetupCORS() const override { return Unused(); }
  util::Result<std::string> SignedGetURL(std::string_view, std::string_view) const override {
    return Unused();
  }
  util::Result<provider::SignedPut> SignedPutURL(std::string_view, std::string_view, std::int64_t,
                                                 bool) const override {
    return Unused();
  }

 private:
  // Returns the bare std::unexpected, which converts to a util::Result of whatever value type the
  // override has.
  static std::unexpected<util::Error> Unused() { return util::Fail("not used by a sweep"); }
  Bucket& bucket_;
};

std::unexpected<util::Error> Unanswered() {
  return util::Fail("connection refused", util::ErrorKind::kUnavailable);
}

// Storages on fake buckets over a real SQLite database, swept with the
// clock pinned.
class SweepTest : public repo::testing::ObjectRowsTest {
 protected:
  // A storage on its own bucket, rooted at "r".
  model::Storage& AddStorage(const std::string& name, const std::string& root = "r") {
    model::Storage storage;
    // Ids count from 1 in the order of adding, so the first storage matches rows made for storage
    // 1. After storages_ is cleared the numbering starts over.
    storage.id = static_cast<std::int64_t>(storages_.size()) + 1;
    storage.name = name;
    storage.root_path = root;
    storages_.push_back(storage);
    // Creates the bucket if the name has none yet. A later AddStorage may move the vector's
    // elements and invalidate the Storage reference returned here, while references to buckets in
    // the map stay valid.
    buckets_[name];
    return storages_.back();
  }

  // The age is measured from the pinned now_, the same clock Run hands to the sweep, so the hours
  // printed are exact.
  MultipartUpload Upload(const std::string& key, const std::string& id, std::chrono::hours age) {
    return {.key = key, .upload_id = id, .initiated = now_.point() - age};
  }

  // One storage "peer" holding a file of each kind a record keeps, two
  // orphans, an object outside its root, and uploads of every age and kind.
  Bucket& Populated() {
    AddStorage("peer");
    Bucket& bucket = buckets_["peer"];
    // Of the eight objects, r/orphan-a and r/orphan-b have no record, giving 5 + 7 = 12 bytes.
    // rx/outside has no record either, but it starts with "rx/" and not "r/", so it shows that the
    // root is matched as a whole path segment.
    bucket.objects = {{"r/live", 1},     {"r/trashed", 2},  {"r/copy", 3},     {"r/binned", 4},
                      {"r/orphan-a", 5}, {"r/orphan-b", 7}, {"rx/outside", 8}, {"r/pending", 9}};
    File("r/live");
    Trash(File("r/trashed"));
    File("r/copy", 2);  // a copy's row on another storage sharing the bucket
    BinItem("r/binned");
    File("r/pending", 1, false);
    // These three rows name an upload id, but only a live file still waiting for its parts holds
    // its upload: u-waiting is kept, while u-dropped (its file is trashed) and u-done (its file is
    // complete) are stale.
    File("r/waiting.bin", 1, false, "u-waiting");
    Trash(File("r/dropped.bin", 1, false, "u-dropped"));
    File("r/done.bin", 1, true, "u-done");
    // The ages of 25 and 23 hours lie on either side of kStaleUploadAge, so u-old is stale and
    // u-young is not. With u-dropped and u-done that makes three stale uploads; u-outside is old
    // enough but not under the root.
    bucket.uploads = {Upload("r/old.bin", "u-old", std::chrono::hours(25)),
                      Upload("r/young.bin", "u-young", std::chrono::hours(23)),
                      Upload("r/waiting.bin", "u-waiting", std::chrono::hours(30)),
                      Upload("r/dropped.bin", "u-dropped", std::chrono::hours(30)),
                      Upload("r/done.bin", "u-done", std::chrono::hours(48)),
                      Upload("rx/outside.bin", "u-outside", std::chrono::hours(48))};
    return bucket;
  }

  // Sweeps every storage; answers the exit status.
  int Run(bool remove) {
    // Both streams are emptied first, so Out and Bars speak of the latest run alone when a test
    // sweeps more than once.
    out_.str("");
    bars_out_.str("");
    SweepRun run{.rows = repo::SweepDBQuery(db::QueryFactory{}),
                 .provider_of =
                     [this](const model::Storage& storage) -> util::Result<provider::ProviderPtr> {
                   if (unmade_ == storage.name) return util::Fail("provider X not found");
                   // A new provider is made for each request, but over the same stored bucket, so
                   // hooks, contents and records carry over between runs.
                   return std::make_unique<FakeProvider>(buckets_[storage.name]);
                 },
                 .out = &out_,
                 .bars = &board_,
                 .clock = [this] { return now_; },
                 .remove = remove};
    return SweepStorages(storages_, run);
  }

  Lines Out() const { return Split(out_.str()); }
  // The titles of the bars completed.
  Lines Bars() const {
    Lines titles;
    for (const std::string& line : Split(bars_out_.str())) {
      // The title is what stands before the completion mark. A line without the mark is kept
      // whole, since find then answers npos, and so an unexpected line fails the comparison
      // instead of vanishing.
      titles.push_back(line.substr(0, line.find(" 100% ")));
    }
    return titles;
  }

  static Lines Split(const std::string& text) {
    Lines lines;
    std::istringstream in(text);
    // A newline at the end adds no empty last line, and empty text gives no lines, which is why a
    // run without bars compares equal to Lines{}.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::vector<model::Storage> storages_;
  std::map<std::string, Bucket> buckets_;
  std::string unmade_;  // the storage whose provider cannot be made
  std::ostringstream out_;
  std::ostringstream bars_out_;
  // Declared after bars_out_, which it writes to, so that it is destroyed before the stream.
  Board board_{{.out = &bars_out_, .output = Board::Output::kPlain, .ticking = false}};
};

// What a sweep of Populated lists, with or without deletion: orphans in key order, then stale
// uploads in the order the bucket holds them. Tests copy it and append the lines that follow.
const Lines kFoundLines{
    "orphan peer: r/orphan-a (5 bytes)",
    "orphan peer: r/orphan-b (7 bytes)",
    "stale upload peer: r/old.bin (upload u-old, 25 hours old)",
    "stale upload peer: r/dropped.bin (upload u-dropped, 30 hours old)",
    "stale upload peer: r/done.bin (upload u-done, 48 hours old)",
};

TEST_P(SweepTest, ListsTheOrphansAndStaleUploadsAndChangesNothing) {
  Bucket& bucket = Populated();
  // A copy, because the bucket reference would show the contents after the run.
  const auto objects = bucket.objects;
  EXPECT_EQ(Run(false), 0);
  Lines expected = kFoundLines;
  expected.push_back(
      "swept peer: 2 orphans (12 bytes), 3 stale uploads; nothing changed, \"moku sweep "
      "--delete\" deletes them");
  EXPECT_EQ(Out(), expected);
  EXPECT_EQ(bucket.objects, objects);
  EXPECT_TRUE(bucket.deletions.empty());
  EXPECT_TRUE(bucket.aborted.empty());
  EXPECT_EQ(Bars(), Lines{});
  EXPECT_EQ(bucket.prefixes, (Lines{"r/", "r/", "r/", "r/"}));  // seven keys, two a page
}

TEST_P(SweepTest, DeleteRemovesExactlyTheOrphansAndStaleUploadsAndASecondRunFindsNothing) {
  Bucket& bucket = Populated();
  EXPECT_EQ(Run(true), 0);
  Lines expected = kFoundLines;
  expected.push_back("swept peer: deleted 2 orphans (12 bytes), aborted 3 stale uploads");
  EXPECT_EQ(Out(), expected);
  // Both orphans go in one call, as two keys are well under kSweepDeleteBatch.
  EXPECT_EQ(bucket.deletions, (std::vector<Lines>{{"r/orphan-a", "r/orphan-b"}}));
  EXPECT_EQ(bucket.aborted, (Lines{"u-old", "u-dropped", "u-done"}));
  EXPECT_EQ(Bars(), (Lines{"delete peer objects 1-2", "abort peer uploads 1-3"}));

  // The first run emptied the bucket of orphans and stale uploads, while held objects and the
  // young, waiting and outside uploads are still there and must again be passed over.
  EXPECT_EQ(Run(true), 0);
  EXPECT_EQ(Out(), Lines{"swept peer: deleted 0 orphans (0 bytes), aborted 0 stale uploads"});
  EXPECT_EQ(Bars(), Lines{});
  EXPECT_EQ(Run(false), 0);
  // With nothing found, the summary leaves out the hint about --delete.
  EXPECT_EQ(Out(), Lines{"swept peer: 0 orphans (0 bytes), 0 stale uploads"});
}

TEST_P(SweepTest, OrphansAreDeletedAThousandAtATime) {
  AddStorage("peer");
  Bucket& bucket = buckets_["peer"];
  // Pages of 700 do not line up with batches of 1000, so a batch has to be gathered across pages:
  // 700, 700, 700 and 400 keys are listed.
  bucket.page_size = 700;
  // Zero padding makes key order the same as number order, and one byte per object makes the byte
  // total equal the count.
  for (int i = 0; i < 2500; ++i) bucket.objects[fmt::format("r/{:04}", i)] = 1;
  // Holding one of the 2500 leaves 2499 orphans, so the last batch is 499 and not a round number.
  File("r/0001");
  EXPECT_EQ(Run(true), 0);
  ASSERT_EQ(bucket.deletions.size(), 3u);
  EXPECT_EQ(bucket.deletions[0].size(), 1000u);
  EXPECT_EQ(bucket.deletions[1].size(), 1000u);
  EXPECT_EQ(bucket.deletions[2].size(), 499u);
  EXPECT_EQ(bucket.objects, (std::map<std::string, std::int64_t>{{"r/0001", 1}}));
  EXPECT_EQ(Bars(), (Lines{"delete peer objects 1-1000", "delete peer objects 1001-2000",
                           "delete peer objects 2001-2499"}));
  EXPECT_EQ(Out().back(), "swept peer: deleted 2499 orphans (2499 bytes), aborted 0 stale uploads");
}

// Records made after the listing: an object that a file now holds and an
// upload that a waiting file now holds are kept.
TEST_P(SweepTest, ABatchIsLookedUpAgainRightBeforeItGoes) {
  Bucket& bucket = Populated();
  // Runs once the objects are listed and r/orphan-a has been found an orphan, but before the
  // deletion, so only the second lookup can spare it.
  bucket.on["ListMultipartUploads"] = [this]() -> util::Result<void> {
    File("r/orphan-a");
    return {};
  };
  // Runs inside the object deletion, when u-old is already listed as stale but the uploads' batch
  // has not been checked again. The test thus relies on objects being deleted before uploads are
  // aborted.
  bucket.on["ObjectsDelete"] = [this]() -> util::Result<void> {
    File("r/old.bin", 1, false, "u-old");
    return {};
  };
  EXPECT_EQ(Run(true), 0);
  EXPECT_EQ(bucket.deletions, (std::vector<Lines>{{"r/orphan-b"}}));
  EXPECT_EQ(bucket.aborted, (Lines{"u-dropped", "u-done"}));
  Lines expected = kFoundLines;
  expected.insert(expected.end(),
                  {"kept peer: r/orphan-a (a record holds it now)",
                   "kept peer: r/old.bin (upload u-old, a file holds it now)",
                   "swept peer: deleted 1 orphan (7 bytes), aborted 2 stale uploads, kept 2 that "
                   "a record holds now"});
  EXPECT_EQ(Out(), expected);
  // The bars count what is left after the second lookup: one object of two, two uploads of three.
  EXPECT_EQ(Bars(), (Lines{"delete peer objects 1-1", "abort peer uploads 1-2"}));
}

TEST_P(SweepTest, AStorageThatCannotBeSweptDoesNotStopTheOthers) {
  const std::string refused = "this storage's provider cannot list its objects";
  // Each case breaks the first storage in one way through arrange; line is the report expected for
  // it, and remove is set where the failing call is made only when deleting.
  struct Case {
    const char* name;
    std::function<void(Bucket&)> arrange;
    bool remove;
    std::string line;
  } cases[] = {
      {"no provider", [this](Bucket&) { unmade_ = "first"; }, false,
       "not swept first: provider X not found"},
      {"cannot list",
       [&](Bucket& b) {
         b.on["ListPage"] = [&] { return util::Result<void>(util::Fail(refused)); };
       },
       false, "not swept first: listing the objects: " + refused},
      {"bucket does not answer",
       [](Bucket& b) { b.on["ListPage"] = [] { return util::Result<void>(Unanswered()); }; }, false,
       "not swept first: listing the objects: connection refused"},
      {"uploads not listed",
       [](Bucket& b) {
         b.on["ListMultipartUploads"] = [] { return util::Result<void>(Unanswered()); };
       },
       false, "not swept first: listing the multipart uploads: connection refused"},
      {"a deletion fails",
       [](Bucket& b) { b.on["ObjectsDelete"] = [] { return util::Result<void>(Unanswered()); }; },
       true, "not swept first: deleting objects: connection refused"},
      {"an abort fails",
       [](Bucket& b) {
         // By the time the abort fails, the orphan is already deleted, so this report also says
         // what was done before the failure.
         b.on["AbortMultipartUpload"] = [] { return util::Result<void>(Unanswered()); };
       },
       true,
       "not swept first: aborting upload u-first: connection refused; deleted 1 orphan (5 "
       "bytes), aborted 0 stale uploads before that"},
      {"the listing does not move", [](Bucket& b) { b.stuck_marker = true; }, false,
       "not swept first: listing the objects: the listing stays at stuck"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the buckets also drops the previous case's hooks, which would otherwise break the
    // first storage twice over.
    storages_.clear();
    buckets_.clear();
    unmade_.clear();
    for (const char* name : {"first", "second"}) {
      // The storage's name is its root as well, so the two storages' keys and lines cannot be
      // mistaken for each other.
      AddStorage(name, name);
      buckets_[name].objects = {{fmt::format("{}/orphan", name), 5}};
      buckets_[name].uploads = {
          Upload(fmt::format("{}/u.bin", name), fmt::format("u-{}", name), std::chrono::hours(30))};
    }
    c.arrange(buckets_["first"]);
    EXPECT_EQ(Run(c.remove), 1);
    const Lines out = Out();
    // The next check steps back four lines from the end, which is valid only if there are that
    // many.
    ASSERT_GE(out.size(), 4u);
    // The last four lines are the first storage's failure and the second's full report. Listing
    // lines the first printed before failing differ between cases and are not compared.
    EXPECT_EQ(Lines(out.end() - 4, out.end()),
              (Lines{c.line, "orphan second: second/orphan (5 bytes)",
                     "stale upload second: second/u.bin (upload u-second, 30 hours old)",
                     c.remove ? "swept second: deleted 1 orphan (5 bytes), aborted 1 stale upload"
                              : "swept second: 1 orphan (5 bytes), 1 stale upload; nothing "
                                "changed, \"moku sweep --delete\" deletes them"}));
  }
}

TEST_P(SweepTest, ObjectsAreListedUnderTheCleanedRootPath) {
  // Each pair is a root path as configured and the prefix the bucket must be asked for: repeated
  // slashes and dot segments are resolved, backslashes become slashes, and one slash closes the
  // prefix without doubling the one in "/".
  for (const auto& [root, prefix] :
       std::vector<std::pair<std::string, std::string>>{{"r", "r/"},
                                                        {"a//b/", "a/b/"},
                                                        {"/a/./b", "/a/b/"},
                                                        {"\\a\\b", "/a/b/"},
                                                        {"", ""},
                                                        {"/", "/"},
                                                        {"a/../b", "b/"}}) {
    storages_.clear();
    buckets_.clear();
    AddStorage("peer", root);
    EXPECT_EQ(Run(false), 0);
    // The bucket is new and has no objects, so one page is asked for and the record holds exactly
    // one prefix.
    EXPECT_EQ(buckets_["peer"].prefixes, Lines{prefix}) << root;
  }
}

TEST_P(SweepTest, AProviderWithoutMultipartUploadsHasNoStaleUploads) {
  Bucket& bucket = Populated();
  bucket.multipart = false;
  // The hook fails if it is called, which would turn the exit status to 1, so a status of 0 shows
  // that the uploads were never asked for. The bucket still holds stale ones, yet the count is 0.
  bucket.on["ListMultipartUploads"] = [] { return util::Result<void>(util::Fail("called")); };
  EXPECT_EQ(Run(false), 0);
  EXPECT_EQ(Out().back(),
            "swept peer: 2 orphans (12 bytes), 0 stale uploads; nothing changed, \"moku sweep "
            "--delete\" deletes them");
}

TEST_P(SweepTest, AKeyWithControlCharactersIsShownQuotedOnItsLine) {
  AddStorage("peer");
  Bucket& bucket = buckets_["peer"];
  // A newline printed as it is would break the listing's rule of one line per object. The second
  // key has just spaces and quotes, which do no such harm, so it is expected unquoted; it also
  // sorts first.
  bucket.objects = {{"r/two\nlines", 3}, {"r/a \"b\"", 1}};
  bucket.uploads = {Upload("r/tab\t.bin", "u\x7f", std::chrono::hours(30))};
  EXPECT_EQ(Run(false), 0);
  EXPECT_EQ(Out(),
            (Lines{"orphan peer: r/a \"b\" (1 bytes)", "orphan peer: \"r/two\\nlines\" (3 bytes)",
                   "stale upload peer: \"r/tab\\t.bin\" (upload \"u\\x7f\", 30 hours old)",
                   "swept peer: 2 orphans (4 bytes), 1 stale upload; nothing changed, "
                   "\"moku sweep --delete\" deletes them"}));
}

// The TEST_P bodies run only through this instantiation, here once each, on SQLite.
INSTANTIATE_TEST_SUITE_P(Sqlite, SweepTest,
                         ::testing::Values(db::testing::EngineCase{"sqlite", "sqlite3"}),
                         db::testing::EngineName());

}  // namespace
}  // namespace moku::crontab
