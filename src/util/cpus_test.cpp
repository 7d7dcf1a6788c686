/*
 * These tests check how a CPU count is worked out from quota text, from cgroup files on disk and
 * from the thread's affinity mask. The pure functions come first, with tables of input and
 * expected answer, where nullopt stands for "no bound". The cgroup cases then build a small file
 * tree each and hand its root to the lookup in place of the real mount. The last test runs against
 * the live machine, so it pins the thread and compares with the mask.
 */
#include "util/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "util/one_cpu_testing.h"

namespace moku::util {
namespace {

TEST(CpuMaxQuota, ReadsQuotaOverPeriodRoundedUp) {
  // A fraction of a CPU counts as a whole one: 150000 / 100000 is 1.5 and gives 2, and 1000 /
  // 100000 is 0.01 and still gives 1. Text with a missing, zero, negative or non-numeric part must
  // bound nothing rather than give zero.
  const std::pair<const char*, std::optional<std::size_t>> cases[] = {
      {"max 100000\n", std::nullopt},
      {"200000 100000\n", 2},
      {"150000 100000\n", 2},
      {"50000 100000\n", 1},
      {"100000 100000", 1},
      {"1000 100000\n", 1},
      {"6400000 100000\n", 64},
      {"", std::nullopt},
      {"max", std::nullopt},
      {"200000", std::nullopt},
      {"abc 100000", std::nullopt},
      {"200000 0", std::nullopt},
      {"-200000 100000", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(CpuMaxQuota(text), want) << text;
}

TEST(CfsQuota, ReadsQuotaOverPeriodRoundedUp) {
  // Here the two numbers come as separate texts, and a quota of -1 means unbounded. 250000 /
  // 100000 is 2.5 and gives 3.
  const std::tuple<const char*, const char*, std::optional<std::size_t>> cases[] = {
      {"-1\n", "100000\n", std::nullopt},
      {"200000\n", "100000\n", 2},
      {"250000\n", "100000\n", 3},
      {"50000\n", "100000\n", 1},
      {"200000\n", "0\n", std::nullopt},
      {"", "100000", std::nullopt},
  };
  for (const auto& [quota, period, want] : cases) {
    EXPECT_EQ(CfsQuota(quota, period), want) << quota << " / " << period;
  }
}

TEST(BoundedCpus, TakesTheTighterBoundAndAtLeastOne) {
  EXPECT_EQ(BoundedCpus(64, 2), 2u);
  EXPECT_EQ(BoundedCpus(1, 4), 1u);
  EXPECT_EQ(BoundedCpus(8, std::nullopt), 8u);
  // Even a count of zero must come out as 1.
  EXPECT_EQ(BoundedCpus(0, std::nullopt), 1u);
}

// A cgroup mount in a scratch directory: files by their path under it.
class CgroupTree {
 public:
  // The process id keeps parallel test processes apart, and the counter keeps trees within one
  // process apart.
  explicit CgroupTree(const std::map<std::string, std::string>& files)
      : root_(std::filesystem::temp_directory_path() /
              ("moku-cgroup-" + std::to_string(::getpid()) + "-" + std::to_string(++made_))) {
    for (const auto& [path, text] : files) {
      std::filesystem::create_directories((root_ / path).parent_path());
      // The temporary stream closes at the end of the statement, so the text is on disk before the
      // test reads it.
      std::ofstream(root_ / path) << text;
    }
    // With no files the loop creates nothing; this still makes the root, so "v2 missing file"
    // tests an absent file and not an absent mount.
    std::filesystem::create_directories(root_);
  }
  ~CgroupTree() { std::filesystem::remove_all(root_); }
  const std::filesystem::path& root() const { return root_; }

 private:
  static inline int made_ = 0;
  std::filesystem::path root_;
};

TEST(CgroupCpuQuota, ReadsTheProcessCgroupAndThoseAboveIt) {
  struct Case {
    const char* name;
    const char* self_cgroup;
    std::map<std::string, std::string> files;
    std::optional<std::size_t> want;
  };
  // Where several quotas apply, the smallest wins: in "v2 parent tighter" the parent allows 1 CPU
  // and the child 4, so the answer is 1.
  const Case cases[] = {
      {"v2 unbounded", "0::/app\n", {{"app/cpu.max", "max 100000\n"}}, std::nullopt},
      {"v2 two CPUs", "0::/app\n", {{"app/cpu.max", "200000 100000\n"}}, 2},
      {"v2 one and a half", "0::/app\n", {{"app/cpu.max", "150000 100000\n"}}, 2},
      {"v2 at the namespace root", "0::/\n", {{"cpu.max", "300000 100000\n"}}, 3},
      {"v2 parent tighter",
       "0::/a/b\n",
       {{"a/cpu.max", "100000 100000\n"}, {"a/b/cpu.max", "400000 100000\n"}},
       1},
      {"v2 path from the host, namespace root holds the quota",
       "0::/system.slice/docker-1.scope\n",
       {{"cpu.max", "200000 100000\n"}},
       2},
      {"v2 climbing path read at the root",
       "0::/../../other\n",
       {{"cpu.max", "200000 100000\n"}},
       2},
      {"v2 missing file", "0::/app\n", {}, std::nullopt},
      {"v1 unbounded",
       "4:memory:/x\n3:cpu,cpuacct:/app\n",
       {{"cpu,cpuacct/app/cpu.cfs_quota_us", "-1\n"},
        {"cpu,cpuacct/app/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1 joint mount",
       "3:cpu,cpuacct:/app\n",
       {{"cpu,cpuacct/app/cpu.cfs_quota_us", "250000\n"},
        {"cpu,cpuacct/app/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 mounted as cpu",
       "2:cpuacct,cpu:/app\n1:name=systemd:/\n",
       {{"cpu/app/cpu.cfs_quota_us", "100000\n"}, {"cpu/app/cpu.cfs_period_us", "100000\n"}},
       1},
      {"v1 cpuset is not cpu",
       "5:cpuset:/app\n",
       {{"cpuset/app/cpu.cfs_quota_us", "100000\n"},
        {"cpuset/app/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1 quota without period",
       "1:cpu:/\n",
       {{"cpu/cpu.cfs_quota_us", "200000\n"}},
       std::nullopt},
      {"v1 and v2 together, tighter wins",
       "1:cpu:/\n0::/\n",
       {{"cpu/cpu.cfs_quota_us", "200000\n"},
        {"cpu/cpu.cfs_period_us", "100000\n"},
        {"cpu.max", "500000 100000\n"}},
       2},
      {"no cgroup text", "", {{"cpu.max", "200000 100000\n"}}, std::nullopt},
      {"garbled lines", "nonsense\n:\n", {{"cpu.max", "200000 100000\n"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    CgroupTree tree(c.files);
    EXPECT_EQ(CgroupCpuQuota(c.self_cgroup, tree.root()), c.want) << c.name;
  }
}

TEST(CgroupCpuQuota, MissingMountBoundsNothing) {
  EXPECT_EQ(CgroupCpuQuota("0::/\n1:cpu:/\n", "/nonexistent/cgroup/root"), std::nullopt);
}

// The mask is the calling thread's: narrowed to one CPU, one is usable.
TEST(UsableCpus, FollowsTheAffinityMask) {
  cpu_set_t before;
  {
    // The inner scope matters: the pin's destructor restores the mask before the last check runs.
    testing::PinnedToOneCpu pinned;
    before = pinned.before();
    EXPECT_EQ(UsableCpus(), 1u);
  }
  // An upper limit and not an equality, so a count below the mask's also passes.
  EXPECT_LE(UsableCpus(), static_cast<std::size_t>(CPU_COUNT(&before)));
}

}  // namespace
}  // namespace moku::util
