// The thread-count rule: how many workers an operation starts when the
// caller names no count, read from the CPU affinity and the cgroup quota.

#include "model/threads.hpp"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "engine/error.hpp"

namespace trov_arrow {
namespace {

std::optional<std::uint64_t> cgroup_cpu_limit() {
  // cgroup v2: cpu.max of this process's group, "max 100000" or "200000 100000".
  std::string group;
  {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("0::", 0) == 0) group = line.substr(3);
  }
  auto from_file = [](const std::string& path) -> std::optional<std::uint64_t> {
    std::ifstream in(path);
    std::string quota;
    double period = 0;
    if (!(in >> quota >> period) || quota == "max" || period <= 0) return std::nullopt;
    const double q = std::stod(quota);
    if (q <= 0) return std::nullopt;
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(q / period));
  };
  if (!group.empty()) {
    if (auto v = from_file("/sys/fs/cgroup" + group + "/cpu.max")) return v;
  }
  if (auto v = from_file("/sys/fs/cgroup/cpu.max")) return v;
  // cgroup v1.
  std::ifstream q("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
  std::ifstream p("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
  double quota = 0;
  double period = 0;
  if (q >> quota && p >> period && quota > 0 && period > 0)
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(quota / period));
  return std::nullopt;
}

}  // namespace

std::uint64_t available_threads() {
  std::uint64_t n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) n = static_cast<std::uint64_t>(CPU_COUNT(&set));
  if (n == 0) return 1;
  if (auto limit = cgroup_cpu_limit()) n = std::min(n, *limit);
  return n;
}

std::uint64_t resolve_threads(std::optional<std::uint64_t> threads) {
  if (!threads) return available_threads();
  if (*threads == 0) qel::panic("Number of threads have to greater than 0");
  return *threads;
}

}  // namespace trov_arrow
