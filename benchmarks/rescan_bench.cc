// Benchmark: the rescan of a large, already indexed source with a model
// active, beside a bare walk that only stats every entry. The import is set
// up as the import job sets it up: indexing each photo (the colour test
// encoder) and, with --tagging, automatic tagging by scene labels. The first
// run into an empty catalog imports, indexes and tags everything; every run
// after it is a rescan of unchanged files. Make the photos with
// `import_bench make-tiny DIR 100000`; pin it to the cores a user has, e.g.
// taskset -c 0,1. Beside the wall-clock times it prints the processor time
// of both (all threads), which a busy machine disturbs less. With --parts it
// then times the rescan's parts alone, each the median of seven, in bare
// walks: the walk of the source (Discover), the catalog's read of its known
// files (KnownFiles, not kept) and the embedded photos the import job reads
// first. A rescan after the first of a process finds its source's known
// files kept from the one before.
//
//   rescan_bench DIR DATA [--tagging] [--runs N] [--parts]
#include <ftw.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "benchmarks/bench_support.h"
#include "internal/base/string_set.h"
#include "internal/base/test_dir.h"
#include "internal/base/uuid.h"
#include "internal/catalog/embeddings.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/store.h"
#include "internal/library/import.h"
#include "internal/library/indexing.h"
#include "internal/library/tagging.h"
#include "internal/vision/encoder.h"
#include "internal/vision/pack.h"
#include "internal/vision/testing/colour_pack.h"

using namespace vellora;
using Steady = std::chrono::steady_clock;

namespace {

long long walked = 0;

// Processor time of the whole process so far, user and system.
double CpuSeconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double StatWalk(const std::string& dir) {
  auto start = Steady::now();
  walked = 0;
  nftw(
      dir.c_str(), [](const char*, const struct stat*, int, FTW*) { return int(++walked < 0); }, 64,
      FTW_PHYS);
  return std::chrono::duration<double>(Steady::now() - start).count();
}

int Failed(const Error& e, const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, e.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: rescan_bench DIR DATA [--tagging] [--runs N] [--parts]\n");
    return 2;
  }
  const std::string dir = argv[1], data = argv[2];
  bool tagging = false, parts = false;
  int runs = 2;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--tagging") tagging = true;
    if (a == "--parts") parts = true;
    if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
  }
  TestDir files;
  vision::testing::KeyPair key;
  std::string zip = vision::testing::WriteColourPack(files.path(), key);
  auto pack = vision::Install(Context(), zip, files / "models", key.public_key(), "clip", nullptr);
  if (!pack) return Failed(pack.error(), "install");
  auto encoder = vision::OpenEncoder(Context(), VELLORA_BENCH_RUNTIME, *pack);
  if (!encoder) return Failed(encoder.error(), "encoder");

  auto store = catalog::Open(data);
  if (!store) return Failed(store.error(), "open");
  auto roots = catalog::Roots(*store, Context());
  if (!roots) return Failed(roots.error(), "roots");
  catalog::Root root;
  const bool fresh = roots->empty();
  if (fresh) {
    auto recognized = catalog::RecognizePath(dir);
    if (!recognized) return Failed(recognized.error(), "source");
    auto stored = catalog::AddRoot(*store, *recognized);
    if (!stored) return Failed(stored.error(), "source");
    root = *stored;
  } else {
    root = roots->front();
  }
  if (tagging) {
    if (auto s = catalog::Set(*store, Context(), library::kTagOptionsKey, R"({"auto": true})"); !s)
      return Failed(s.error(), "tag options");
  }

  for (int run = 0; run < runs; ++run) {
    auto start = Steady::now();
    const double cpu_start = CpuSeconds();
    // As the import job: index with the current rules, leave photos that
    // already have their vector on the fast path, and tag when switched on.
    auto rules = library::LoadRules(Context(), *store, **encoder);
    if (!rules) return Failed(rules.error(), "rules");
    library::ImportOptions options;
    options.observer = [&, rules = *rules](const Context& ctx, const catalog::Photo& photo) {
      return library::Analyze(ctx, *store, **encoder, rules.rules, photo);
    };
    auto embedded = catalog::EmbeddedPhotos(*store, (*encoder)->Space());
    if (!embedded) return Failed(embedded.error(), "embedded");
    options.observed = [ids = StringSet(*embedded)](std::string_view id) {
      return ids.contains(id);
    };
    library::TagProviders providers{.runtime_path = VELLORA_BENCH_RUNTIME};
    auto tagger =
        library::ImportTagger(Context(), *store, encoder->get(), providers, options.observer);
    if (!tagger) return Failed(tagger.error(), "tagger");
    if (tagger->tagger) {
      options.observer = tagger->observer;
      options.observed = [indexed = std::move(options.observed), tagged = tagger->tagged](
                             std::string_view id) { return indexed(id) && tagged(id); };
    }
    double setup = std::chrono::duration<double>(Steady::now() - start).count();
    // Counts the photos that left the fast path.
    std::atomic<int64_t> observed = 0;
    options.observer = [&observed, observe = std::move(options.observer)](
                           const Context& ctx, const catalog::Photo& photo) {
      ++observed;
      return observe(ctx, photo);
    };
    catalog::Job job{.id = NewUUID(), .kind = "import"};
    auto s = library::Import(
        Context(), *store, job, [] {}, {root}, options);
    double seconds = std::chrono::duration<double>(Steady::now() - start).count();
    const double cpu = CpuSeconds() - cpu_start;
    if (!s) return Failed(s.error(), "import");
    double walk_cpu = CpuSeconds();
    double walk = StatWalk(dir);
    walk_cpu = CpuSeconds() - walk_cpu;
    double second_cpu = CpuSeconds();
    walk = std::min(walk, StatWalk(dir));
    walk_cpu = std::min(walk_cpu, CpuSeconds() - second_cpu);
    std::printf(
        "%s: %lld photos (%lld failed, %lld observed) in %.3f s (%.3f s of it setting up); stat "
        "walk of %lld entries %.3f s (%.2fx); processor %.3f s against %.3f s (%.2fx)\n",
        run == 0 && fresh ? "first run" : "rescan", (long long)job.processed, (long long)job.failed,
        (long long)observed.load(), seconds, setup, walked, walk, seconds / walk, cpu, walk_cpu,
        cpu / walk_cpu);
  }
  if (parts) {
    // Each part alone, the median of seven, in bare walks (of seven too).
    auto median = [](auto part) {
      std::vector<double> seconds;
      for (int i = 0; i < 7; ++i) {
        auto start = Steady::now();
        part();
        seconds.push_back(bench::SecondsSince(start));
      }
      return bench::Median(seconds);
    };
    const double walk = median([&] { StatWalk(dir); });
    auto excluded = bench::Must(catalog::ExportPaths(*store), "exports");
    const double discover =
        median([&] { bench::Must(library::Discover(Context(), root, excluded), "discover"); });
    // Read from the catalog each time, as the first scan of a source reads it.
    const double known = median([&] {
      store->known_files().Drop();
      bench::Must(catalog::KnownFiles(*store, root.path, root.id), "known files");
    });
    const double embedded = median(
        [&] { bench::Must(catalog::EmbeddedPhotos(*store, (*encoder)->Space()), "embedded"); });
    std::printf(
        "parts: bare walk %.3f s; Discover %.3f s (%.2f walks), KnownFiles %.3f s (%.2f), "
        "EmbeddedPhotos %.3f s (%.2f)\n",
        walk, discover, discover / walk, known, known / walk, embedded, embedded / walk);
  }
  (void)(*encoder)->Close();
  return store->Close() ? 0 : 1;
}
