#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vellora {

// The number of processors this process may keep busy, for sizing its
// worker threads: the processors of its affinity mask (as `taskset` sets
// it), fewer when its control group's CPU quota allows less (a quota of 1.5
// processors counts as 2), and at least 1. The quota is read once, the
// calling thread's affinity at each call; safe from any thread.
size_t UsableProcessors();

// The same for a given affinity count, with the control groups read below
// cgroup_root (normally /sys/fs/cgroup) for the membership text as
// /proc/self/cgroup lists it. Version 2 groups limit by cpu.max in the group
// and each of its parents; version 1 groups by the cpu controller's
// cpu.cfs_quota_us and cpu.cfs_period_us.
size_t UsableProcessorsIn(size_t affinity, const std::string& cgroup_root,
                          std::string_view membership);

}  // namespace vellora
