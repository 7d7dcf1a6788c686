// Test support for the repositories: a migrated scratch database per test on
// each engine, installed as the process-wide handle, with a pinned clock.
// Tests only; one fixture per test, driven from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "db/handle.h"
#include "db/migrate.h"
#include "db/testing.h"
#include "model/account.h"
#include "model/folder_counts.h"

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
