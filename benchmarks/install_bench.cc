// Benchmark: installing a model pack of a few hundred MB (hash, verify and
// write every member) in MB/s, beside sha256sum + cp of the same member
// files, and the peak memory of the installing process.
//
//   install_bench [--megabytes N]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "internal/base/test_dir.h"
#include "internal/vision/pack.h"
#include "internal/vision/testing/pack_builder.h"

namespace fs = std::filesystem;
using namespace vellora;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  int megabytes = 300;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--megabytes") megabytes = std::atoi(argv[++i]);
  }
  TestDir dir;
  std::string zip = dir / "pack.zip";
  int64_t total = 0;
  {
    // Two large models of random (incompressible) weights, stored uncompressed.
    std::mt19937_64 rng(7);
    auto weights = [&](size_t size) {
      std::string data(size, '\0');
      for (size_t i = 0; i + 8 <= size; i += 8) {
        uint64_t v = rng();
        std::memcpy(&data[i], &v, 8);
      }
      return data;
    };
    vision::testing::KeyPair key;
    vision::testing::PackBuilder pack;
    size_t half = size_t(megabytes) << 19;
    pack.Member("image.onnx", weights(half)).Member("text.onnx", weights(half));
    for (const auto& [name, data] : pack.members()) {
      total += int64_t(data.size());
      std::ofstream(dir / ("plain-" + name), std::ios::binary) << data;
    }
    vision::testing::WriteZip(zip, pack.Entries(key, /*deflate=*/false));
    std::ofstream(dir / "key") << key.public_key();
  }
  std::string public_key;
  std::ifstream(dir / "key") >> public_key;
  ::sync();

  // Install in a child, so that its peak memory is its own.
  auto started = Clock::now();
  pid_t child = ::fork();
  if (child == 0) {
    auto pack = vision::Install(Context(), zip, dir / "models", public_key, "", nullptr);
    _exit(pack ? 0 : 1);
  }
  int status = 0;
  struct rusage usage;
  ::wait4(child, &status, 0, &usage);
  double install = std::chrono::duration<double>(Clock::now() - started).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "install failed\n");
    return 1;
  }

  std::string command = "cd '" + dir.path() + "' && mkdir -p copy && for f in plain-*; do " +
                        "sha256sum \"$f\" >/dev/null && cp \"$f\" copy/; done";
  started = Clock::now();
  if (std::system(command.c_str()) != 0) return 1;
  double plain = std::chrono::duration<double>(Clock::now() - started).count();

  double mb = double(total) / 1e6;
  std::printf("pack of %.0f MB\n", mb);
  std::printf("  Install (read zip, hash, write, verify): %.0f MB/s, peak memory %ld MiB\n",
              mb / install, usage.ru_maxrss / 1024);
  std::printf("  sha256sum + cp of the members:          %.0f MB/s\n", mb / plain);
  std::printf("  ratio: %.2fx\n", plain / install);
  return 0;
}
