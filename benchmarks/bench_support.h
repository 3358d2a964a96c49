#pragma once

// What every benchmark program needs besides what it measures: stopping at
// the first failure with its message, the peak resident set, a median, and
// running a program to its end. Benchmarks stop rather than recover.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"

extern char** environ;

namespace vellora::bench {

// Ends the program with "WHAT: message" when s failed.
inline void Check(const Status& s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().message().c_str());
    std::exit(1);
  }
}

// The value, or the end of the program with "WHAT: message".
template <typename T>
T Must(Result<T> r, const char* what) {
  if (!r) Check(Status(Fail(r.error())), what);
  return std::move(*r);
}

// The peak resident set of this process so far, in MiB.
inline long PeakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

template <typename T>
T Median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Runs a program (found on PATH) to its end with VELLORA_DATA_DIR set and
// its output discarded; false when it fails.
inline bool RunProgram(std::vector<std::string> args, const std::string& data_dir) {
  std::vector<std::string> env_texts = {"VELLORA_DATA_DIR=" + data_dir};
  for (char** e = environ; *e; ++e) env_texts.push_back(*e);
  std::vector<char*> env, argv;
  for (auto& t : env_texts) env.push_back(t.data());
  env.push_back(nullptr);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int status = -1;
  bool ok = posix_spawnp(&pid, argv[0], &files, nullptr, argv.data(), env.data()) == 0 &&
            waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  posix_spawn_file_actions_destroy(&files);
  return ok;
}

// Seconds of the steady clock since start.
inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The text in single quotes for a shell command line.
inline std::string ShellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace vellora::bench
