/*
 * Checks the model's records in two stages: first as plain values, then stored in a database. The
 * first stage pins names, paths, JSON text, quota arithmetic and object keys, with fixed clocks
 * and a fixed TZ where a result depends on local time. The second runs once per engine that
 * db::testing offers: it migrates the tables into a scratch database, then RoundTrip inserts a
 * record, reads it back by id and compares the two as JSON.
 */
#include <gtest/gtest.h>

#include "model/account.h"
#include "model/matter.h"
#include "model/object_key.h"

namespace moku::model {
namespace {

// Dereferences the parse result unchecked, so the text must be a valid database time. Such times
// are UTC, whatever TZ says.
util::Time At(const char* text) { return *util::Time::ParseDb(text); }

// Object keys take their date and time variables from localtime_r, so the expected keys hold only
// in a known zone.
class LocalZone : public ::testing::Test {
 protected:
  // tzset must follow setenv, because localtime_r is not required to notice a changed TZ by
  // itself.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
};

TEST(Matter, NewFullPathCloneAndRecycleItem) {
  Matter m = NewMatter(7, 3, "  report.pdf \t");
  EXPECT_EQ(m.name, "report.pdf");
  EXPECT_EQ(m.alias.size(), 16u);
  EXPECT_EQ(Matter::Describe().ToJSON(m)["uploader"], util::Json::object());

  // Each row holds parent, name, dir_type and the expected path. In the last one "." is dropped
  // and ".." removes "x", which leaves "a/c".
  const std::tuple<std::string, std::string, int, std::string> paths[] = {
      {"", "a.txt", 0, "a.txt"},  {"a/", "b", 2, "a/b/"},
      {"a/", "b", 0, "a/b"},      {"docs/", "photos", 2, "docs/photos/"},
      {"a//b/", "c", 0, "a/b/c"}, {"a/./x/../", "c", 0, "a/c"},
  };
  for (const auto& [parent, name, dir, full] : paths) {
    Matter p;
    p.parent = parent;
    p.name = name;
    p.dir_type = static_cast<std::int8_t>(dir);
    EXPECT_EQ(p.FullPath(), full) << parent << name;
  }

  m.id = 42;
  m.object = "k/1.pdf";
  m.type = "application/pdf";
  m.size = 99;
  Matter copy = m.Clone();
  EXPECT_EQ(copy.id, 0);
  EXPECT_NE(copy.alias, m.alias);
  EXPECT_EQ(copy.object, m.object);

  // parent and object are both filled on the matter by now, so the empty values expected below
  // show that the item leaves them out, not that there was nothing to copy.
  m.parent = "docs/";
  RecycleBin item = m.BuildRecycleBinItem();
  EXPECT_EQ(item.mid, 42);
  EXPECT_EQ(item.name, "report.pdf");
  EXPECT_EQ(item.type, "application/pdf");
  EXPECT_EQ(item.size, 99);
  EXPECT_EQ(item.parent, "");
  EXPECT_EQ(item.object, "");
  EXPECT_EQ(item.alias.size(), 16u);
}

// The listing's text, byte for byte: nulls, non-ASCII and escaped names, a
// broken UTF-8 byte, a filled uploader, fractions, the zero time and
// instants on both sides of both clock changes of a zone with summer time.
class BerlinZone : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
};

// Berlin moves its clocks at 01:00 UTC, so the folder's first two times are a microsecond apart
// but print as 01:59:59.999999+01:00 and 03:00:00+02:00. The expected text also fixes the order of
// the members, which is the descriptor's.
TEST_F(BerlinZone, MatterListingTextIsExact) {
  Matter folder;
  folder.id = 1;
  folder.uid = 7;
  folder.sid = 3;
  folder.alias = "aliasfolder00001";
  folder.name = "Grüße 日本 🎉";
  folder.dir_type = 2;
  folder.uploaded_at = At("2024-03-31 00:59:59.999999");  // the last winter instant
  folder.created_at = At("2024-03-31 01:00:00");           // the first summer one
  folder.updated_at = At("2024-03-31 01:30:00.5");

  Matter file;
  // This is 2^53 + 1, which a double would round to the even number below, so the id has to be
  // written as an integer.
  file.id = 9007199254740993;
  file.uid = 7;
  file.sid = 3;
  file.is_public = 1;
  file.alias = "aliasfile0000002";
  // ValidateName would refuse this name, but the JSON writer must cope with it. It escapes the
  // quote, the backslash, the angle brackets, the ampersand, the controls below 0x20 and U+2028;
  // 0x7F goes out as it is.
  file.name = "a\"b\\c<d>&e\n\t\x01\x7f \xe2\x80\xa8.txt";
  file.type = "text/plain";
  file.size = 1234567890123;
  file.v_click = -5;
  file.parent = "Grüße 日本 🎉/";
  file.object = "k/\xff.bin";  // broken UTF-8
  file.url = "https://cdn.example/k?a=1&b=<2>";
  file.uploader = {{"url", "https://up.example/"}, {"headers", {{"x", "1"}}}};
  file.uploaded_at = std::nullopt;
  // In the text the fraction loses its trailing zeros: .120000 becomes .12. Local time runs
  // backwards from this instant to the next, 02:59:59.12 to 02:00:00.000001, and only the offset
  // tells the order.
  file.created_at = At("2024-10-27 00:59:59.120000");  // the last summer instant's second
  file.updated_at = At("2024-10-27 01:00:00.000001");  // winter again
  // The descriptor gives this field and the two after it an empty JSON name. They are filled here
  // so that the exact text proves they stay out of the listing.
  file.deleted_at = At("2024-12-01 00:00:00");
  file.trashed_by = "never-sent";
  file.charged = 77;

  // Its zero times are written with "Z" even in this zone, while the unset uploaded_at becomes
  // null.
  Matter zero;  // every field at its zero value

  EXPECT_EQ(
      Matter::Describe().ListJSON({folder, file, zero}).text,
      R"([{"id":1,"uid":7,"sid":3,"ispublic":0,"alias":"aliasfolder00001",)"
      R"("name":"Grüße 日本 🎉","type":"","size":0,"vclick":0,"dirtype":2,"parent":"",)"
      R"("object":"","url":"","uploader":{},"uploaded":"2024-03-31T01:59:59.999999+01:00",)"
      R"("created":"2024-03-31T03:00:00+02:00","updated":"2024-03-31T03:30:00.5+02:00"},)"
      R"({"id":9007199254740993,"uid":7,"sid":3,"ispublic":1,"alias":"aliasfile0000002",)"
      R"("name":"a\"b\\c\u003cd\u003e\u0026e\n\t\u0001)"
      "\x7f"
      R"( \u2028.txt","type":"text/plain","size":1234567890123,"vclick":-5,"dirtype":0,)"
      R"("parent":"Grüße 日本 🎉/","object":"k/�.bin",)"
      R"("url":"https://cdn.example/k?a=1\u0026b=\u003c2\u003e",)"
      R"("uploader":{"url":"https://up.example/","headers":{"x":"1"}},"uploaded":null,)"
      R"("created":"2024-10-27T02:59:59.12+02:00","updated":"2024-10-27T02:00:00.000001+01:00"},)"
      R"({"id":0,"uid":0,"sid":0,"ispublic":0,"alias":"","name":"","type":"","size":0,)"
      R"("vclick":0,"dirtype":0,"parent":"","object":"","url":"","uploader":{},)"
      R"("uploaded":null,"created":"0001-01-01T00:00:00Z","updated":"0001-01-01T00:00:00Z"}])");
}

TEST(Storage, PublicReadMaskAndQuota) {
  // Each row holds mode, is_signed and the expected answer. Mode 2 stays public even when signed,
  // and the last row shows that only a value of exactly 1 counts as signed.
  const std::tuple<int, int, bool> cases[] = {
      {2, 1, true}, {1, 0, true}, {1, 1, false}, {0, 1, false}, {1, 2, true}};
  for (auto [mode, is_signed, expected] : cases) {
    Storage s;
    s.mode = static_cast<std::int16_t>(mode);
    s.is_signed = static_cast<std::int8_t>(is_signed);
    EXPECT_EQ(s.PublicRead(), expected) << mode << "/" << is_signed;
  }
  Storage s;
  s.secret_key = "abcdef";
  EXPECT_EQ(s.SKAsterisk(), "******");
  // Two characters of three bytes each: the mask counts characters, not bytes.
  s.secret_key = "密钥";
  EXPECT_EQ(s.SKAsterisk(), "**");
  s.secret_key = "";
  EXPECT_EQ(s.SKAsterisk(), "");

  UserStorage quota;
  quota.max = 100;
  quota.used = 60;
  // With 40 more bytes, used 60 reaches 100 - 40 = 60 and the quota counts as full; with 39 the
  // limit is 61 and the file still fits.
  EXPECT_TRUE(quota.Overflowed(40));
  EXPECT_FALSE(quota.Overflowed(39));
}

TEST(Account, FormatRolesKeysAndShares) {
  User admin;
  admin.roles = "admin";
  admin.status = 2;
  admin.Format();
  EXPECT_EQ(admin.role_txt, "管理员");
  EXPECT_EQ(admin.status_txt, "已禁用");
  // A list of two roles and a status of 3 have no label, so both texts come out empty and the call
  // does not fail.
  User both;
  both.roles = "admin,member";
  both.status = 3;
  both.Format();
  EXPECT_EQ(both.role_txt, "");
  EXPECT_EQ(both.status_txt, "");
  EXPECT_EQ(both.RolesSplit(), (std::vector<std::string>{"admin", "member"}));
  // Splitting an empty role list gives one empty string, not an empty vector; callers that count
  // roles must expect that.
  EXPECT_EQ(User().RolesSplit(), std::vector<std::string>{""});

  util::Json json = User::Describe().ToJSON(admin);
  EXPECT_FALSE(json.contains("password"));
  // The JSON carries the status as its label, not as the number 2.
  EXPECT_EQ(json["status"], "已禁用");
  EXPECT_EQ(json["profile"]["created"], "0001-01-01T00:00:00Z");
  EXPECT_TRUE(json.contains("Phone"));

  util::Clock fixed = [] { return At("2024-03-15 00:00:00"); };
  // Owner, name and clock are the same for both keys, so any difference between them can only come
  // from the random parts.
  UserKey a = NewUserKey(7, "ci", fixed), b = NewUserKey(7, "ci", fixed);
  for (const UserKey* key : {&a, &b}) {
    EXPECT_EQ(key->access_key.size(), 32u);
    EXPECT_EQ(key->secret_key.size(), 48u);
    EXPECT_EQ(key->secret_key.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(a.access_key, b.access_key);
  EXPECT_NE(a.secret_key, b.secret_key);

  Share open;
  // An unset secret is left out of the JSON altogether; it appears once it holds a value.
  util::Json share = Share::Describe().ToJSON(open);
  EXPECT_FALSE(share.contains("secret"));
  EXPECT_EQ(share["protected"], false);
  open.secret = "abcde";
  EXPECT_EQ(Share::Describe().ToJSON(open)["secret"], "abcde");
}

TEST_F(LocalZone, ObjectKeys) {
  util::Clock clock = [] { return At("2024-03-15 09:30:05"); };
  Matter m = NewMatter(7, 1, "report.pdf");
  m.parent = "docs/";
  // Each row holds root path, template and expected key. The parent "docs/" keeps its closing
  // slash as a value, which is what separates the two parts in "$RAW_PATH$RAW_NAME". An unknown
  // variable is copied as text, a ".." in the template stops at the root path, and months, days
  // and hours carry no leading zero.
  const std::tuple<std::string, std::string, std::string> exact[] = {
      {"/files", "$UID/$RAW_PATH/$RAW_NAME", "/files/7/docs/report"},
      {"", "$RAW_PATH/$RAW_NAME.$RAW_EXT", "docs/report.pdf"},  // the extension once
      {"", "fixed/name", "fixed/name"},
      {"root", "$UNKNOWN/$RAW_EXT", "root/$UNKNOWN/pdf"},
      {"root", "../../$RAW_NAME", "root/report"},
      {"a/../b", "x/../../../y", "b/y"},
      {"", "$RAW_PATH$RAW_NAME", "docs/report"},
      {"", "$NOW_YEAR-$NOW_MONTH-$NOW_DAY $NOW_HOUR:$NOW_MIN:$NOW_SEC $NOW_UNIX",
       "2024-3-15 9:30:5 1710495005"},
  };
  for (const auto& [root, pattern, key] : exact) {
    EXPECT_EQ(RenderObjectKey(m, root, pattern, clock), key) << root << " " << pattern;
  }

  // A value's ".." stays inside its variable's place: another owner's keys,
  // and the template's text before the value, are out of reach.
  const std::tuple<std::string, std::string, std::string> hostile[] = {
      {"", "../8/docs/report.pdf", "/files/7/8/docs/report"},
      {"", "..\\..\\..\\8\\x", "/files/7/8/x"},
      {"../../", "..", "/files/7"},
      {"a/../../../8/", "x", "/files/7/8/x"},
  };
  for (const auto& [parent, name, key] : hostile) {
    // NewMatter does not validate, so these names reach the renderer. For the name ".." the
    // extension is ".", the stem "." cleans away to nothing, and the key ends at the owner's
    // folder.
    Matter evil = NewMatter(7, 1, name);
    evil.parent = parent;
    EXPECT_EQ(RenderObjectKey(evil, "/files", "$UID/$RAW_PATH/$RAW_NAME", clock), key)
        << parent << " " << name;
  }
  // Here the value sits inside an element. Cleaning only the finished text would take "user-7-.."
  // for one element, let the next ".." remove it and give "r/etc"; cleaning the value first keeps
  // the owner's prefix.
  Matter climber = NewMatter(7, 1, "../../etc");
  EXPECT_EQ(RenderObjectKey(climber, "r", "user-$UID-$RAW_NAME", clock), "r/user-7-etc");

  // An empty template selects the default one, whose key is the date, 16 random characters and the
  // extension with its dot.
  m.BuildObject("files", "", clock);
  ASSERT_EQ(m.object.size(), std::string("files/20240315/").size() + 16 + 4);
  EXPECT_EQ(m.object.rfind("files/20240315/", 0), 0u);
  EXPECT_EQ(m.object.substr(m.object.size() - 4), ".pdf");

  Matter plain = NewMatter(7, 1, "README");
  // The backslash in the root path separates elements too. "a/b/2024/3/" is 11 characters long, so
  // the first random value starts at 11 and the second at 11 + 8 + 1 = 20, past the plus sign.
  plain.BuildObject("a\\b", "$NOW_YEAR/$NOW_MONTH/$RAND_8KEY+$RAND_8KEY", clock);
  ASSERT_EQ(plain.object.size(), std::string("a/b/2024/3/").size() + 17);
  EXPECT_EQ(plain.object.substr(11, 8), plain.object.substr(20, 8));  // one value per variable
  Matter bare = NewMatter(7, 1, "README");
  bare.BuildObject("", "", clock);
  EXPECT_EQ(bare.object.back(), '.');  // no extension: the key ends with the dot

  Matter evil = NewMatter(7, 1, "../../../etc/passwd");
  EXPECT_EQ(RenderObjectKey(evil, "/root", "$RAW_NAME", clock), "/root/etc/passwd");

  // A template without a random part gets one, just above the file's last
  // element and never in the root path; one with a random part is kept.
  const std::tuple<std::string, std::string, std::string, std::string> completed[] = {
      {"/files", "$RAW_PATH/$RAW_NAME.$RAW_EXT", "/files/docs/", "/report.pdf"},
      {"root", "fixed", "root/", "/fixed"},
      {"root", "..", "root/", ""},
      {"", "$RAW_PATH", "", "/docs"},
  };
  // The random element is cut out by its length and the text on both sides compared. With the
  // template ".." nothing is left below the root, so the element goes last and the text after it
  // is empty.
  for (const auto& [root, pattern, before, after] : completed) {
    std::string key = UniqueObjectKey(m, root, pattern, clock);
    ASSERT_EQ(key.size(), before.size() + kUniquePartLength + after.size()) << key;
    EXPECT_EQ(key.substr(0, before.size()), before) << key;
    EXPECT_EQ(key.substr(before.size() + kUniquePartLength), after) << key;
    EXPECT_NE(key, UniqueObjectKey(m, root, pattern, clock));
  }
  // The template's own 8 random characters suffice and nothing is inserted: 8 plus the 11 of
  // "/report.pdf".
  EXPECT_EQ(UniqueObjectKey(m, "", "$RAND_8KEY/$RAW_NAME.$RAW_EXT", clock).size(), 8u + 11u);
  // A template whose ".." removes its own random element is completed too.
  std::string dotted = UniqueObjectKey(m, "r", "$RAND_8KEY/..", clock);
  EXPECT_EQ(dotted.size(), std::string("r/").size() + kUniquePartLength) << dotted;

  Matter folder = NewMatter(7, 1, "dir");
  folder.dir_type = 2;
  // A folder has no object in the bucket, so BuildObject returns before it renders anything.
  folder.BuildObject("", "", clock);
  EXPECT_EQ(folder.object, "");
  EXPECT_EQ(MatterEnvs().size(), 15u);
  EXPECT_EQ(MatterEnvs()[0].ToJSON().dump(),
            R"({"name":"$UID","intro":"用户ID","example":"10001"})");
}

}  // namespace
}  // namespace moku::model

#include "db/migrate.h"
#include "db/table.h"
#include "db/testing.h"

namespace moku::model {
namespace {

class ModelTables : public ::testing::TestWithParam<db::testing::EngineCase> {};

// Insert has to write the new id, the times and any defaults back into the record, or the lookup
// and the comparison would fail. Fields without a JSON name, such as charged, are not compared.
// The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
template <class R>
R RoundTrip(db::Session& s, R record) {
  db::Table<R> table(R::Describe());
  auto inserted = table.Insert(s, record);
  EXPECT_TRUE(inserted) << (inserted ? "" : inserted.error().Message());
  auto read = table.First(s, {"id = ?", {record.id}});
  EXPECT_TRUE(read) << (read ? "" : read.error().Message());
  EXPECT_EQ(R::Describe().ToJSON(*read), R::Describe().ToJSON(record));
  return *read;
}

TEST_P(ModelTables, EveryTableMigratesAndEveryRecordRoundTrips) {
  // Declared before db so that the connection is destroyed first and the scratch database after
  // it.
  db::testing::ScratchDatabase scratch(GetParam());
  auto db = scratch.Open();
  ASSERT_TRUE(db::MigrateAll(*db, Tables()));
  ASSERT_TRUE(db::MigrateAll(*db, Tables()));  // a second start changes nothing
  auto done = db->Run([](db::Session& s) -> util::Result<void> {
    Matter folder = NewMatter(1, 2, "文件夹 <1>");
    folder.dir_type = 2;
    folder.parent = "a/";
    Matter read = RoundTrip(s, folder);
    EXPECT_TRUE(read.uploaded_at.has_value());  // folders count as uploaded at once

    Storage storage;
    storage.name = "s3";
    storage.secret_key = "secret";
    Storage stored = RoundTrip(s, storage);
    EXPECT_EQ(stored.status, 1);
    EXPECT_EQ(stored.region, "auto");

    User user;
    user.email = "bob@example.com";
    user.roles = "member";
    RoundTrip(s, user);
    RoundTrip(s, NewUserKey(1, "ci"));
    Share share;
    share.secret = "abc";
    // Loading sets this from the secret, so it must be set here as well, or the record read back
    // would differ from the one inserted.
    share.is_protected = true;  // what loading computes
    EXPECT_TRUE(RoundTrip(s, share).is_protected);
    Option option;
    option.name = kOptionSite;
    option.opts = DefaultSiteOptions();
    Option site = RoundTrip(s, option);
    EXPECT_TRUE(site.opts.GetBool("invite_required"));
    RoundTrip(s, UserStorage{.uid = 1, .max = UserStorage::kDefaultMax});
    RoundTrip(s, UserProfile{.uid = 1, .nickname = "bob"});
    // RoundTrip worked on its own copy, so folder still has id 0 and the item's mid is 0. That is
    // enough here, where only storing and reading are tested.
    RoundTrip(s, folder.BuildRecycleBinItem());
    return {};
  });
  ASSERT_TRUE(done);
}

INSTANTIATE_TEST_SUITE_P(Engines, ModelTables, ::testing::ValuesIn(db::testing::Engines()),
                         db::testing::EngineName());

}  // namespace
}  // namespace moku::model
