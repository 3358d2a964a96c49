// Benchmark of CopyExport's work against the plain way to the same
// result: `cp` of the same files, then `sync` and `sha256sum` of the
// copies, in the same run and on the same disk. `sync` runs two ways: on
// the copies only (the baseline the ratio uses, as CopyExport flushes only
// its own files) and on everything, which also waits for whatever else
// the machine has written.
//
//   export_bench DIR [--photos N] [--repeat R]
//
// DIR holds N camera-like 12-megapixel JPEGs (made on the first run), the
// catalog that imports them, and the copies of each round (removed after
// it). Both ways read originals the first round has brought into memory.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "benchmarks/bench_support.h"
#include "benchmarks/camera_like.h"
#include "internal/base/uuid.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/store.h"
#include "internal/library/export.h"
#include "internal/library/import.h"

namespace fs = std::filesystem;
using namespace vellora;
using Steady = std::chrono::steady_clock;

namespace {

int fail(const Error& e) {
  std::fprintf(stderr, "%s\n", e.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: export_bench DIR [--photos N] [--repeat R]\n");
    return 2;
  }
  const fs::path dir = fs::absolute(argv[1]);
  int count = 40, repeat = 3;
  for (int i = 2; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--photos") count = std::max(1, std::atoi(argv[++i]));
    if (a == "--repeat") repeat = std::max(1, std::atoi(argv[++i]));
  }
  const fs::path photos = dir / "photos";
  fs::create_directories(photos);
  int64_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    const fs::path path = photos / ("photo-" + std::to_string(i) + ".jpg");
    if (!fs::exists(path)) {
      std::ofstream(path, std::ios::binary) << bench::CameraLikeJpeg(unsigned(i));
    }
    bytes += int64_t(fs::file_size(path));
  }

  auto store = catalog::Open((dir / "data").string());
  if (!store) return fail(store.error());
  auto root = catalog::RecognizePath(fs::canonical(photos).string());
  if (!root) return fail(root.error());
  auto stored = catalog::AddRoot(*store, *root);
  if (!stored) return fail(stored.error());
  catalog::Job imported{.id = NewUUID(), .kind = "import"};
  if (auto s = library::Import(Context(), *store, imported, [] {}, {*stored}); !s) {
    return fail(s.error());
  }
  // The photos just made are still on their way to the disk: not a cost
  // of the first round.
  ::sync();
  const double mb = double(bytes) / 1e6;
  std::printf("%d photos, %.1f MB\n", count, mb);

  double best_export = 1e300, best_plain = 1e300, best_all = 1e300;
  auto plain = [&](int r, const std::string& sync, double& best, const char* label) {
    const fs::path destination = dir / ("cp-" + std::to_string(r));
    fs::remove_all(destination);
    fs::create_directories(destination);
    const std::string from = bench::ShellQuoted(photos.string()),
                      to = bench::ShellQuoted(destination.string());
    const std::string command = "cp " + from + "/*.jpg " + to + " && " + sync + " && sha256sum " +
                                to + "/*.jpg > /dev/null";
    auto start = Steady::now();
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "failed: %s\n", command.c_str());
      return false;
    }
    const double seconds = bench::SecondsSince(start);
    best = std::min(best, seconds);
    std::printf("%s %.3f s, %.0f MB/s\n", label, seconds, mb / seconds);
    fs::remove_all(destination);
    return true;
  };
  for (int r = 0; r < repeat; ++r) {
    // Which goes first alternates, so that neither always finds the other's
    // writes still on their way to the disk.
    for (int turn = 0; turn < 3; ++turn) {
      const int which = (turn + r) % 3;
      if (which == 0) {
        const fs::path destination = dir / ("export-" + std::to_string(r));
        fs::remove_all(destination);
        fs::create_directories(destination);
        library::Export request{.folder = fs::canonical(destination).string()};
        auto prepared = request.Prepare(Context(), *store);
        if (!prepared) return fail(prepared.error());
        catalog::Job job{.id = NewUUID(), .kind = "export"};
        auto start = Steady::now();
        if (auto s = prepared->plan.Run(Context(), *store, job, [] {}); !s) return fail(s.error());
        const double seconds = bench::SecondsSince(start);
        best_export = std::min(best_export, seconds);
        std::printf("CopyExport:                        %.3f s, %.0f MB/s (%lld copies)\n", seconds,
                    mb / seconds, (long long)job.processed);
        fs::remove_all(destination);
      } else if (which == 1) {
        const std::string to = bench::ShellQuoted((dir / ("cp-" + std::to_string(r))).string());
        if (!plain(r, "sync " + to + "/*.jpg", best_plain, "cp + sync of the copies + sha256sum:"))
          return 1;
      } else if (!plain(r, "sync", best_all, "cp + sync of everything + sha256sum:")) {
        return 1;
      }
    }
  }
  std::printf("best: cp + sync of everything + sha256sum %.0f MB/s\n", mb / best_all);
  std::printf(
      "best: CopyExport %.0f MB/s, cp + sync of the copies + sha256sum %.0f MB/s: %.0f %%\n",
      mb / best_export, mb / best_plain, 100 * best_plain / best_export);
  return store->Close() ? 0 : 1;
}
