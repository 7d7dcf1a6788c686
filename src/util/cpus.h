// How many CPUs this process may keep busy at once, for sizing thread pools:
// the machine's core count overstates it in a container pinned to a few
// cores or held to a CPU quota. The parsing works on texts and a directory
// tree so that fixtures stand in for /proc and /sys.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace moku::util {

// The CPUs of the affinity mask, bounded by the CPU quota of the process's
// cgroup; at least 1. Reads /proc and /sys: call it once at start.
std::size_t UsableCpus();

// The affinity count bounded by a quota (nullopt: none); at least 1.
std::size_t BoundedCpus(std::size_t affinity, std::optional<std::size_t> quota);

// Whole CPUs (rounded up) that a cgroup v2 `cpu.max` text allows:
// "200000 100000" and "150000 100000" give 2; "max 100000" (no bound) and
// text that is not two positive numbers give nullopt.
std::optional<std::size_t> CpuMaxQuota(std::string_view cpu_max);

// The same from cgroup v1 `cpu.cfs_quota_us` and `cpu.cfs_period_us` texts;
// a quota of -1 means no bound.
std::optional<std::size_t> CfsQuota(std::string_view quota_us, std::string_view period_us);

// The tightest CPU quota of the cgroups that `self_cgroup` (the text of
// /proc/self/cgroup) names, read under `root` (where the hierarchies are
// mounted, /sys/fs/cgroup): the process's own cgroup and each one above it,
// in the v2 hierarchy and in a v1 hierarchy holding the cpu controller.
// Missing or unreadable files bound nothing.
std::optional<std::size_t> CgroupCpuQuota(std::string_view self_cgroup,
                                          const std::filesystem::path& root);

}  // namespace moku::util
