#pragma once

// A real signed model pack for the model benchmarks, in place of their
// generated models: `--pack ZIP --key BASE64` installs the pack into the
// benchmark's own models folder, so that the figures are those of a model
// users run (any family: the descriptor says its input and its output).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "benchmarks/bench_support.h"
#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/test_dir.h"
#include "internal/vision/pack.h"
#include "internal/vision/tokenizer.h"

namespace vellora::bench {

struct PackOption {
  std::string zip;
  std::string key;  // the base64 public key the pack is signed with
  bool given() const { return !zip.empty(); }
};

// Takes `--pack ZIP` and `--key BASE64` out of the arguments wherever they
// stand, so that the benchmark reads the rest as before. Both or neither:
// one alone stops the benchmark.
inline PackOption TakePackOption(int& argc, char** argv) {
  PackOption option;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    bool pack = std::strcmp(argv[i], "--pack") == 0, key = std::strcmp(argv[i], "--key") == 0;
    if ((pack || key) && i + 1 < argc) {
      (pack ? option.zip : option.key) = argv[++i];
      continue;
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
  if (option.zip.empty() != option.key.empty()) {
    std::fprintf(stderr, "--pack ZIP and --key BASE64 go together\n");
    std::exit(2);
  }
  return option;
}

// Installs the pack into models_dir as the program installs a picked ZIP,
// in a child process so that the install's memory is not this process's,
// then opens the installed folder with the complete check the program runs
// when it loads a saved pack. Says how long each took.
inline Result<vision::Pack> InstallPack(const PackOption& option, const std::string& models_dir) {
  using Steady = std::chrono::steady_clock;
  auto seconds = [](Steady::time_point since) {
    return std::chrono::duration<double>(Steady::now() - since).count();
  };
  auto start = Steady::now();
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return Fail("pipe failed");
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    auto pack = vision::Install(Context(), option.zip, models_dir, option.key, "", nullptr);
    std::string answer = pack ? pack->id : "!" + pack.error().message();
    (void)!::write(pipe_fds[1], answer.data(), answer.size());
    ::_exit(pack ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (answer.empty() || answer[0] == '!')
    return Fail(answer.empty() ? "install failed" : answer.substr(1));
  const double installing = seconds(start);
  start = Steady::now();
  auto pack = vision::ValidateDirectory(Context(), JoinPath(models_dir, answer), option.key);
  if (!pack) return pack;
  std::printf("%s pack %.12s (%d-d, %d px, %d tokens): installed in %.1f s, checked in %.1f s\n",
              std::string(pack->descriptor->id).c_str(), pack->id.c_str(),
              pack->descriptor->dimension, pack->descriptor->pixels, pack->descriptor->tokens,
              installing, seconds(start));
  std::fflush(stdout);
  return pack;
}

// The pack's tokenizer, made from its files as the encoder makes it.
inline Result<vision::Tokenizer> PackTokenizer(const vision::Pack& pack) {
  auto file = [&](const char* name) { return ReadFileForTest(JoinPath(pack.directory, name)); };
  if (pack.descriptor->id == "clip") return vision::newCLIP(file("vocab.json"), file("merges.txt"));
  return vision::newSigLIP(file("tokenizer.model"));
}

}  // namespace vellora::bench
