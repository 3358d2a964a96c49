// Benchmark: review-queue pages over a large indexed library with the 35
// default categories: the first page after an embedding changed behind the
// vector index's back (the index rebuilt, every photo scored again), the
// same after a write through the index (that photo scored again) and later
// pages served from the cache.
// The encoder is a stand-in that gives each text a fixed random vector, so
// only the catalog reads and the ranking are timed. Run it pinned to the
// cores a user has, e.g. taskset -c 0,1.
//
//   review_bench [--photos N] [--open PERCENT]
//   (PERCENT of the photos are left without a category; 10 by default)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "benchmarks/bench_support.h"
#include "internal/base/uuid.h"
#include "internal/catalog/categories.h"
#include "internal/catalog/embeddings.h"
#include "internal/catalog/store.h"
#include "internal/library/review.h"
#include "internal/vision/encoder.h"
#include "internal/vision/models.h"
#include "internal/vision/rank.h"

using namespace vellora;
using Clock = std::chrono::steady_clock;

using bench::Check;
using bench::Must;

namespace {

// The photo rows, the embedding rows and the encoder's Space() must all carry this same name, or
// the stored vectors wouldn't belong to the active space.
constexpr char kSpace[] = "bench-space";

// Independent normal coordinates scaled to length one favour no direction. The generator is taken
// by reference, so successive calls give different vectors.
vision::Vector RandomUnit(std::mt19937& rng, size_t dimension) {
  std::normal_distribution<float> normal;
  vision::Vector v(dimension);
  for (float& x : v) x = normal(rng);
  return *vision::Unit(v);
}

// Texts become fixed random directions; pictures are never encoded here.
class StandInEncoder : public vision::Encoder {
 public:
  Status Close() override { return Ok(); }
  const vision::Descriptor& descriptor() const override { return vision::Models()[0]; }
  // An error here, instead of an invented vector, keeps picture encoding from slipping into the
  // timings unnoticed.
  Result<vision::Vector> Image(const Context&, const media::OrientedImage&) override {
    return Fail("no pictures in this benchmark");
  }
  Result<vision::Vector> ImagePixels(const Context&, const std::vector<float>&) override {
    return Fail("no pictures in this benchmark");
  }
  const std::string& Space() const override { return space_; }
  // Seeding from the text's hash gives the same text the same vector on every call within a run,
  // whatever the order of calls.
  Result<vision::Vector> Text(const Context&, std::string_view text) override {
    std::mt19937 rng(unsigned(std::hash<std::string_view>()(text)));
    return RandomUnit(rng, size_t(descriptor().dimension));
  }

 private:
  std::string space_ = kSpace;
};

// Drops the row count so that an insert's result can go through Check.
Status Ran(const Result<int64_t>& done) {
  if (!done) return Fail(done.error());
  return Ok();
}

// Sorts its own copy, leaving the caller's order alone. The list must not be empty. Five values
// give the third smallest; an even count gives the upper of the middle two.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int photos = 100000, open = 10;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--photos") photos = std::atoi(argv[++i]);
    if (a == "--open") open = std::clamp(std::atoi(argv[++i]), 1, 100);
  }
  char folder[] = "/tmp/vellora-review-bench-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  std::string dir = folder;
  auto store = Must(catalog::Open(dir), "open");
  auto categories = Must(catalog::Categories(store, Context()), "categories");
  StandInEncoder encoder;
  const size_t dimension = size_t(encoder.descriptor().dimension);

  // Every photo indexed in the active space; `open` in a hundred left
  // without a winner, the others filed automatically.
  std::vector<std::string> ids;
  {
    std::mt19937 rng(7);
    auto tx = Must(store.Begin(), "begin");
    Check(
        tx.Script("INSERT INTO roots (id, path, path_key, individual) VALUES ('r', '/p', '/p', 0)"),
        "root");
    for (int i = 0; i < photos; ++i) {
      std::string id = NewUUID(), path = "/p/" + std::to_string(i) + ".jpg";
      std::optional<std::string> category;
      std::optional<double> distance;
      if (i % 100 >= open) {
        category = categories[size_t(i) % categories.size()].id;
        distance = 1.1 + double(i % 400) / 1000;
      }
      Check(Ran(tx.Run("INSERT INTO photos (id, path, path_key, name, size, modified, digest, "
                       "status, problem, metadata, processed, category_id, distance, "
                       "assigned_space) VALUES (?, ?, ?, ?, 1000, 1, 'd', 'ready', '', '{}', ?, "
                       "?, ?, ?)",
                       {id, path, path, std::to_string(i) + ".jpg", int64_t(i), category, distance,
                        std::string(kSpace)})),
            "photo");
      Check(Ran(tx.Run("INSERT INTO root_photos VALUES ('r', ?, ?, 's', 1)", {id, path})), "link");
      std::string data = vision::EncodeEmbedding(RandomUnit(rng, dimension));
      Check(Ran(tx.Run("INSERT INTO embeddings (photo_id, space, data) VALUES (?, ?, ?)",
                       {id, std::string(kSpace), catalog::AsBlob(data)})),
            "embedding");
      ids.push_back(std::move(id));
    }
    Check(tx.Commit(), "commit");
  }
  std::printf("%d indexed photos, %d%% without a category, %zu categories\n", photos, open,
              categories.size());

  library::ReviewCache cache;
  auto page = [&](int64_t offset, const char* sort) {
    auto start = Clock::now();
    auto built = cache.Triage(Context(), store, &encoder,
                              {.sort = sort, .offset = offset, .limit = 24}, "", "", true);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    auto p = Must(std::move(built), "triage");
    if (p.cards.empty() || p.cards.front().suggestions.empty()) {
      std::fprintf(stderr, "a page without suggestions\n");
      std::exit(1);
    }
    return ms;
  };
  double first = page(0, "best");  // rules and scores
  std::mt19937 rng(11);
  std::vector<double> rebuilt, written, warm_best, warm_recent;
  for (int round = 0; round < 5; ++round) {
    // One photo re-indexed by another writer: the vector index is rebuilt
    // and every photo scored again; the rules stay.
    Check(catalog::PutEmbedding(store, ids[size_t(round)], kSpace,
                                vision::EncodeEmbedding(RandomUnit(rng, dimension))),
          "change");
    rebuilt.push_back(page(0, "best"));
    // One re-indexed through the vector index, as indexing does: only it
    // is scored again.
    Check(cache.vectors().Put(Context(), store, ids[size_t(round) + 5], kSpace,
                              vision::EncodeEmbedding(RandomUnit(rng, dimension))),
          "write");
    written.push_back(page(0, "best"));
    for (int i = 0; i < 5; ++i) {
      warm_best.push_back(page(24 * (i + 1), "best"));
      warm_recent.push_back(page(24 * (i + 1), "recent"));
    }
  }
  // Where a rebuild goes: reading the stored vectors, and ranking the rules.
  auto rules = Must(cache.Rules(Context(), store, encoder), "rules");
  std::vector<catalog::Embedding> stored;
  auto read_start = Clock::now();
  for (std::string after;;) {
    auto batch = Must(catalog::EmbeddingBatch(store, kSpace, after, 256), "batch");
    for (auto& e : batch) stored.push_back(std::move(e));
    if (batch.size() < 256) break;
    after = stored.back().id;
  }
  auto decode_start = Clock::now();
  std::vector<vision::Vector> units;
  for (const auto& e : stored)
    units.push_back(*vision::Unit(*vision::DecodeEmbedding(e.data, dimension)));
  auto rank_start = Clock::now();
  size_t suggested = 0;
  const vision::RuleMatrix matrix(rules->rules);
  std::vector<double> distances;
  for (const auto& u : units) {
    matrix.Distances(u, distances);
    suggested +=
        size_t(std::count_if(distances.begin(), distances.end(), [](double d) { return d < 1.3; }));
  }
  auto rank_end = Clock::now();
  std::printf("  first page ever (rules and scores):      %.1f ms\n", first);
  std::printf("  first page after an embedding changed:   %.1f ms (median of %zu)\n",
              Median(rebuilt), rebuilt.size());
  std::printf("  the same, written through the index:     %.1f ms (median of %zu)\n",
              Median(written), written.size());
  std::printf("    reading the stored vectors:            %.1f ms\n",
              std::chrono::duration<double, std::milli>(decode_start - read_start).count());
  std::printf("    decoding them to unit vectors:         %.1f ms\n",
              std::chrono::duration<double, std::milli>(rank_start - decode_start).count());
  std::printf("    distances to every rule (%zu near):  %.1f ms\n", suggested,
              std::chrono::duration<double, std::milli>(rank_end - rank_start).count());
  std::printf("  later page, best first (cache warm):     %.1f ms\n", Median(warm_best));
  std::printf("  later page, recent first (cache warm):   %.1f ms\n", Median(warm_recent));
  (void)store.Close();
  std::filesystem::remove_all(dir);
  return 0;
}
