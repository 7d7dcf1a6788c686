// Test support for the repositories: a migrated scratch database per test on
// each engine, installed as the process-wide handle, with a pinned clock.
// Tests only; one fixture per test, driven from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "db/handle.h"
#include "db/migrate.h"
#include "db/table.h"
#include "db/testing.h"
#include "model/account.h"
#include "model/folder_counts.h"
#include "model/matter.h"

namespace moku::repo::testing {

inline util::Time At(const char* text) { return *util::Time::ParseDb(text); }

// The error's text, or a marker when the call succeeded.
template <class T>
std::string ErrorOf(const util::Result<T>& result) {
  return result ? "<succeeded>" : result.error().Message();
}

class RepoTest : public ::testing::TestWithParam<db::testing::EngineCase> {
 protected:
  void SetUp() override {
    scratch_ = std::make_unique<db::testing::ScratchDatabase>(GetParam());
    db_ = scratch_->Open([this] { return now_; });
    auto migrated = db::MigrateAll(*db_, model::Tables());
    ASSERT_TRUE(migrated) << migrated.error().Message();
    auto counted = model::EnsureFolderCounts(*db_);
    ASSERT_TRUE(counted) << counted.error().Message();
    db::InstallHandle(db_);
  }
  void TearDown() override {
    db::InstallHandle(nullptr);
    db_.reset();
  }

  bool Sqlite() const { return GetParam().name == "sqlite"; }

  // Runs statements outside the repositories, to arrange rows and read them back.
  template <class F>
  void Direct(F&& work) {
    db::testing::RunOn(*db_, work);
  }

  // Read by the database from any thread; set only between operations.
  util::Time now_ = At("2024-03-15 01:30:05");
  std::unique_ptr<db::testing::ScratchDatabase> scratch_;
  std::shared_ptr<db::Database> db_;
};

// A RepoTest that arranges the rows holding objects: files of owner 1, in
// the bin or not, and recycle-bin items whose matter row is gone.
class ObjectRowsTest : public RepoTest {
 protected:
  // A file row as the server leaves it; `uploaded` false leaves it waiting
  // for its bytes, `upload_id` makes it one sent in parts.
  model::Matter File(const std::string& object, std::int64_t sid = 1, bool uploaded = true,
                     const std::string& upload_id = "") {
    model::Matter m = model::NewMatter(1, sid, fmt::format("f{}", rows_++));
    m.object = object;
    m.size = 10;
    if (uploaded) m.uploaded_at = now_;
    m.upload_id = upload_id;
    Direct([&](db::Session& s) {
      auto stored = db::Table<model::Matter>(model::Matter::Describe()).Insert(s, m);
      ASSERT_TRUE(stored) << ErrorOf(stored);
    });
    return m;
  }

  void Trash(const model::Matter& m) {
    Direct([&](db::Session& s) {
      ASSERT_TRUE(
          s.Exec("UPDATE moku_matter SET deleted_at = ? WHERE id = ?", {now_.DbText(), m.id}));
    });
  }

  // A recycle-bin row for `object` with no matter row behind it; `left`
  // marks it as having left the bin.
  void BinItem(const std::string& object, bool left = false) {
    model::RecycleBin item;
    item.alias = fmt::format("bin{:013}", rows_++);
    item.uid = 1;
    item.sid = 1;
    item.mid = 999'000 + rows_;
    item.name = "gone";
    item.object = object;
    if (left) item.deleted_at = now_;
    Direct([&](db::Session& s) {
      auto stored = db::Table<model::RecycleBin>(model::RecycleBin::Describe()).Insert(s, item);
      ASSERT_TRUE(stored) << ErrorOf(stored);
    });
  }

 private:
  int rows_ = 0;
};

// Pins the server's zone for local-time texts.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (old_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", old_.c_str(), 1);
    }
    ::tzset();
  }
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

 private:
  std::string old_;
};

}  // namespace moku::repo::testing
