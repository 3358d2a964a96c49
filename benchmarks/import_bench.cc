// Benchmark of import, rescan and browsing, for timing with farm-bench:
//
//   import_bench make-photos DIR N      N camera-like 12-megapixel JPEGs
//   import_bench make-tiny DIR N        N tiny JPEGs in folders of 1,000
//   import_bench import DIR DATA        imports DIR into the catalog in DATA
//                                       (a second run is the rescan)
//   import_bench stat-walk DIR          lstat of every entry, depth first
//   import_bench browse DATA            milliseconds of a 60-photo page per sort
#include <ftw.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "benchmarks/camera_like.h"
#include "internal/base/uuid.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/store.h"
#include "internal/library/import.h"
#include "internal/media/test_images.h"

namespace fs = std::filesystem;
using namespace vellora;
using Steady = std::chrono::steady_clock;

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: import_bench make-photos|make-tiny DIR N | import DIR DATA | stat-walk DIR "
               "| browse DATA\n");
  return 2;
}

// The clock covers library::Import alone: opening the catalog, registering the root and closing
// the store stay outside the figure. Each error return uses the comma operator, which discards
// fprintf's count and yields 1 as the exit status.
int Import(const std::string& dir, const std::string& data) {
  auto store = catalog::Open(data);
  if (!store) return std::fprintf(stderr, "%s\n", store.error().message().c_str()), 1;
  auto root = catalog::RecognizePath(dir);
  if (!root) return std::fprintf(stderr, "%s\n", root.error().message().c_str()), 1;
  auto stored = catalog::AddRoot(*store, *root);
  if (!stored) return 1;
  catalog::Job job{.id = NewUUID(), .kind = "import"};
  auto start = Steady::now();
  auto s = library::Import(Context(), *store, job, [] {}, {*stored});
  double seconds = std::chrono::duration<double>(Steady::now() - start).count();
  if (!s) return std::fprintf(stderr, "%s\n", s.error().message().c_str()), 1;
  std::printf("%lld photos (%lld failed) in %.3f s: %.1f photos/s\n", (long long)job.processed,
              (long long)job.failed, seconds, double(job.processed) / seconds);
  return store->Close() ? 0 : 1;
}

// At namespace scope because nftw takes a plain function pointer with no user-data argument, so
// its lambda can't capture a local counter.
long long walked = 0;

int Browse(const std::string& data) {
  auto store = catalog::Open(data);
  if (!store) return 1;
  for (std::string sort : {"recent", "name", "distance"}) {
    // Both values are cast so that the braced list deduces a single element type, the one the
    // page's offset is filled from.
    for (int64_t offset : {int64_t(0), int64_t(50000)}) {
      double best = 1e9;
      for (int i = 0; i < 5; ++i) {
        auto start = Steady::now();
        auto page =
            catalog::PhotoPage(*store, {.sort = sort, .offset = offset, .limit = 60}, Context());
        double ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
        if (!page) return std::fprintf(stderr, "%s\n", page.error().message().c_str()), 1;
        // The fastest of five calls is kept, so a slow first call on cold caches doesn't set the
        // figure.
        best = std::min(best, ms);
      }
      std::printf("browse sort=%-8s offset=%-6lld %.1f ms\n", sort.c_str(), (long long)offset,
                  best);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  // The second argument is a photo folder in every mode but browse, where it is the catalog's DATA
  // directory.
  std::string mode = argv[1], dir = argv[2];
  if ((mode == "make-photos" || mode == "make-tiny") && argc == 4) {
    int n = std::atoi(argv[3]);
    std::string tiny = media::testing::EncodeJpeg(8, 8, std::vector<uint8_t>(8 * 8 * 3, 128));
    for (int i = 0; i < n; ++i) {
      // Integer division fills the tiny folders in order: photo 2500 goes into folder "2". For
      // make-photos the empty component leaves the files directly in DIR.
      fs::path folder = fs::path(dir) / (mode == "make-tiny" ? std::to_string(i / 1000) : "");
      fs::create_directories(folder);
      // The stream is a temporary, so each file is closed before the next one is opened.
      std::ofstream(folder / ("photo-" + std::to_string(i) + ".jpg"), std::ios::binary)
          << (mode == "make-tiny" ? tiny : bench::CameraLikeJpeg(unsigned(i)));
    }
    return 0;
  }
  if (mode == "import" && argc == 4) return Import(dir, argv[3]);
  if (mode == "stat-walk") {
    // The callback returns 0 while the count is positive; a nonzero value would end the walk
    // early. FTW_PHYS counts symbolic links themselves instead of following them, 64 caps the
    // directories nftw holds open at once, and DIR itself is counted too.
    nftw(
        dir.c_str(), [](const char*, const struct stat*, int, FTW*) { return int(++walked < 0); },
        64, FTW_PHYS);
    std::printf("%lld entries\n", walked);
    return 0;
  }
  if (mode == "browse") return Browse(dir);
  // Unknown modes end here, as do make-photos, make-tiny and import when given the wrong number of
  // arguments.
  return Usage();
}
