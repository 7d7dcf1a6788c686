#include "util/cpus.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "util/text.h"

namespace moku::util {
namespace {

constexpr const char* kSelfCgroup = "/proc/self/cgroup";
constexpr const char* kCgroupRoot = "/sys/fs/cgroup";
constexpr std::size_t kMaxMaskCpus = 1 << 16;  // the mask is retried larger up to this

// The whole file, or nullopt when it cannot be read.
std::optional<std::string> ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<std::int64_t> Positive(std::string_view text) {
  auto value = ParseInt64(TrimSpace(text));
  if (!value || *value <= 0) return std::nullopt;
  return *value;
}

// Quota over period, rounded up; nullopt when either is not positive.
std::optional<std::size_t> WholeCpus(std::string_view quota, std::string_view period) {
  auto q = Positive(quota), p = Positive(period);
  if (!q || !p) return std::nullopt;
  return static_cast<std::size_t>(*q / *p + (*q % *p != 0));
}

std::optional<std::size_t> Tighter(std::optional<std::size_t> a, std::optional<std::size_t> b) {
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

// A quota file set read in one cgroup directory.
using QuotaReader = std::optional<std::size_t> (*)(const std::filesystem::path& dir);

std::optional<std::size_t> ReadCpuMax(const std::filesystem::path& dir) {
  auto text = ReadText(dir / "cpu.max");
  return text ? CpuMaxQuota(*text) : std::nullopt;
}

std::optional<std::size_t> ReadCfs(const std::filesystem::path& dir) {
  auto quota = ReadText(dir / "cpu.cfs_quota_us");
  auto period = ReadText(dir / "cpu.cfs_period_us");
  return quota && period ? CfsQuota(*quota, *period) : std::nullopt;
}

// The tightest quota from the cgroup `path` (as /proc/self/cgroup names it)
// up to the hierarchy's root at `mount`. Directories that do not exist are
// passed over: in a cgroup namespace the mount's root is the process's own
// cgroup while the path may still name it from the host's root. A path that
// climbs ("/../x", a cgroup outside the namespace) is read at the mount's
// root only.
std::optional<std::size_t> TightestUpward(const std::filesystem::path& mount,
                                          std::string_view path, QuotaReader read) {
  std::optional<std::size_t> tightest;
  std::filesystem::path relative = std::filesystem::path(path).relative_path();
  auto climbs = [](const std::filesystem::path& part) { return part == ".."; };
  if (std::any_of(relative.begin(), relative.end(), climbs)) relative.clear();
  for (;;) {
    tightest = Tighter(tightest, read(mount / relative));
    if (relative.empty()) return tightest;
    relative = relative.parent_path();
  }
}

bool NamesCpuController(std::string_view controllers) {
  while (!controllers.empty()) {
    std::size_t comma = controllers.find(',');
    if (controllers.substr(0, comma) == "cpu") return true;
    if (comma == std::string_view::npos) break;
    controllers.remove_prefix(comma + 1);
  }
  return false;
}

// The cgroup v1 directory of the cpu controller: mounted under the joint
// name ("cpu,cpuacct") or under "cpu".
std::filesystem::path CpuMount(const std::filesystem::path& root, std::string_view controllers) {
  std::filesystem::path joint = root / std::string(controllers);
  std::error_code error;
  return std::filesystem::is_directory(joint, error) ? joint : root / "cpu";
}

std::size_t AffinityCpus() {
  for (std::size_t size = CPU_SETSIZE; size <= kMaxMaskCpus; size *= 2) {
    cpu_set_t* mask = CPU_ALLOC(size);
    if (mask == nullptr) break;
    std::size_t bytes = CPU_ALLOC_SIZE(size);
    int count = ::sched_getaffinity(0, bytes, mask) == 0 ? CPU_COUNT_S(bytes, mask) : -1;
    CPU_FREE(mask);
    if (count > 0) return static_cast<std::size_t>(count);
    if (errno != EINVAL) break;  // EINVAL: the kernel's mask is larger than ours
  }
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::size_t>(online) : 1;
}

}  // namespace

std::size_t BoundedCpus(std::size_t affinity, std::optional<std::size_t> quota) {
  return std::max<std::size_t>(1, quota ? std::min(affinity, *quota) : affinity);
}

std::optional<std::size_t> CpuMaxQuota(std::string_view cpu_max) {
  std::string_view text = TrimSpace(cpu_max);
  std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  return WholeCpus(text.substr(0, blank), text.substr(blank + 1));
}

std::optional<std::size_t> CfsQuota(std::string_view quota_us, std::string_view period_us) {
  return WholeCpus(quota_us, period_us);
}

std::optional<std::size_t> CgroupCpuQuota(std::string_view self_cgroup,
                                          const std::filesystem::path& root) {
  std::optional<std::size_t> tightest;
  while (!self_cgroup.empty()) {
    std::size_t end = self_cgroup.find('\n');
    std::string_view line = self_cgroup.substr(0, end);
    self_cgroup.remove_prefix(end == std::string_view::npos ? self_cgroup.size() : end + 1);
    // "hierarchy-id:controllers:path"; v2 is "0::path".
    std::size_t first = line.find(':');
    std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string_view path = line.substr(second + 1);
    if (line.substr(0, first) == "0" && controllers.empty()) {
      tightest = Tighter(tightest, TightestUpward(root, path, ReadCpuMax));
    } else if (NamesCpuController(controllers)) {
      tightest = Tighter(tightest, TightestUpward(CpuMount(root, controllers), path, ReadCfs));
    }
  }
  return tightest;
}

std::size_t UsableCpus() {
  auto self = ReadText(kSelfCgroup);
  return BoundedCpus(AffinityCpus(), self ? CgroupCpuQuota(*self, kCgroupRoot) : std::nullopt);
}

}  // namespace moku::util
