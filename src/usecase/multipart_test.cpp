/*
 * Tests how files are sent in parts: first the size arithmetic alone, then whole flows against a
 * bucket in memory and a scratch database on each engine. The uploader and the file system reach
 * the bucket through providers that share one FakeBucket, so a test can put parts straight into
 * it, drive the file system, and read back which calls arrived. Those calls are compared in order,
 * so tests clear the record after their setup. The clock is the fixture's now_, which tests move
 * by hand to make polls and the stale cleanup come due without waiting.
 */
#include "usecase/multipart.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "usecase/testing.h"

namespace moku::usecase {
namespace {

using model::Matter;
using provider::UploadedPart;
using repo::testing::At;
using repo::testing::ErrorOf;
using namespace std::chrono_literals;

// The 64-bit type carries into the products below: 10'000 * 5 * kMiB is 52,428,800,000, which a
// 32-bit int cannot hold.
constexpr std::int64_t kMiB = std::int64_t{1} << 20;

TEST(MultipartArithmetic, PartSizesAndCounts) {
  struct Case {
    std::int64_t size, configured, part_size;
    int parts;
    std::int64_t last;  // bytes of the last part
  };
  const Case cases[] = {
      {1, 8 * kMiB, 8 * kMiB, 1, 1},
      {8 * kMiB, 8 * kMiB, 8 * kMiB, 1, 8 * kMiB},
      {8 * kMiB + 1, 8 * kMiB, 8 * kMiB, 2, 1},
      {10 * kMiB + 100, 5 * kMiB, 5 * kMiB, 3, 100},
      // 10,000 parts of the configured size hold the file exactly.
      {10'000 * 5 * kMiB, 5 * kMiB, 5 * kMiB, 10'000, 5 * kMiB},
      // One byte more and the parts grow so that 10,000 still do.
      {10'000 * 5 * kMiB + 1, 5 * kMiB, 5 * kMiB + 1, 10'000, 5 * kMiB - 9'998},
      {provider::kMaxObjectSize, 8 * kMiB, 549'755'814, 10'000, 549'755'814 - 1'120},
  };
  for (const Case& c : cases) {
    // When the configured size would need more than 10,000 parts, the size is divided by 10,000
    // and rounded up. For 52,428,800,001 bytes that gives 5,242,881 a part; 9,999 of those take
    // 52,423,567,119 bytes and leave 5,232,882 for the last, which is the table's 5 MiB - 9,998.
    const std::int64_t part_size = PartSizeFor(c.size, c.configured);
    EXPECT_EQ(part_size, c.part_size) << c.size;
    EXPECT_EQ(PartCount(c.size, part_size), c.parts) << c.size;
    // The minimum matters for a file shorter than one part: 1 byte in parts of 8 MiB has a first
    // part of 1 byte.
    EXPECT_EQ(PartLength(c.size, part_size, 1), std::min(c.size, part_size)) << c.size;
    EXPECT_EQ(PartLength(c.size, part_size, c.parts), c.last) << c.size;
    // A number past the last part has length 0 rather than a negative one.
    EXPECT_EQ(PartLength(c.size, part_size, c.parts + 1), 0) << c.size;
  }
  // An empty file has no parts at all. It stays out of the table, whose checks would ask for the
  // length of part number 0.
  EXPECT_EQ(PartCount(0, 8 * kMiB), 0);
}

TEST(MultipartArithmetic, WhichFilesGoInPartsAndWhichSizesAreRefused) {
  const MultipartOptions options{.threshold = 64 * kMiB, .part_size = 8 * kMiB};
  // With the threshold at the largest object, a file just over the single-PUT limit is still far
  // below it. Its row shows that such a file goes in parts whatever the threshold says, as long as
  // the provider can take them.
  const MultipartOptions beyond_single_put{.threshold = provider::kMaxObjectSize};
  struct Case {
    std::int64_t size;
    bool speaks;
    // A reference to one of the two locals above, which outlive the table.
    const MultipartOptions& options;
    bool in_parts;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {0, true, options, false, nullptr},
      {64 * kMiB - 1, true, options, false, nullptr},
      {64 * kMiB, true, options, true, nullptr},
      {64 * kMiB, false, options, false, nullptr},
      {provider::kMaxSinglePutSize, false, options, false, nullptr},
      {provider::kMaxSinglePutSize + 1, false, options, false, kLargerThanSinglePut},
      {provider::kMaxSinglePutSize + 1, true, beyond_single_put, true, nullptr},
      {provider::kMaxObjectSize, true, options, true, nullptr},
      {provider::kMaxObjectSize + 1, true, options, true, kLargerThanObjects},
  };
  for (const Case& c : cases) {
    // The threshold itself counts as large: 64 MiB - 1 goes in one PUT, 64 MiB in parts. The
    // answer is then handed to CheckUploadSize, because the limit depends on the way chosen: the
    // same size, one byte over the single-PUT limit, is refused whole and accepted in parts.
    const bool in_parts = SendsInParts(c.size, c.speaks, c.options);
    EXPECT_EQ(in_parts, c.in_parts) << c.size << " " << c.speaks;
    auto checked = CheckUploadSize(c.size, in_parts);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(checked) << c.size << ": " << ErrorOf(checked);
      continue;
    }
    // Stops the test here on an accepted size, since the lines below read an error that would not
    // exist.
    ASSERT_FALSE(checked) << c.size;
    EXPECT_EQ(checked.error().Message(), c.refusal);
    EXPECT_EQ(checked.error().Kind(), util::ErrorKind::kInvalid);
  }
}

// Builds a listing as the bucket would give it. The etag is made from the number, quotes included,
// so part 2 has "e2" and a test can tell whether number and etag stayed together.
std::vector<UploadedPart> Parts(std::initializer_list<std::pair<int, std::int64_t>> sizes) {
  std::vector<UploadedPart> parts;
  for (auto [number, size] : sizes) parts.push_back({number, fmt::format("\"e{}\"", number), size});
  return parts;
}

TEST(MultipartArithmetic, ThePartsToJoinAreEveryPartWithItsSize) {
  struct Case {
    std::vector<UploadedPart> listed;
    std::vector<int> joined;  // when accepted
    const char* refusal;      // nullptr: accepted
    // Rows that leave the kind out expect kInvalid, as for wrong sizes; missing parts are
    // kNotFound, which tells an upload that is not finished from one that is wrong.
    util::ErrorKind kind = util::ErrorKind::kInvalid;
  };
  // 100 bytes in parts of 40: 40, 40 and 20.
  const Case cases[] = {
      {Parts({{1, 40}, {2, 40}, {3, 20}}), {1, 2, 3}, nullptr},
      {Parts({{1, 40}, {2, 40}, {3, 20}, {4, 7}}), {1, 2, 3}, nullptr},  // a stray part stays out
      {Parts({{1, 40}, {3, 20}}),
       {},
       "the upload is missing parts: 2 of 3 arrived",
       util::ErrorKind::kNotFound},
      {Parts({}), {}, "the upload is missing parts: 0 of 3 arrived", util::ErrorKind::kNotFound},
      {Parts({{1, 40}, {2, 39}, {3, 20}}),
       {},
       "the parts do not add up to the file's size: part 2 has 39 bytes, not 40"},
      {Parts({{1, 40}, {2, 40}, {3, 21}}),
       {},
       "the parts do not add up to the file's size: part 3 has 21 bytes, not 20"},
  };
  for (const Case& c : cases) {
    // 100 bytes in parts of 40 make three expected parts. With only 1 and 3 listed the answer is
    // "2 of 3 arrived"; an extra part 4 is neither counted nor joined.
    auto joined = CompleteParts(c.listed, 100, 40);
    if (c.refusal != nullptr) {
      ASSERT_FALSE(joined) << c.refusal;
      EXPECT_EQ(joined.error().Message(), c.refusal);
      EXPECT_EQ(joined.error().Kind(), c.kind) << c.refusal;
      continue;
    }
    ASSERT_TRUE(joined) << ErrorOf(joined);
    std::vector<int> numbers;
    // The etags must come through unchanged, since the bucket compares them when it joins the
    // parts.
    for (const UploadedPart& part : *joined) {
      numbers.push_back(part.number);
      EXPECT_EQ(part.etag, fmt::format("\"e{}\"", part.number));
    }
    EXPECT_EQ(numbers, c.joined);
  }
}

// A bucket in memory that keeps multipart uploads as S3 does and writes
// down every call made to it. Shared by every provider made for it.
struct FakeBucket {
  // An upload that has been started and neither completed nor aborted; both of those erase it. The
  // map keeps the parts in number order, which the paging of ListParts relies on.
  struct Upload {
    std::string key;
    std::map<int, UploadedPart> parts;
  };

  // Plays the client's PUT to a part's address, so it is not written down as a call. Putting a
  // number again replaces the part, and as the etag holds the size it changes too: part 3 goes
  // from "3-25" to "3-20". The upload must exist, or at() throws.
  void PutPart(const std::string& upload_id, int number, std::int64_t size) {
    std::lock_guard lock(mutex);
    uploads.at(upload_id).parts[number] = {number, fmt::format("\"{}-{}\"", number, size), size};
  }
  // Returns a copy taken under the lock, so the caller can walk it while another thread adds
  // calls.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex);
    return calls;
  }
  // Clears the calls alone: uploads, objects, set failures and the id counter stay as they are.
  void Forget() {
    std::lock_guard lock(mutex);
    calls.clear();
  }
  bool HasUpload(const std::string& upload_id) {
    std::lock_guard lock(mutex);
    return uploads.contains(upload_id);
  }

  // Not recursive: code that holds the lock returned by FakeProvider::Call must not use the four
  // methods above, or it would deadlock.
  std::mutex mutex;
  bool speaks = true;
  std::map<std::string, Upload> uploads;        // by id
  std::map<std::string, std::int64_t> objects;  // key to size
  std::vector<std::string> calls;
  // While set, every ListParts call is still written down and then answered with this error. It
  // stays until a test resets it.
  std::optional<util::Error> list_failure;   // of ListParts
  std::optional<util::Error> abort_failure;  // of AbortMultipartUpload
  // Counts up and is never lowered, so the id of an erased upload is not given out again. The
  // first upload is "upload-1".
  int uploads_made = 0;
};

// A provider whose state is all in the shared bucket: its const methods change the bucket through
// the pointer, and any number of providers see the same uploads.
class FakeProvider : public provider::Provider {
 public:
  explicit FakeProvider(std::shared_ptr<FakeBucket> bucket) : bucket_(std::move(bucket)) {}

  // Objects appear only when an upload in parts is completed. A file meant for a single PUT is
  // therefore not found here.
  util::Result<provider::Object> Head(std::string_view key) const override {
    auto lock = Call(fmt::format("head {}", key));
    auto found = bucket_->objects.find(std::string(key));
    if (found == bucket_->objects.end()) return util::Fail("no object", util::ErrorKind::kNotFound);
    return provider::Object{.key = std::string(key), .size = found->second};
  }
  // This and the other stubs that return {} succeed without touching the bucket or its record, so
  // the lists of expected calls never show them.
  util::Result<std::vector<provider::Object>> List(std::string_view) const override { return {}; }
  util::Result<> Move(std::string_view, std::string_view) const override { return {}; }
  util::Result<> ObjectDelete(std::string_view) const override { return {}; }
  util::Result<> ObjectsDelete(const std::vector<std::string>&) const override { return {}; }
  std::string PublicURL(std::string_view key) const override {
    return fmt::format("fake://{}", key);
  }
  util::Result<> SetupCORS() const override { return {}; }
  util::Result<std::string> SignedGetURL(std::string_view key, std::string_view) const override {
    return fmt::format("fake://{}?signed", key);
  }
  // The size is ignored. The type and the access setting go into the headers the client would have
  // to send with its PUT.
  util::Result<provider::SignedPut> SignedPutURL(std::string_view key, std::string_view type,
                                                 std::int64_t, bool is_public) const override {
    auto lock = Call(fmt::format("sign put {}", key));
    return provider::SignedPut{fmt::format("fake://put/{}", key),
                               {{"Content-Type", {std::string(type)}},
                                {"X-Amz-Acl", {is_public ? "public-read" : "private"}}}};
  }

  bool SpeaksMultipart() const override { return bucket_->speaks; }
  // The lock is held to the end of the method, so the counter and the new entry change together
  // even when two uploads start at once.
  util::Result<std::string> CreateMultipartUpload(std::string_view key, std::string_view type,
                                                  bool is_public) const override {
    auto lock =
        Call(fmt::format("create {} {} {}", key, type, is_public ? "public-read" : "private"));
    std::string id = fmt::format("upload-{}", ++bucket_->uploads_made);
    bucket_->uploads[id] = {std::string(key), {}};
    return id;
  }
  // Signing makes no call to the bucket and checks nothing about the upload, so it leaves no trace
  // in the record.
  util::Result<provider::SignedPut> SignedPartURL(std::string_view key, std::string_view upload_id,
                                                  int number) const override {
    return provider::SignedPut{
        fmt::format("fake://part/{}?uploadId={}&partNumber={}", key, upload_id, number), {}};
  }
  // Gives the parts numbered above `after`, at most max_parts of them, which must be at least 1.
  // An unknown upload is kNotFound, unlike a known one with no parts, which gives an empty page.
  util::Result<provider::PartsPage> ListParts(std::string_view, std::string_view upload_id,
                                              int after, int max_parts) const override {
    auto lock = Call(fmt::format("list {} after {} max {}", upload_id, after, max_parts));
    if (bucket_->list_failure) return std::unexpected(*bucket_->list_failure);
    auto upload = bucket_->uploads.find(std::string(upload_id));
    if (upload == bucket_->uploads.end()) return NoSuchUpload();
    provider::PartsPage page;
    for (auto part = upload->second.parts.upper_bound(after); part != upload->second.parts.end();
         ++part) {
      // Reached only when the page is full and one more part exists, so a listing that exactly
      // fills its last page is not marked truncated. With 2,500 parts and pages of 1,000 the
      // markers are 1000 and 2000, and the third page ends the listing. The marker is the last
      // number on the page, which fits the exclusive `after` of the next call.
      if (std::cmp_equal(page.parts.size(), max_parts)) {
        page.truncated = true;
        page.next_marker = page.parts.back().number;
        break;
      }
      page.parts.push_back(part->second);
    }
    return page;
  }
  // Checks each named part against the one held, by number and etag, and fails without changing
  // anything if one is absent or was replaced since it was listed. The object's size is the sum of
  // the sizes held. The numbers are written down with a trailing comma, as in "1,2,3,".
  util::Result<> CompleteMultipartUpload(std::string_view, std::string_view upload_id,
                                         const std::vector<UploadedPart>& parts) const override {
    std::string numbers;
    for (const UploadedPart& part : parts) numbers += fmt::format("{},", part.number);
    auto lock = Call(fmt::format("complete {} {}", upload_id, numbers));
    auto upload = bucket_->uploads.find(std::string(upload_id));
    if (upload == bucket_->uploads.end()) return NoSuchUpload();
    std::int64_t size = 0;
    for (const UploadedPart& part : parts) {
      auto held = upload->second.parts.find(part.number);
      if (held == upload->second.parts.end() || held->second.etag != part.etag) {
        return util::Fail("InvalidPart", util::ErrorKind::kInvalid);
      }
      size += held->second.size;
    }
    // The key is read from the entry before the erase, which invalidates the iterator. With the
    // entry gone, a later list or complete for this id answers NoSuchUpload.
    bucket_->objects[upload->second.key] = size;
    bucket_->uploads.erase(upload);
    return {};
  }
  // Aborting an id the bucket does not hold succeeds as well. With abort_failure set the upload
  // stays.
  util::Result<> AbortMultipartUpload(std::string_view, std::string_view upload_id) const override {
    auto lock = Call(fmt::format("abort {}", upload_id));
    if (bucket_->abort_failure) return std::unexpected(*bucket_->abort_failure);
    bucket_->uploads.erase(std::string(upload_id));
    return {};
  }

 private:
  static std::unexpected<util::Error> NoSuchUpload() {
    return util::Fail("NoSuchUpload (status 404)", util::ErrorKind::kNotFound);
  }
  // Locks the bucket, writes the call down and hands the lock to the caller. The caller must keep
  // it in a named variable while it uses the bucket; dropping the result would release the lock at
  // once.
  std::unique_lock<std::mutex> Call(std::string call) const {
    std::unique_lock lock(bucket_->mutex);
    bucket_->calls.push_back(std::move(call));
    return lock;
  }

  std::shared_ptr<FakeBucket> bucket_;
};

// The uploader and the file system over a scratch database on each engine
// and the bucket above; files of 100 bytes or more go in parts of 40.
class MultipartTest : public repo::testing::RepoTest {
 protected:
  static constexpr std::int64_t kOwner = 7;
  // A file of 100 bytes has parts of 40, 40 and 20; one of 99 bytes goes in a single PUT.
  static constexpr MultipartOptions kOptions{.threshold = 100, .part_size = 40};

  void SetUp() override {
    RepoTest::SetUp();
    // A fatal failure in the base's SetUp returns from that function only, so it has to be looked
    // for here before its database is used.
    if (HasFatalFailure()) return;
    store_ = StorageNamed("private", 1);
    SetQuota(kOwner, 1 << 20);
    vfs_ = NewVfs(matters_, bins_, uploader_,
                  {.scheduler = &scheduler_, .clock = [this] { return now_; }});
  }

  // The order matters: the file system goes while the scheduler it points to still exists, and the
  // scheduler stops before the base takes down what its jobs could be using.
  void TearDown() override {
    vfs_.reset();
    scheduler_.Stop();
    RepoTest::TearDown();
  }

  // In the tests below is_signed 1 leads to uploads created as "private" and 2 to "public-read".
  // The returned record is the one given to Create, whose id File and Folder then use.
  model::Storage StorageNamed(const std::string& name, std::int8_t is_signed) {
    model::Storage s{
        .mode = 1, .name = name, .provider = "fake", .root_path = "root", .is_signed = is_signed};
    auto created = storage_.Create(s);
    EXPECT_TRUE(created) << ErrorOf(created);
    return s;
  }

  // Replaces the user's row instead of updating it, so a test can call it again to change the
  // limit midway.
  void SetQuota(std::int64_t uid, std::uint64_t max) {
    Direct([&](db::Session& s) {
      db::Table<model::UserStorage> quotas(model::UserStorage::Describe());
      ASSERT_TRUE(quotas.Delete(s, {"uid = ?", {uid}}));
      model::UserStorage quota{.uid = uid, .max = max};
      ASSERT_TRUE(quotas.Insert(s, quota));
    });
  }

  std::uint64_t Used() {
    auto quota = users_.GetUserStorage(kOwner);
    EXPECT_TRUE(quota) << ErrorOf(quota);
    return quota ? quota->used : 0;
  }

  // Reads the record afresh, trashed ones included, so that tests can look at deleted_at after a
  // deletion. If it cannot be read the test fails and an empty Matter comes back.
  Matter Stored(const Matter& m) {
    auto stored = matters_.FindWith({.id = m.id, .deleted = true});
    EXPECT_TRUE(stored) << ErrorOf(stored);
    return stored ? *stored : Matter{};
  }

  Matter File(const std::string& parent, const std::string& name, std::int64_t size) {
    Matter m = model::NewMatter(kOwner, store_.id, name);
    m.parent = parent;
    m.type = "application/pdf";
    m.size = size;
    return m;
  }

  // Creates the file through the file system and returns the same Matter, now with what Create
  // filled in: its object, and for a large file its upload id and part size.
  Matter Created(const std::string& parent, const std::string& name, std::int64_t size) {
    Matter m = File(parent, name, size);
    auto created = vfs_->Create(m);
    EXPECT_TRUE(created) << name << ": " << ErrorOf(created);
    return m;
  }

  Matter Folder(const std::string& parent, const std::string& name) {
    Matter m = model::NewMatter(kOwner, store_.id, name);
    m.parent = parent;
    m.dir_type = 2;
    auto created = vfs_->Create(m);
    EXPECT_TRUE(created) << ErrorOf(created);
    return m;
  }

  // Every part of the matter's upload, each with its size.
  void PutAllParts(const Matter& m) {
    for (int n = 1; n <= PartCount(m.size, m.part_size); ++n) {
      bucket_->PutPart(m.upload_id, n, PartLength(m.size, m.part_size, n));
    }
  }

  // Leaves out the other calls, so a test can check the aborts without fixing what else reached
  // the bucket.
  std::vector<std::string> AbortCalls() {
    std::vector<std::string> aborts;
    for (const std::string& call : bucket_->Calls()) {
      if (call.starts_with("abort ")) aborts.push_back(call);
    }
    return aborts;
  }

  // Members are built in this order and destroyed in reverse, and later ones hold references to
  // earlier ones. Keep factory_ above the queries, and vfs_ below all it uses.
  const model::Caller owner_{kOwner, {model::kRoleMember}};
  repo::testing::ZoneGuard zone_{"UTC"};
  std::shared_ptr<FakeBucket> bucket_ = std::make_shared<FakeBucket>();
  model::Storage store_;
  db::QueryFactory factory_;
  // The clock is read at each call, so moving now_ takes effect at once in the queries, the
  // uploader, the scheduler and the file system.
  repo::MatterDBQuery matters_{factory_, [this] { return now_; }};
  repo::RecycleBinDBQuery bins_{factory_};
  repo::UserDBQuery users_{factory_};
  // Whatever the configuration, each provider made is a new FakeProvider over the same bucket, so
  // the parts put by a test are seen by all of them.
  CloudStorage storage_{repo::StorageDBQuery(factory_), provider::kDefaultCallTimeout,
                        [this](provider::Config) -> util::Result<provider::ProviderPtr> {
                          return std::make_unique<FakeProvider>(bucket_);
                        }};
  CloudUploader uploader_{storage_, matters_, [this] { return now_; }, kOptions};
  util::Scheduler scheduler_{{.clock = [this] { return now_; }, .workers = 2}};
  std::unique_ptr<Vfs> vfs_;
};

TEST_P(MultipartTest, ALargeFileStartsAnUploadInPartsStoredWithItsRecord) {
  Matter big = Created("", "big.pdf", 100);
  // An upload in parts has no single address, so upURL is empty; the client gets the id and the 3
  // parts of 40 bytes to ask addresses for.
  EXPECT_EQ(big.uploader, (util::Json{{"upURL", ""},
                                      {"upHeaders", util::Json::object()},
                                      {"uploadId", "upload-1"},
                                      {"partSize", 40},
                                      {"parts", 3}}));
  EXPECT_EQ(bucket_->Calls(),
            std::vector<std::string>{"create " + big.object + " application/pdf private"});
  Matter stored = Stored(big);
  EXPECT_EQ(stored.upload_id, "upload-1");
  EXPECT_EQ(stored.part_size, 40);
  EXPECT_EQ(stored.object, big.object);
  EXPECT_TRUE(stored.uploader.empty());  // the answer's keys are not stored

  bucket_->Forget();
  // One byte under the threshold: one address, no upload id, and a part size of 0 in the record.
  Matter small = Created("", "small.pdf", 99);
  EXPECT_EQ(small.uploader["upURL"], "fake://put/" + small.object);
  EXPECT_FALSE(small.uploader.contains("uploadId"));
  EXPECT_EQ(bucket_->Calls(), std::vector<std::string>{"sign put " + small.object});
  EXPECT_EQ(Stored(small).upload_id, "");
  EXPECT_EQ(Stored(small).part_size, 0);

  // A public storage's parts join into a public object; a provider without
  // multipart takes even a large file in one PUT.
  store_ = StorageNamed("public", 2);
  bucket_->Forget();
  Matter open = Created("", "open.pdf", 100);
  EXPECT_EQ(bucket_->Calls(),
            std::vector<std::string>{"create " + open.object + " application/pdf public-read"});
  bucket_->speaks = false;
  bucket_->Forget();
  Matter whole = Created("", "whole.pdf", 100);
  EXPECT_EQ(bucket_->Calls(), std::vector<std::string>{"sign put " + whole.object});
  EXPECT_EQ(Stored(whole).upload_id, "");
}

TEST_P(MultipartTest, ASizeNoUploadCanCarryIsRefusedBeforeTheBucketIsAsked) {
  // Lifts the quota far above both sizes, so that only the size limits can refuse the file.
  SetQuota(kOwner, std::uint64_t{1} << 62);
  struct Case {
    bool speaks;
    std::int64_t size;
    const char* refusal;
  };
  const Case cases[] = {
      {false, provider::kMaxSinglePutSize + 1, kLargerThanSinglePut},
      {true, provider::kMaxObjectSize + 1, kLargerThanObjects},
  };
  for (const Case& c : cases) {
    bucket_->speaks = c.speaks;
    Matter m = File("", "huge.bin", c.size);
    auto created = vfs_->Create(m);
    ASSERT_FALSE(created) << c.size;
    EXPECT_EQ(created.error().Message(), c.refusal);
    EXPECT_EQ(created.error().Kind(), util::ErrorKind::kInvalid);
    // The record is never cleared in this test, so an empty one shows that neither case reached
    // the bucket.
    EXPECT_EQ(bucket_->Calls(), std::vector<std::string>{}) << c.size;
  }
  auto drafts = matters_.FindAll({.draft = true});
  ASSERT_TRUE(drafts);
  EXPECT_TRUE(drafts->rows.empty());
}

TEST_P(MultipartTest, AFileRefusedAfterItsUploadStartedLeavesNoUploadBehind) {
  // Never confirmed, yet its 100 bytes count against the quota: with a limit of 150 another 100 do
  // not fit. The second row restores the large quota, so only the missing folder can refuse the
  // file.
  Matter fits = Created("", "fits.pdf", 100);
  struct Case {
    std::uint64_t quota;
    std::string parent;
    const char* refusal;
  };
  const Case cases[] = {
      {150, "", "insufficient storage space"},  // beside the 100 bytes pending
      {1 << 20, "nowhere/", "base dir not exist"},
  };
  for (const Case& c : cases) {
    SetQuota(kOwner, c.quota);
    bucket_->Forget();
    Matter m = File(c.parent, "refused.pdf", 100);
    EXPECT_EQ(ErrorOf(vfs_->Create(m)), c.refusal);
    // The refused Matter keeps the id of the upload that was started for it, which is how the
    // checks below can name the upload that must be gone.
    ASSERT_FALSE(m.upload_id.empty()) << c.refusal;
    EXPECT_EQ(AbortCalls(), std::vector<std::string>{"abort " + m.upload_id}) << c.refusal;
    EXPECT_FALSE(bucket_->HasUpload(m.upload_id)) << c.refusal;
  }
  EXPECT_TRUE(bucket_->HasUpload(fits.upload_id));
}

TEST_P(MultipartTest, APartsWindowIsClippedAndCountsOnlyPartsOfTheirSize) {
  Matter big = Created("", "big.pdf", 100);  // parts of 40, 40 and 20
  bucket_->PutPart(big.upload_id, 1, 40);
  bucket_->PutPart(big.upload_id, 3, 19);  // cut short: to be sent again
  bucket_->Forget();
  // Asks for 100 parts from the first and gets the 3 there are; the listing is clipped too, to
  // "max 3". Part 3 has 19 bytes instead of 20, so it gets an address but is not among the
  // uploaded.
  auto window = vfs_->Parts(owner_, big.alias, 1, 100);
  ASSERT_TRUE(window) << ErrorOf(window);
  std::vector<int> numbers;
  for (const PartAddress& part : window->parts) {
    numbers.push_back(part.number);
    EXPECT_EQ(part.put.url, fmt::format("fake://part/{}?uploadId={}&partNumber={}", big.object,
                                        big.upload_id, part.number));
  }
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(window->uploaded, std::vector<int>{1});
  EXPECT_EQ(bucket_->Calls(),
            std::vector<std::string>{fmt::format("list {} after 0 max 3", big.upload_id)});

  bucket_->PutPart(big.upload_id, 3, 20);
  bucket_->Forget();
  // A window from part 3 lists after 2 with a maximum of 1, so the bucket is asked for just the
  // parts in the window.
  window = vfs_->Parts(owner_, big.alias, 3, 1);
  ASSERT_TRUE(window) << ErrorOf(window);
  ASSERT_EQ(window->parts.size(), 1u);
  EXPECT_EQ(window->parts[0].number, 3);
  EXPECT_EQ(window->uploaded, std::vector<int>{3});
  EXPECT_EQ(bucket_->Calls(),
            std::vector<std::string>{fmt::format("list {} after 2 max 1", big.upload_id)});

  Matter small = Created("", "small.pdf", 10);
  Matter folder = Folder("", "docs");
  struct Case {
    const model::Caller& caller;
    std::string alias;
    int from;
    std::string refusal;
    util::ErrorKind kind;
  };
  const model::Caller stranger{kOwner + 1, {model::kRoleMember}};
  const Case cases[] = {
      {owner_, big.alias, 4, "from is past the file's last part, 3", util::ErrorKind::kInvalid},
      {owner_, small.alias, 1, kNotInParts, util::ErrorKind::kInvalid},
      {owner_, folder.alias, 1, kNotInParts, util::ErrorKind::kInvalid},
      {stranger, big.alias, 1, kNoOwnership, util::ErrorKind::kForbidden},
      {owner_, "no-such-alias", 1, "record not found", util::ErrorKind::kNotFound},
  };
  // All the refusals below must be decided from the record alone, without a call to the bucket.
  bucket_->Forget();
  for (const Case& c : cases) {
    auto refused = vfs_->Parts(c.caller, c.alias, c.from, 10);
    ASSERT_FALSE(refused) << c.refusal;
    EXPECT_EQ(refused.error().Message(), c.refusal);
    EXPECT_EQ(refused.error().Kind(), c.kind) << c.refusal;
  }
  EXPECT_EQ(bucket_->Calls(), std::vector<std::string>{});

  PutAllParts(big);
  ASSERT_TRUE(uploader_.UploadDone(big));
  EXPECT_EQ(ErrorOf(vfs_->Parts(owner_, big.alias, 1, 10)), kNotInParts);  // an ordinary file now
}

TEST_P(MultipartTest, CompletionJoinsThePartsOnlyWhenEveryOneIsThereWithItsSize) {
  Matter big = Created("", "big.pdf", 100);
  bucket_->PutPart(big.upload_id, 1, 40);
  bucket_->PutPart(big.upload_id, 2, 40);
  struct Step {
    std::int64_t third;  // bytes of part 3 put before the step; 0: none
    std::string refusal;
    util::ErrorKind kind;
  };
  const Step steps[] = {
      {0, "the upload is missing parts: 2 of 3 arrived", util::ErrorKind::kNotFound},
      {25, "the parts do not add up to the file's size: part 3 has 25 bytes, not 20",
       util::ErrorKind::kInvalid},
  };
  for (const Step& step : steps) {
    // 0 leaves part 3 missing for the first step. The 25 bytes of the second are later replaced by
    // the right 20, so one upload goes through all three states.
    if (step.third > 0) bucket_->PutPart(big.upload_id, 3, step.third);
    // A fresh copy for each step, since UploadDone works on the Matter it is given.
    Matter m = Stored(big);
    auto done = vfs_->UploadDone(owner_, m);
    ASSERT_FALSE(done) << step.refusal;
    EXPECT_EQ(done.error().Message(), step.refusal);
    EXPECT_EQ(done.error().Kind(), step.kind) << step.refusal;
    EXPECT_FALSE(Stored(big).uploaded_at.has_value());
    EXPECT_TRUE(bucket_->HasUpload(big.upload_id));
    // The quota is charged when an upload is confirmed, not when it is started or when a
    // completion fails.
    EXPECT_EQ(Used(), 0u);
  }
  for (const std::string& call : bucket_->Calls()) EXPECT_FALSE(call.starts_with("complete"));

  bucket_->PutPart(big.upload_id, 3, 20);
  bucket_->Forget();
  Matter m = Stored(big);
  ASSERT_TRUE(vfs_->UploadDone(owner_, m));
  EXPECT_EQ(m.uploaded_at, now_);
  EXPECT_EQ(Used(), 100u);
  // The parts are listed and checked, then joined, and only then is the object looked up to
  // confirm the file.
  EXPECT_EQ(bucket_->Calls(), (std::vector<std::string>{
                                  fmt::format("list {} after 0 max 1000", big.upload_id),
                                  fmt::format("complete {} 1,2,3,", big.upload_id),
                                  "head " + big.object,
                              }));

  // The bucket no longer knows the upload: the object alone tells, and the
  // file is charged once.
  bucket_->Forget();
  ASSERT_TRUE(uploader_.UploadDone(big));  // as read before it was confirmed
  EXPECT_EQ(bucket_->Calls(), (std::vector<std::string>{
                                  fmt::format("list {} after 0 max 1000", big.upload_id),
                                  "head " + big.object,
                              }));
  EXPECT_EQ(Used(), 100u);
}

TEST_P(MultipartTest, CompletionReadsEveryPageOfParts) {
  // An uploader of its own with parts of 1 byte, so 2,500 bytes make 2,500 parts. The fixture's
  // file system keeps its own options, hence the address and the record are made by hand below.
  CloudUploader uploader{
      storage_, matters_, [this] { return now_; }, {.threshold = 1, .part_size = 1}};
  Matter many = File("", "many.bin", 2500);
  auto started = uploader.CreateUploadURL(many);
  ASSERT_TRUE(started) << ErrorOf(started);
  ASSERT_TRUE(matters_.Create(many));
  ASSERT_EQ(many.uploader["parts"], 2500);
  PutAllParts(many);
  bucket_->Forget();
  ASSERT_TRUE(uploader.UploadDone(many));
  std::vector<std::string> calls = bucket_->Calls();
  // Three listings, one complete with all the numbers in order, and a last call that is counted
  // but not examined.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0], fmt::format("list {} after 0 max 1000", many.upload_id));
  EXPECT_EQ(calls[1], fmt::format("list {} after 1000 max 1000", many.upload_id));
  EXPECT_EQ(calls[2], fmt::format("list {} after 2000 max 1000", many.upload_id));
  EXPECT_TRUE(calls[3].starts_with(fmt::format("complete {} 1,2,3,", many.upload_id)));
  EXPECT_TRUE(calls[3].ends_with(",2499,2500,"));
  EXPECT_EQ(bucket_->objects[many.object], 2500);
}

// Deleting a folder finds its unfinished uploads in one query, however
// many there are, and drops them; its confirmed and single-PUT files and
// other folders' uploads stay as they are.
TEST_P(MultipartTest, DeletionDropsTheUnfinishedUploadsItTrashes) {
  Matter lone = Created("", "lone.pdf", 100);
  ASSERT_TRUE(vfs_->Delete(owner_, lone.alias));
  EXPECT_EQ(AbortCalls(), std::vector<std::string>{"abort " + lone.upload_id});

  // Counts the round trips to the database that the given work makes.
  auto exchanges = [this](auto&& work) {
    const std::uint64_t before = db_->RoundTrips();
    work();
    return db_->RoundTrips() - before;
  };
  std::vector<std::uint64_t> costs;
  // The second and third rounds are compared: trashing 1 unfinished upload and trashing 3 must
  // cost the same number of round trips.
  for (int unfinished : {1, 1, 3}) {  // the first prepares the statements
    const std::string name = fmt::format("d{}", costs.size());
    Matter folder = Folder("", name);
    Folder(name + "/", "sub");
    std::vector<std::string> expected;
    for (int i = 0; i < unfinished; ++i) {
      // Even numbers go in the folder and odd ones in its subfolder, so the round with three also
      // covers uploads further down the tree.
      Matter m = Created(name + (i % 2 ? "/sub/" : "/"), fmt::format("u{}.pdf", i), 100);
      expected.push_back("abort " + m.upload_id);
    }
    Created(name + "/", "single.pdf", 10);
    Matter joined = Created(name + "/sub/", "joined.pdf", 100);
    PutAllParts(joined);
    ASSERT_TRUE(uploader_.UploadDone(joined));
    Matter elsewhere = Created("", fmt::format("elsewhere{}.pdf", costs.size()), 100);

    bucket_->Forget();
    costs.push_back(exchanges([&] { ASSERT_TRUE(vfs_->Delete(owner_, folder.alias)); }));
    std::vector<std::string> aborts = AbortCalls();
    // Both lists are sorted because the order in which the uploads are dropped does not matter.
    std::sort(aborts.begin(), aborts.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(aborts, expected) << name;
    EXPECT_TRUE(bucket_->HasUpload(elsewhere.upload_id));
  }
  EXPECT_EQ(costs[2], costs[1]);

  // The bucket's refusal is logged; the deletion stands.
  Matter kept = Created("", "kept.pdf", 100);
  // Stays set to the end of the test, so this case has to come last.
  bucket_->abort_failure = util::Error("AccessDenied (status 403)");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(vfs_->Delete(owner_, kept.alias));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(
      log.find(" error aborting the upload of the file kept.pdf: AccessDenied (status 403)\n"),
      std::string::npos)
      << log;
  EXPECT_TRUE(Stored(kept).deleted_at.has_value());
}

TEST_P(MultipartTest, ThePollWaitsForEveryPart) {
  Matter big = Created("", "big.pdf", 100);
  // The poll may be registered only after Create has returned. The clock must not move before
  // that, or the ticks below would not be counted from a known start.
  ASSERT_TRUE(testing::WaitFor([&] { return vfs_->PendingPolls() == 1; }));
  bucket_->PutPart(big.upload_id, 1, 40);
  bucket_->PutPart(big.upload_id, 2, 40);
  // Moves the clock 10 seconds, starts what is due and waits for the workers, so the checks after
  // it see the finished poll.
  auto tick = [this] {
    now_ = util::Time(now_.point() + 10s);
    scheduler_.RunDue();
    ASSERT_TRUE(scheduler_.WaitIdle(testing::kDeadline));
  };
  tick();
  EXPECT_FALSE(Stored(big).uploaded_at.has_value());
  // A poll that finds 2 of 3 parts is not an error: it stays pending and the next tick tries
  // again.
  EXPECT_EQ(vfs_->PendingPolls(), 1u);
  bucket_->PutPart(big.upload_id, 3, 20);
  tick();
  EXPECT_EQ(Stored(big).uploaded_at, now_);
  EXPECT_EQ(Used(), 100u);
  EXPECT_EQ(vfs_->PendingPolls(), 0u);
}

TEST_P(MultipartTest, TheStaleCleanupDropsTheUploadsOfTheRecordsItRemoves) {
  Matter missing = Created("", "missing.pdf", 100);
  bucket_->PutPart(missing.upload_id, 1, 40);
  Matter wrong = Created("", "wrong.pdf", 100);
  PutAllParts(wrong);
  // Replaces the 40 bytes of part 2 with 10. All three parts are there, but their sizes do not add
  // up, which the cleanup treats like a missing part.
  bucket_->PutPart(wrong.upload_id, 2, 10);
  Matter whole = Created("", "whole.pdf", 100);
  PutAllParts(whole);
  StaleUploadCleanup cleanup(matters_, uploader_, 24h, [this] { return now_; });
  // Exactly the cleanup's age limit, which is enough for all three files to count as stale.
  now_ = util::Time(now_.point() + 24h);

  // A bucket that does not answer leaves every record for the next run.
  bucket_->list_failure = util::Error("no answer", util::ErrorKind::kUnavailable);
  ::testing::internal::CaptureStderr();
  cleanup.Run();
  std::string log = ::testing::internal::GetCapturedStderr();
  for (const Matter& m : {missing, wrong, whole}) {
    EXPECT_NE(
        log.find(fmt::format(" error checking the upload of the file {}: no answer\n", m.name)),
        std::string::npos)
        << log;
    EXPECT_FALSE(Stored(m).deleted_at.has_value()) << m.name;
  }
  EXPECT_EQ(AbortCalls(), std::vector<std::string>{});

  // The same cleanup runs again with the bucket answering. Now each file gets its own outcome: the
  // two that cannot be completed are trashed and their uploads dropped, while the whole one is
  // joined and confirmed.
  bucket_->list_failure.reset();
  ::testing::internal::CaptureStderr();
  cleanup.Run();
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" deleted the file: missing.pdf\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" deleted the file: wrong.pdf\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" confirmed the upload of the file: whole.pdf\n"), std::string::npos) << log;
  EXPECT_TRUE(Stored(missing).deleted_at.has_value());
  EXPECT_TRUE(Stored(wrong).deleted_at.has_value());
  EXPECT_TRUE(Stored(whole).uploaded_at.has_value());
  std::vector<std::string> aborts = AbortCalls();
  std::sort(aborts.begin(), aborts.end());
  EXPECT_EQ(aborts,
            (std::vector<std::string>{"abort " + missing.upload_id, "abort " + wrong.upload_id}));
  // Only whole.pdf was confirmed, so only its 100 bytes are charged.
  EXPECT_EQ(Used(), 100u);
}

// Runs every TEST_P above once for each engine, so each flow must behave the same on all of them.
INSTANTIATE_TEST_SUITE_P(Engines, MultipartTest, ::testing::ValuesIn(db::testing::Engines()),
                         db::testing::EngineName());

}  // namespace
}  // namespace moku::usecase
