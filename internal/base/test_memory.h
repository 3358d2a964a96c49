#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>

// For tests: the peak memory of work done in a child process.

namespace vellora {

// True in the address-sanitizer build, whose allocator keeps freed memory in
// a quarantine (256 MiB by default) and shadows every allocation, so that
// peaks there are larger by about that much.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizerBuild = true;
#else
inline constexpr bool kAddressSanitizerBuild = false;
#endif

// Runs fn in a child process of this test (fork, then _exit) and returns
// by how many bytes the child's peak resident memory exceeded that of a
// child that does nothing; nothing when fn failed or the child could not
// run. The parent's memory is shared by both children alike, so only what
// fn itself touches counts. fn runs single-threaded in the child: it must
// not rely on threads the test started.
inline std::optional<int64_t> PeakGrowthInChild(const std::function<bool()>& fn) {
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
}

}  // namespace vellora
