// Test support for the DAO suites: per engine, a migrated scratch database
// installed as the process-wide handle for one test, with a clock the test
// can move forward. One test at a time; not for concurrent fixtures.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "db/handle.h"
#include "db/migrate.h"
#include "db/testing.h"
#include "model/account.h"

namespace moku::dao::testing {

class DaoTest : public ::testing::TestWithParam<db::testing::EngineCase> {
 protected:
  void SetUp() override {
    previous_ = db::CurrentHandle();
    scratch_ = std::make_unique<db::testing::ScratchDatabase>(GetParam());
    db_ = scratch_->Open([this] { return Now(); });
    ASSERT_TRUE(db::MigrateAll(*db_, model::Tables()));
    db::InstallHandle(db_);
  }

  void TearDown() override {
    db::InstallHandle(previous_);
    db_.reset();
    scratch_.reset();
  }

  util::Time Now() const {
    return util::Time(util::Time::Now().point() + std::chrono::microseconds(skew_.load()));
  }
  void Advance(std::chrono::microseconds by) { skew_ += by.count(); }

  // A number read straight from the database, to check what was written.
  std::int64_t Int(const std::string& sql, const db::Values& values = {}) const {
    std::int64_t answer = -1;
    auto done = db_->Run([&](db::Session& s) -> util::Result<void> {
      auto n = s.QueryInt(sql, values);
      if (!n) return std::unexpected(n.error());
      answer = *n;
      return {};
    });
    EXPECT_TRUE(done) << sql << ": " << (done ? "" : done.error().Message());
    return answer;
  }

  std::unique_ptr<db::testing::ScratchDatabase> scratch_;
  std::shared_ptr<db::Database> db_;

 private:
  std::shared_ptr<const db::Database> previous_;
  std::atomic<std::int64_t> skew_{0};
};

// The message of a failed result, or "" when it succeeded.
template <class T>
std::string Message(const util::Result<T>& result) {
  return result ? std::string() : result.error().Message();
}

}  // namespace moku::dao::testing
