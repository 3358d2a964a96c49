#include "internal/base/processors.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace vellora {
namespace {

// The first line of a small file, or nullopt when it cannot be read.
std::optional<std::string> FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::optional<long long> Integer(std::string_view text) {
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Processors allowed by a quota of `quota` microseconds every `period`;
// nullopt for no limit or a value that makes no sense.
std::optional<size_t> QuotaProcessors(std::optional<long long> quota,
                                      std::optional<long long> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return std::max<size_t>(1, size_t((*quota + *period - 1) / *period));
}

// cpu.max holds "QUOTA PERIOD" or "max PERIOD".
std::optional<size_t> VersionTwoLimit(const std::string& dir) {
  auto line = FirstLine(dir + "/cpu.max");
  if (!line) return std::nullopt;
  std::string_view text(*line);
  size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  return QuotaProcessors(Integer(text.substr(0, space)), Integer(text.substr(space + 1)));
}

std::optional<size_t> VersionOneLimit(const std::string& dir) {
  auto quota = FirstLine(dir + "/cpu.cfs_quota_us");
  auto period = FirstLine(dir + "/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return QuotaProcessors(Integer(*quota), Integer(*period));
}

bool HasController(std::string_view controllers, std::string_view name) {
  while (true) {
    size_t comma = controllers.find(',');
    if (controllers.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) return false;
    controllers.remove_prefix(comma + 1);
  }
}

}  // namespace

size_t UsableProcessorsIn(size_t affinity, const std::string& cgroup_root,
                          std::string_view membership) {
  size_t usable = std::max<size_t>(1, affinity);
  auto limit = [&](std::optional<size_t> processors) {
    if (processors) usable = std::min(usable, *processors);
  };
  std::istringstream lines{std::string(membership)};
  std::string line;
  while (std::getline(lines, line)) {
    // "ID:CONTROLLERS:PATH"; version 2 has ID 0 and no controllers.
    size_t first = line.find(':');
    size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (path.empty() || path[0] != '/' || path.find("/..") != std::string::npos) continue;
    if (line.compare(0, second + 1, "0::") == 0) {
      // A quota anywhere above the group bounds it too.
      for (std::string group = path;; group = group.substr(0, group.find_last_of('/'))) {
        limit(VersionTwoLimit(cgroup_root + group));
        if (group.empty()) break;
      }
    } else if (HasController(controllers, "cpu")) {
      limit(VersionOneLimit(cgroup_root + "/cpu" + (path == "/" ? "" : path)));
    }
  }
  return usable;
}

size_t UsableProcessors() {
  // Quotas are read once: they are set when a container starts, while the
  // affinity may be narrowed for one thread at any time.
  static const size_t quota = [] {
    std::ifstream in("/proc/self/cgroup");
    std::stringstream membership;
    membership << in.rdbuf();
    return UsableProcessorsIn(SIZE_MAX, "/sys/fs/cgroup", membership.str());
  }();
  cpu_set_t set;
  CPU_ZERO(&set);
  size_t affinity = sched_getaffinity(0, sizeof set, &set) == 0
                        ? size_t(CPU_COUNT(&set))
                        : size_t(std::thread::hardware_concurrency());
  return std::clamp<size_t>(affinity, 1, quota);
}

}  // namespace vellora
