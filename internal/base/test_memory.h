#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

// For tests: the peak memory of work done in a child process.

namespace vellora {

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer's allocator interface (sanitizer/allocator_interface.h,
// which GCC does not install).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*));

namespace test_memory_internal {
// The most bytes allocated and not yet freed at once since the hooks went in.
inline std::atomic<size_t> heap_peak{0};
inline void OnMalloc(const volatile void*, size_t) {
  const size_t now = __sanitizer_get_current_allocated_bytes();
  size_t high = heap_peak.load(std::memory_order_relaxed);
  while (now > high && !heap_peak.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
  }
}
inline void OnFree(const volatile void*) {}
}  // namespace test_memory_internal
#endif

// Runs fn in a child process of this test (fork, then _exit) and returns
// how much more memory the child held at its peak than when fn started;
// nothing when fn failed or the child could not run. Only what fn itself
// touches counts. fn runs single-threaded in the child: it must not rely on
// threads the test started.
// In the address-sanitizer build the figure is the peak of the heap the
// program asked for, read from the sanitizer's allocator: its resident
// memory there holds a quarantine of freed blocks (256 MiB), shadow and red
// zones, so the same bounds hold in both builds. Elsewhere it is the peak
// resident memory above that of a child that does nothing.
inline std::optional<int64_t> PeakGrowthInChild(const std::function<bool()>& fn) {
#if defined(__SANITIZE_ADDRESS__)
  int channel[2];
  if (::pipe(channel) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(channel[0]);
    ::close(channel[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(channel[0]);
    const size_t start = __sanitizer_get_current_allocated_bytes();
    test_memory_internal::heap_peak.store(start);
    __sanitizer_install_malloc_and_free_hooks(test_memory_internal::OnMalloc,
                                              test_memory_internal::OnFree);
    const bool ok = fn();
    const int64_t growth = int64_t(test_memory_internal::heap_peak.load()) - int64_t(start);
    const bool sent = ::write(channel[1], &growth, sizeof growth) == ssize_t(sizeof growth);
    ::_exit(ok && sent ? 0 : 1);
  }
  ::close(channel[1]);
  int64_t growth = 0;
  const bool received = ::read(channel[0], &growth, sizeof growth) == ssize_t(sizeof growth);
  ::close(channel[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return std::nullopt;
  if (!received || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return growth > 0 ? growth : 0;
#else
  auto peak = [](const std::function<bool()>& work) -> std::optional<int64_t> {
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) ::_exit(work() ? 0 : 1);
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid) return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return int64_t(usage.ru_maxrss) * 1024;  // kibibytes on Linux
  };
  auto idle = peak([] { return true; });
  auto busy = peak(fn);
  if (!idle || !busy) return std::nullopt;
  return *busy > *idle ? *busy - *idle : 0;
#endif
}

}  // namespace vellora
