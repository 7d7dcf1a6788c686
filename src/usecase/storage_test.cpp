/*
 * Drives storage creation, presigned uploads, upload confirmation and download links end to end,
 * against a scratch SQLite database and a live S3 peer. The fixture opens the database for each
 * test; a test then stores a storage, asks the uploader for an upload address, sends the bytes
 * over plain HTTP as a client would, and checks what the use cases store and answer. Without a
 * configured peer the fixture's tests are skipped. The last test needs neither peer nor database,
 * because it swaps in its own provider constructor.
 */
#include "usecase/storage.h"

#include <gtest/gtest.h>

#include "db/handle.h"
#include "db/testing.h"
#include "model/account.h"
#include "net/http_client.h"

namespace moku::usecase {
namespace {

// The use cases over a scratch SQLite database and the S3 test peer.
class UploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = db::testing::ServiceEnv("s3");
    // A skip here returns before the database is set up, so `scratch_` stays null and the test
    // body does not run.
    if (env_.empty()) GTEST_SKIP() << "no S3 peer: run scripts/services start";
    scratch_ = std::make_unique<db::testing::ScratchDatabase>(
        db::testing::EngineCase{"sqlite", "sqlite3"});
    ASSERT_TRUE(db::Init("sqlite3", scratch_->dsn(), false, model::Tables()));
  }
  // Runs before the fixture's members are destroyed, so the handle is dropped while the scratch
  // database still exists.
  void TearDown() override { db::InstallHandle(nullptr); }

  model::Storage S3Storage(const std::string& name, std::int16_t mode, std::int8_t is_signed) {
    model::Storage s;
    s.name = name;
    s.mode = mode;
    s.is_signed = is_signed;
    s.provider = "minio";  // leaves the shared bucket's CORS alone
    s.bucket = env_["S3_BUCKET"];
    s.endpoint = env_["S3_ENDPOINT"];
    s.access_key = env_["S3_ACCESS_KEY"];
    s.secret_key = env_["S3_SECRET_KEY"];
    s.path_style = 1;
    // The process id gives each run its own root path in the shared bucket.
    s.root_path = "usecase-" + std::to_string(::getpid());
    return s;
  }

  // Builds the record in memory only, owned by user 7; a test that confirms an upload must first
  // store it with Create.
  model::Matter NewFile(std::int64_t sid, const std::string& name, std::int64_t size) {
    model::Matter m = model::NewMatter(7, sid, name);
    m.type = "text/plain";
    m.size = size;
    return m;
  }

  std::map<std::string, std::string> env_;
  std::unique_ptr<db::testing::ScratchDatabase> scratch_;
  // Declaration order matters from here: `storage_` and `uploader_` are initialized from
  // `factory_`, and `uploader_` keeps a reference to `storage_`.
  db::QueryFactory factory_;
  CloudStorage storage_{repo::StorageDBQuery(factory_)};
  CloudUploader uploader_{storage_, repo::MatterDBQuery(factory_)};
  net::HttpClient http_;
};

TEST_F(UploaderTest, SignedStorageUploadsPrivatelyAndSignsDownloads) {
  model::Storage signed_storage = S3Storage("signed", 1, 1);
  ASSERT_TRUE(storage_.Create(signed_storage));
  model::Matter file = NewFile(signed_storage.id, "my report.txt", 5);
  ASSERT_TRUE(uploader_.CreateUploadURL(file));
  EXPECT_EQ(file.uploader["upHeaders"],
            (util::Json{{"Content-Type", {"text/plain"}}, {"X-Amz-Acl", {"private"}}}));
  ASSERT_TRUE(repo::MatterDBQuery(factory_).Create(file));

  // The record is stored but nothing has been sent yet, so the bucket's 404 must surface as
  // kNotFound.
  auto missing = uploader_.UploadDone(file);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Kind(), util::ErrorKind::kNotFound) << missing.error().Message();
  EXPECT_TRUE(missing.error().Message().ends_with(" (status 404)")) << missing.error().Message();

  // Sends the same header values that `upHeaders` announced above, with a 5-byte body to match the
  // file's size.
  net::Request put{"PUT",
                   file.uploader["upURL"].get<std::string>(),
                   {{"Content-Type", "text/plain"}, {"X-Amz-Acl", "private"}},
                   "hello"};
  auto stored = http_.Send(put);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->status, 200) << stored->body;
  ASSERT_TRUE(uploader_.UploadDone(file));
  // Reads the record back, so the upload time is proven to be in the database and not just on
  // `file`.
  auto confirmed = repo::MatterDBQuery(factory_).Find(file.id);
  EXPECT_TRUE(confirmed->uploaded_at.has_value());

  ASSERT_TRUE(uploader_.CreateVisitURL(file));
  EXPECT_NE(file.url.find("X-Amz-Signature="), std::string::npos);
  auto got = http_.Send({"GET", file.url, {}, {}});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "hello");
  // The space in the name stays as it is in the quoted form and becomes %20 in the UTF-8 form.
  EXPECT_EQ(got->headers.Get("Content-Disposition").value_or(""),
            "attachment; filename=\"my report.txt\"; filename*=UTF-8''my%20report.txt");
}

// An object counts as a file's upload only when no other owner's file holds
// its key and its size is the file's.
TEST_F(UploaderTest, UploadDoneChecksTheKeysHolderAndTheObjectsSize) {
  model::Storage storage = S3Storage("checked", 1, 1);
  ASSERT_TRUE(storage_.Create(storage));
  repo::MatterDBQuery matters(factory_);
  model::Matter original = NewFile(storage.id, "a.txt", 5);
  ASSERT_TRUE(uploader_.CreateUploadURL(original));
  ASSERT_TRUE(matters.Create(original));
  auto stored = http_.Send({"PUT",
                            original.uploader["upURL"].get<std::string>(),
                            {{"Content-Type", "text/plain"}, {"X-Amz-Acl", "private"}},
                            "hello"});
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->status, 200) << stored->body;
  // Confirms the original first, so user 7 holds the key with a 5-byte object before the cases
  // below reuse it.
  ASSERT_TRUE(uploader_.UploadDone(original));

  struct Case {
    std::int64_t uid;
    std::int64_t size;
    util::ErrorKind kind;
  };
  // Each case breaks one condition only: user 8 with size 5 matches the object but not the owner,
  // while user 7 with size 9 matches the owner but not the 5 bytes stored.
  for (const Case& c : {Case{8, 5, util::ErrorKind::kConflict},    // another owner's key
                        Case{7, 9, util::ErrorKind::kInvalid}}) {  // the owner's, other size
    model::Matter other = NewFile(storage.id, "b.txt", c.size);
    other.uid = c.uid;
    // Takes over the key directly instead of calling CreateUploadURL, so both records point at one
    // object.
    other.object = original.object;
    ASSERT_TRUE(matters.Create(other));
    auto done = uploader_.UploadDone(other);
    ASSERT_FALSE(done) << c.uid;
    EXPECT_EQ(done.error().Kind(), c.kind) << done.error().Message();
    EXPECT_FALSE(matters.Find(other.id)->uploaded_at.has_value());
    // Without this, user 8's record would still hold the key in the second case, which could then
    // fail with kConflict instead of kInvalid.
    ASSERT_TRUE(matters.Delete(other.id));
  }
}

TEST_F(UploaderTest, PublicStoragesUploadPublicAndLinkPlainly) {
  // Covers mode 1 with signing values other than 1, and mode 2 even with signing set to 1; only
  // mode 1 with 1, used in the signed test, is private.
  for (auto [mode, is_signed] : {std::pair{1, 2}, std::pair{1, 0}, std::pair{2, 1}}) {
    // The two values make the names distinct (public12, public10, public21), since a second
    // storage of the same name is refused.
    model::Storage s =
        S3Storage("public" + std::to_string(mode) + std::to_string(is_signed),
                  static_cast<std::int16_t>(mode), static_cast<std::int8_t>(is_signed));
    ASSERT_TRUE(storage_.Create(s));
    model::Matter file = NewFile(s.id, "a.txt", 1);
    ASSERT_TRUE(uploader_.CreateUploadURL(file));
    EXPECT_EQ(file.uploader["upHeaders"]["X-Amz-Acl"], util::Json::array({"public-read"}));
    ASSERT_TRUE(uploader_.CreateVisitURL(file));
    EXPECT_EQ(file.url.find("X-Amz-Signature"), std::string::npos) << file.url;
    EXPECT_NE(file.url.find(file.object), std::string::npos);
  }
}

TEST_F(UploaderTest, StorageCreationNeedsTheCorsWriteAndAFreeName) {
  model::Storage no_bucket = S3Storage("nobucket", 1, 1);
  // Unlike "minio", this provider has its CORS written on creation, which must fail on a bucket
  // that does not exist.
  no_bucket.provider = "s3";
  no_bucket.bucket = "no-such-bucket-" + std::to_string(::getpid());
  ASSERT_FALSE(storage_.Create(no_bucket));
  // The database is fresh, so a record stored by mistake would be expected under id 1.
  EXPECT_FALSE(storage_.Get(1));  // nothing stored

  model::Storage first = S3Storage("taken", 1, 1), second = S3Storage("taken", 1, 1);
  ASSERT_TRUE(storage_.Create(first));
  auto duplicate = storage_.Create(second);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().Message(), "storage already exist");

  model::Storage unknown = S3Storage("unknown", 1, 1);
  // The leading space is kept, not trimmed: the lookup fails and the message shows two spaces in a
  // row.
  unknown.provider = " minio";
  EXPECT_EQ(storage_.Create(unknown).error().Message(), "provider  minio not found");
  EXPECT_EQ(storage_.GetProvider(999).error().Message(), "record not found");
}

}  // namespace
}  // namespace moku::usecase

namespace moku::usecase {
namespace {

// The bound given at start reaches every provider made, so every call to a
// bucket is bounded by it.
TEST(CloudStorage, ProvidersCarryTheCallBound) {
  provider::Config seen;
  db::QueryFactory factory;
  CloudStorage storage(repo::StorageDBQuery(factory), std::chrono::milliseconds(2500),
                       [&seen](provider::Config config) -> util::Result<provider::ProviderPtr> {
                         // Copied before the move below, which may leave `config` empty; `seen` is
                         // captured by reference and outlives `storage`.
                         seen = config;
                         return provider::New(std::move(config));
                       });
  model::Storage record;
  record.provider = "s3";
  record.bucket = "moku-test";
  // Nothing has to listen here, as making a provider sends no request.
  record.endpoint = "http://127.0.0.1:9";
  ASSERT_TRUE(storage.GetProviderByStorage(record).has_value());
  EXPECT_EQ(seen.timeout, std::chrono::milliseconds(2500));
  // Checks the configuration function by itself with another bound; the 4 seconds convert to 4000
  // milliseconds without loss.
  EXPECT_EQ(ProviderConfig(record, std::chrono::seconds(4)).timeout, std::chrono::seconds(4));
}

}  // namespace
}  // namespace moku::usecase
