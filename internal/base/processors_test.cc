/*
 * Checks the processor counts from two sides. The first test writes small quota files into a
 * temporary folder and passes that folder as the control-group root with made-up membership text,
 * so its results do not depend on the machine. The second asks the running process itself, after
 * narrowing one thread's affinity.
 */
#include "internal/base/processors.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/test_dir.h"

namespace vellora {
namespace {

void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

TEST(ProcessorsTest, TheQuotaOfTheGroupAndItsParentsBoundsTheAffinity) {
  TestDir root;
  WriteFile(root / "unlimited/cpu.max", "max 100000\n");
  WriteFile(root / "half/cpu.max", "50000 100000\n");
  // Rounds up: (150000 + 100000 - 1) / 100000 = 2, where plain division would give 1.
  WriteFile(root / "one-and-a-half/cpu.max", "150000 100000\n");
  WriteFile(root / "outer/cpu.max", "300000 100000\n");
  // No limit of its own, so the 3 expected for this group has to come from the walk up to outer.
  WriteFile(root / "outer/inner/cpu.max", "max 100000\n");
  WriteFile(root / "broken/cpu.max", "lots\n");
  WriteFile(root / "zero/cpu.max", "0 100000\n");
  WriteFile(root / "cpu/docker/cpu.cfs_quota_us", "200000\n");
  WriteFile(root / "cpu/docker/cpu.cfs_period_us", "100000\n");
  WriteFile(root / "cpu/free/cpu.cfs_quota_us", "-1\n");
  WriteFile(root / "cpu/free/cpu.cfs_period_us", "100000\n");
  struct Case {
    size_t affinity;
    std::string membership;
    size_t usable;
  } cases[] = {
      {8, "", 8},
      {0, "", 1},
      {8, "0::/unlimited\n", 8},
      {8, "0::/half\n", 1},
      {8, "0::/one-and-a-half\n", 2},
      {2, "0::/one-and-a-half\n", 2},
      {1, "0::/one-and-a-half\n", 1},
      {8, "0::/outer/inner\n", 3},  // the parent's quota counts
      {8, "0::/no-such-group\n", 8},
      {8, "0::/broken\n", 8},
      {8, "0::/zero\n", 8},
      {8, "0::/../half\n", 8},  // never read outside the root
      {8, "4:cpu,cpuacct:/docker\n0::/\n", 2},
      {8, "4:cpuacct,cpu:/docker\n", 2},
      {8, "4:cpuacct:/docker\n", 8},  // not the cpu controller
      {8, "4:cpu:/free\n", 8},
      {8, "garbage\n4:cpu\n", 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UsableProcessorsIn(c.affinity, root.path(), c.membership), c.usable)
        << c.affinity << " " << c.membership;
  }
}

TEST(ProcessorsTest, AThreadPinnedToOneProcessorHasOne) {
  EXPECT_GE(UsableProcessors(), 1u);
  // sched_setaffinity with 0 changes the calling thread, so a separate thread keeps the narrowed
  // mask away from the rest of the test process.
  std::thread pinned([] {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    // Takes the lowest processor of the current mask, because processor 0 may lie outside it.
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(UsableProcessors(), 1u);
  });
  pinned.join();
}

}  // namespace
}  // namespace vellora
