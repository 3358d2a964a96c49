// Benchmark of importing camera RAW files, against the same work done by
// tools: each file's embedded preview extracted with exiftool and every
// file digested with sha256sum.
//
//   raw_bench DIR N   N copies of the corpus's Canon EOS R6 CR3 (a 1620 × 1080
//                     JPEG preview) in DIR/raw, imported into a new catalog
//                     three times, and the tools run three times; prints the
//                     medians and the ratio
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "benchmarks/bench_support.h"
#include "internal/base/uuid.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/store.h"
#include "internal/library/import.h"

namespace fs = std::filesystem;
using namespace vellora;
using Steady = std::chrono::steady_clock;

namespace {

double Seconds(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// Deletes the data folder first, so each call imports into an empty catalog rather than rescanning
// known files. The clock covers only the Import call: opening the catalog, adding the source and
// closing the store stay outside the returned seconds.
double ImportOnce(const fs::path& raw, const fs::path& data, int files) {
  fs::remove_all(data);
  auto store = bench::Must(catalog::Open(data.string()), "catalog");
  auto root = bench::Must(catalog::RecognizePath(raw.string()), "source");
  auto stored = bench::Must(catalog::AddRoot(store, root), "source");
  catalog::Job job{.id = NewUUID(), .kind = "import"};
  auto start = Steady::now();
  bench::Check(
      library::Import(Context(), store, job, [] {}, {stored}, {.discover = {.include_raw = true}}),
      "import");
  const double seconds = Seconds(start);
  // Import reports its counts through job, so a successful status alone does not end the check. A
  // run that skipped or failed files would do less work and give a misleadingly short time, so it
  // stops the benchmark.
  if (job.processed != files || job.failed != 0) {
    std::fprintf(stderr, "import: %lld of %d files, %lld failed (%s)\n", (long long)job.processed,
                 files, (long long)job.failed, job.detail.c_str());
    std::exit(1);
  }
  bench::Check(store.Close(), "close");
  return seconds;
}

// Times the two programs one after the other, so the result is the sum of both. The previews
// folder is emptied beforehand, because files left from the previous round would spoil the count
// below.
double ToolsOnce(const fs::path& raw, const fs::path& previews, const std::vector<fs::path>& all) {
  fs::remove_all(previews);
  fs::create_directories(previews);
  // exiftool replaces %f with the source's name without its extension, so IMG_0007.CR3 gives
  // IMG_0007.jpg in the previews folder.
  std::vector<std::string> exiftool = {
      "exiftool", "-q", "-b", "-PreviewImage", "-w", (previews / "%f.jpg").string(), raw.string()};
  std::vector<std::string> sha = {"sha256sum"};
  for (const auto& f : all) sha.push_back(f.string());
  auto start = Steady::now();
  if (!bench::RunProgram(exiftool, previews.string()) ||
      !bench::RunProgram(sha, previews.string())) {
    std::fprintf(stderr, "exiftool or sha256sum failed (are they installed?)\n");
    std::exit(1);
  }
  const double seconds = Seconds(start);
  size_t extracted = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(previews)) ++extracted;
  if (extracted != all.size()) {
    std::fprintf(stderr, "exiftool extracted %zu of %zu previews\n", extracted, all.size());
    std::exit(1);
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: raw_bench DIR N\n");
    return 2;
  }
  const fs::path dir = argv[1], raw = dir / "raw";
  const int n = std::atoi(argv[2]);
  // atoi gives 0 for text that is not a number, so that ends here too.
  if (n < 1) return 2;
  const fs::path sample = fs::path(VELLORA_CORPUS_DIR) / "raw/Canon-R6-pruned.CR3";
  // Copies left by an earlier run with a larger N would be imported as well and break the count
  // check; copy_file also throws when its target exists.
  fs::remove_all(raw);
  fs::create_directories(raw);
  std::vector<fs::path> all;
  for (int i = 0; i < n; ++i) {
    char name[32];
    // Four digits is a minimum width: 7 gives IMG_0007.CR3 and 12345 gives IMG_12345.CR3, so names
    // stay unique.
    std::snprintf(name, sizeof name, "IMG_%04d.CR3", i);
    all.push_back(raw / name);
    fs::copy_file(sample, all.back());
  }
  std::vector<double> ours, tools;
  // Import and tools alternate, so a slow spell of the machine can fall on both lists.
  for (int round = 0; round < 3; ++round) {
    ours.push_back(ImportOnce(raw, dir / "data", n));
    tools.push_back(ToolsOnce(raw, dir / "previews", all));
  }
  const double a = bench::Median(ours), b = bench::Median(tools);
  std::printf("import of %d RAW files: %.3f s (%.1f files/s), peak %ld MiB\n", n, a, n / a,
              bench::PeakRssMiB());
  std::printf("exiftool -b -PreviewImage + sha256sum: %.3f s (%.1f files/s)\n", b, n / b);
  // Below 1 the import is faster: 2 s against 4 s prints 0.50×.
  std::printf("import takes %.2f× the tools' time\n", a / b);
  return 0;
}
