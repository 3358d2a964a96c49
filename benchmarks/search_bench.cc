// Benchmark: a text search through the service's Search command over a
// large library of embeddings (768-dimension ones of the colour pack's CLIP
// space, or those of a real pack's space), end to end (query encoding,
// reading the embeddings, ranking, the first page), beside one read of the
// same embedding bytes from the catalog; SearchPage at many offsets and
// limits, with and without the adaptive cut-off; and the heap the kept
// search holds.
//
//   search_bench [--photos N] [--pack ZIP --key BASE64]
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "benchmarks/bench_support.h"
#include "benchmarks/real_pack.h"
#include "desktop/library.h"
#include "desktop/search.h"
#include "desktop/test_environment.h"
#include "internal/base/test_dir.h"
#include "internal/base/uuid.h"
#include "internal/catalog/embeddings.h"
#include "internal/media/test_images.h"
#include "internal/vision/testing/colour_pack.h"

using namespace vellora;
using namespace vellora::desktop;
using Steady = std::chrono::steady_clock;

using bench::Check;
using bench::Must;

namespace {

template <typename Fn>
double BestMs(Fn&& fn, int runs = 5) {
  double fastest = 1e30;
  for (int run = 0; run < runs; ++run) {
    auto start = Steady::now();
    fn();
    fastest =
        std::min(fastest, std::chrono::duration<double, std::milli>(Steady::now() - start).count());
  }
  return fastest;
}

void Ran(const Result<int64_t>& r, const char* what) {
  Check(r ? Ok() : Status(Fail(r.error())), what);
}

size_t HeapInUse() { return mallinfo2().uordblks; }

}  // namespace

int main(int argc, char** argv) {
  const bench::PackOption real = bench::TakePackOption(argc, argv);
  int photos = 100000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--photos") photos = std::atoi(argv[++i]);
  }
  TestDir work;
  ::setenv("VELLORA_DATA_DIR", (work.path() + "/data").c_str(), 1);
  vision::testing::KeyPair key;
  std::string zip = real.given() ? real.zip : vision::testing::WriteColourPack(work.path(), key);
  FakeDialogs dialogs;
  RecordedEvents events;
  PackSettings packs;
  packs.public_key = real.given() ? real.key : key.public_key();
  packs.runtime_path = VELLORA_TEST_RUNTIME;
  Library library(Environment{.dialogs = &dialogs, .events = &events, .packs = packs});
  Check(library.ServiceStartup(Context()), "startup");
  auto finish = [&](const Result<catalog::Job>& job, const char* what) {
    auto done = Must(library.runner()->Wait(Must(Result<catalog::Job>(job), what).id), what);
    if (done.state != "completed") {
      std::fprintf(stderr, "%s: %s %s\n", what, done.state.c_str(), done.detail.c_str());
      std::exit(1);
    }
  };
  dialogs.answers.push_back(std::vector<std::string>{zip});
  auto installed = Must(library.models().ImportModel(), "install");
  finish(*installed, "install");

  // One photo imported for real gives the active space; the rest are rows
  // like it, with vectors of random colour plus a little noise everywhere.
  std::string folder = work.path() + "/photos";
  std::filesystem::create_directories(folder);
  std::vector<uint8_t> rgb(32 * 24 * 3, 200);
  std::ofstream(folder + "/seed.jpg", std::ios::binary) << media::testing::EncodeJpeg(32, 24, rgb);
  dialogs.answers.push_back(std::vector<std::string>{folder});
  finish(*Must(library.sources().ChooseFolder(Context()), "import"), "import");
  catalog::Store& db = *library.db();
  std::string space;
  size_t dimension = 0;
  {
    auto lease = Must(db.Acquire(), "lease");
    auto row = Must(lease.QueryRow("SELECT space, length(data) FROM embeddings"), "space");
    space = row.Text(0);
    dimension = size_t(row.Int(1)) / 4;
  }
  {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> colour(0, 1);
    std::normal_distribution<float> noise(0, 0.01f);
    auto tx = Must(db.Begin(), "begin");
    std::vector<float> v(dimension);
    for (int i = 0; i < photos; ++i) {
      std::string id = NewUUID(), path = "/p/" + std::to_string(i) + ".jpg";
      Ran(tx.Run("INSERT INTO photos (id, path, path_key, name, size, modified, digest, status, "
                 "problem, metadata, processed) VALUES (?, ?, ?, ?, 1000, 1, 'd', 'ready', '', "
                 "'{}', ?)",
                 {id, path, path, "IMG_" + std::to_string(100000 + i) + ".jpg", int64_t(i)}),
          "photo");
      for (float& x : v) x = noise(rng);
      v[0] = colour(rng), v[1] = colour(rng), v[2] = colour(rng), v[3] = 0.1f;
      Ran(tx.Run("INSERT INTO embeddings (photo_id, space, data) VALUES (?, ?, ?)",
                 {id, space, vision::EncodeEmbedding(v)}),
          "embedding");
    }
    Check(tx.Commit(), "commit");
  }
  const double bytes = double(photos) * dimension * 4;
  std::printf("%d photos with %zu-dimension embeddings (%.0f MB)\n", photos, dimension,
              bytes / 1e6);

  // One read of the embedding bytes, in the order ranking reads them.
  volatile uint32_t sink = 0;
  double read = BestMs([&] {
    auto lease = Must(db.Acquire(), "lease");
    auto rows =
        Must(lease.Query("SELECT data FROM embeddings WHERE space = ? ORDER BY photo_id", {space}),
             "read");
    uint32_t s = 0;
    Check(rows.ForEach([&](const catalog::Rows& row) {
      catalog::Blob blob = row.Bytes(0);
      for (size_t i = 0; i + 4 <= blob.size(); i += 4) {
        uint32_t word;
        std::memcpy(&word, blob.data() + i, 4);
        s += word;
      }
    }),
          "read");
    sink = s;
  });

  // The rows ranking reads: each photo's ID and name with its embedding.
  double joined = BestMs([&] {
    size_t n = 0;
    Check(catalog::ReadEmbeddings(db, space, {}, Context(),
                                  [&](std::string_view, std::string_view, catalog::Blob data) {
                                    n += data.size();
                                    return Ok();
                                  }),
          "join");
    sink = uint32_t(n);
  });
  SearchCommands& search = library.search();
  size_t heap_before = HeapInUse();
  Results first;
  long rss_before = 0;
  {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    rss_before = u.ru_maxrss;
  }
  double end_to_end =
      BestMs([&] { first = Must(search.Search(Context(), "red", false, {}, {}), "search"); });
  size_t heap_after = HeapInUse();
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  std::printf("  read of the embedding bytes:  %.1f ms\n", read);
  std::printf("  the same rows with ID and name: %.1f ms\n", joined);
  std::printf("  Search \"red\" end to end:      %.1f ms (%.2fx the read; goal 2.5x)\n", end_to_end,
              end_to_end / read);
  std::vector<double> queries;
  for (int run = 0; run < 9; ++run)
    queries.push_back(BestMs([&] { (void)search.Search(Context(), "red", false, {}, {}); }, 1));
  std::printf("  Search \"red\", median of 9:    %.1f ms\n", bench::Median(queries));
  // A new search expires the one kept: the pages below read the last one.
  first = Must(search.Search(Context(), "red", false, {}, {}), "search");
  std::printf("    %lld ranked, %lld within the default limit, first page %zu\n",
              static_cast<long long>(first.indexed), static_cast<long long>(first.total),
              first.matches.size());

  // SearchPage: every combination, the slowest of them.
  double worst = 0;
  std::string worst_at;
  for (bool adaptive : {true, false}) {
    for (double limit : {0.3, 0.8, 1.0, 1.35, 2.0}) {
      for (int64_t offset : {int64_t(0), int64_t(60), int64_t(photos / 2), int64_t(photos - 60),
                             int64_t(photos) * 2}) {
        double ms = BestMs([&] {
          auto page = Must(search.SearchPage(Context(), first.id, limit, adaptive, offset), "page");
          sink = uint32_t(page.total);
        });
        if (ms > worst) {
          worst = ms;
          worst_at = "limit " + std::to_string(limit) + ", offset " + std::to_string(offset) +
                     (adaptive ? ", adaptive" : "");
        }
      }
    }
  }
  std::printf("  SearchPage, slowest case:     %.3f ms (%s; goal 2 ms)\n", worst, worst_at.c_str());

  // The kept search: the heap in use after the search beyond what was in use
  // before it (the earlier searches of the timing loop were replaced).
  const double kept = double(heap_after) - double(heap_before);
  std::printf("  kept search heap:             %.1f MB, %.1f bytes per ranked photo\n", kept / 1e6,
              kept / double(first.indexed));
  std::printf("    (ID and name text per photo: 36 + %zu bytes)\n",
              std::string("IMG_100000.jpg").size());
  std::printf("  peak resident growth:         %.0f MB\n", double(u.ru_maxrss - rss_before) / 1e3);
  Check(library.ServiceShutdown(), "shutdown");
  return 0;
}
