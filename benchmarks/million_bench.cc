// Benchmark: a library of a million photos (four sources of 250,000, each
// with a CLIP-like 768-value vector, or SigLIP 2's 1152 with --dimension
// 1152), one table of what a user waits for: the start to a usable page
// (the catalog's opening and a first page read while the vector index fills
// in the background, as the program does), Browse in every sort
// at the first, middle and last page, Stats and `velloractl stats`, a text
// search end to end from its query vector, a search by a library photo's
// vector, the review queue's first page after an embedding written through
// the index, after a photo's analysis, warm, and after an embedding written
// past the index,
// a duplicate scan of 20,000 photos, a category's photos filtered by a tag
// and the category gallery filtered by a tag in every sort, and the peak
// resident memory with the index loaded.
//
//   million_bench [--photos N] [--dimension 768|1152] [--runs N] [--cache DIR]
//                 [--velloractl PATH]
//
// The catalog is generated once (one transaction of prepared inserts) into
// the cache folder (default ~/.cache/vellora/bench) and reused by later runs;
// it takes some gigabytes, so this is run by hand, never by CI. Read it on
// two cores (taskset -c 0,1 million_bench); each figure is the median of the
// runs, since the machine it runs on is rarely idle.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "benchmarks/bench_support.h"
#include "internal/base/uuid.h"
#include "internal/catalog/categories.h"
#include "internal/catalog/embeddings.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/statistics.h"
#include "internal/catalog/store.h"
#include "internal/library/duplicates.h"
#include "internal/library/indexing.h"
#include "internal/library/review.h"
#include "internal/library/vector_index.h"
#include "internal/vision/encoder.h"
#include "internal/vision/models.h"
#include "internal/vision/rank.h"

using namespace vellora;
using Steady = std::chrono::steady_clock;

using bench::Check;
using bench::Must;

namespace {

double Ms(Steady::time_point since) {
  return std::chrono::duration<double, std::milli>(Steady::now() - since).count();
}

template <typename Fn>
double MedianMs(int runs, Fn&& fn) {
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    auto start = Steady::now();
    fn();
    times.push_back(Ms(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// An encoder of the model's shape that runs no model: a text's vector is a
// random one seeded by the text. Only ranking and review use it.
class BenchEncoder : public vision::Encoder {
 public:
  explicit BenchEncoder(const vision::Descriptor& d)
      : descriptor_(d), space_(std::string(d.id) + ":bench") {}
  Status Close() override { return Ok(); }
  const vision::Descriptor& descriptor() const override { return descriptor_; }
  Result<vision::Vector> Image(const Context&, const media::OrientedImage&) override {
    return Fail("no images in this benchmark");
  }
  Result<vision::Vector> ImagePixels(const Context&, const std::vector<float>&) override {
    return Fail("no images in this benchmark");
  }
  const std::string& Space() const override { return space_; }
  Result<vision::Vector> Text(const Context&, std::string_view text) override {
    std::mt19937 rng(uint32_t(std::hash<std::string_view>()(text)));
    std::normal_distribution<float> value(0, 1);
    vision::Vector v(size_t(descriptor_.dimension));
    for (float& x : v) x = value(rng);
    return vision::Unit(v);
  }

 private:
  vision::Descriptor descriptor_;
  std::string space_;
};

// The library: four sources of a quarter each; one photo in 50 in the first
// category (the duplicate scan's 20,000 at a million), eight in ten of the
// rest in the others, the remainder in the review queue. Vectors lie around
// 64 centres, a few of them nearly repeated (the duplicates).
void Generate(const std::string& dir, int photos, size_t dimension, const std::string& space) {
  std::printf("generating %d photos with %zu-value vectors in %s ...\n", photos, dimension,
              dir.c_str());
  std::fflush(stdout);
  auto start = Steady::now();
  std::filesystem::create_directories(dir);
  auto store = Must(catalog::Open(dir), "open");
  auto categories = Must(catalog::Categories(store, Context()), "categories");
  std::mt19937 rng(5);
  std::normal_distribution<float> value(0, 1);
  std::vector<vision::Vector> centres(64, vision::Vector(dimension));
  for (auto& c : centres)
    for (float& x : c) x = value(rng);
  {
    auto tx = Must(store.Begin(), "begin");
    for (int r = 0; r < 4; ++r) {
      const std::string root = "/library/source-" + std::to_string(r);
      Must(tx.Run("INSERT INTO roots (id, path, path_key, individual) VALUES (?, ?, ?, 0)",
                  {std::to_string(r), root, root}),
           "root");
    }
    vision::Vector v(dimension), previous(dimension);
    for (int i = 0; i < photos; ++i) {
      const int r = int(int64_t(i) * 4 / photos);
      const std::string id = NewUUID(), name = "IMG_" + std::to_string(1000000 + i) + ".jpg";
      const std::string path = "/library/source-" + std::to_string(r) + "/" + name;
      std::optional<std::string> category;
      std::optional<double> distance;
      if (i % 50 == 0) {
        category = categories[0].id;
      } else if (i % 10) {
        category = categories[1 + size_t(i) % (categories.size() - 1)].id;
      }
      if (category) distance = 0.9 + double(i % 500) / 1000;
      Must(tx.Run("INSERT INTO photos (id, path, path_key, name, size, modified, digest, status, "
                  "problem, metadata, processed, category_id, distance, assigned_space) VALUES "
                  "(?, ?, ?, ?, 3000000, 1, ?, 'ready', '', '{}', ?, ?, ?, ?)",
                  {id, path, path, name, id, int64_t(i), category, distance,
                   category ? space : std::string()}),
           "photo");
      Must(
          tx.Run("INSERT INTO root_photos VALUES (?, ?, ?, 's', 1)", {std::to_string(r), id, name}),
          "link");
      if (i % 97 == 1) {
        for (size_t k = 0; k < dimension; ++k) v[k] = previous[k] + 0.001f * value(rng);
      } else {
        const auto& c = centres[size_t(i) % centres.size()];
        for (size_t k = 0; k < dimension; ++k) v[k] = c[k] + 0.8f * value(rng);
      }
      previous = v;
      Must(tx.Run("INSERT INTO embeddings (photo_id, space, data) VALUES (?, ?, ?)",
                  {id, space, catalog::AsBlob(vision::EncodeEmbedding(v))}),
           "embedding");
      if (i % 100000 == 99999) {
        std::printf("  %d\n", i + 1);
        std::fflush(stdout);
      }
    }
    Check(tx.Commit(), "commit");
  }
  Check(store.Close(), "close");
  std::ofstream(dir + "/complete") << photos << "\n";
  std::printf("generated in %.0f s\n", Ms(start) / 1000);
}

// Scene tags on a catalog generated without them: "dog" on one photo in 7,
// "car" on one in 11 (some photos have both). Added once; later runs find
// them.
void EnsureTags(catalog::Store& store) {
  {
    auto lease = Must(store.Acquire(), "lease");
    if (Must(lease.QueryRow("SELECT count(*) FROM tags"), "tags").Int(0) > 0) return;
  }
  std::printf("tagging ...\n");
  std::fflush(stdout);
  auto tx = Must(store.Begin(), "begin");
  Check(tx.Script("INSERT INTO tags (photo_id, source, name, confidence, text, box) "
                  "SELECT id, 'scene', 'dog', 0.9, '', '' FROM photos WHERE rowid % 7 = 0; "
                  "INSERT INTO tags (photo_id, source, name, confidence, text, box) "
                  "SELECT id, 'scene', 'car', 0.8, '', '' FROM photos WHERE rowid % 11 = 3"),
        "tag");
  Check(tx.Commit(), "commit");
}

// A small thumbnail for every photo of a catalog generated without them,
// as import gives each readable photo one: the category gallery's covers
// look for them.
void EnsureThumbnails(catalog::Store& store) {
  {
    auto lease = Must(store.Acquire(), "lease");
    if (lease.QueryRow("SELECT 1 FROM thumbs LIMIT 1")) return;
  }
  std::printf("adding thumbnails ...\n");
  std::fflush(stdout);
  auto tx = Must(store.Begin(), "begin");
  Check(tx.Script("INSERT INTO thumbs (photo_id, data) SELECT id, x'ffd8ffd9' FROM photos"),
        "thumbnails");
  Check(tx.Commit(), "commit");
}

}  // namespace

int main(int argc, char** argv) {
  int photos = 1000000, runs = 5;
  size_t dimension = 768;
  const char* home = std::getenv("HOME");
  std::string cache = std::string(home ? home : "/tmp") + "/.cache/vellora/bench";
  std::string velloractl = VELLORACTL_PATH;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--photos") photos = std::atoi(argv[++i]);
    if (a == "--dimension") dimension = size_t(std::atoi(argv[++i]));
    if (a == "--runs") runs = std::max(1, std::atoi(argv[++i]));
    if (a == "--cache") cache = argv[++i];
    if (a == "--velloractl") velloractl = argv[++i];
  }
  const vision::Descriptor* model = vision::FindModel(dimension == 1152 ? "siglip2" : "clip");
  if (!model || size_t(model->dimension) != dimension) {
    std::fprintf(stderr, "--dimension is 768 (CLIP) or 1152 (SigLIP 2)\n");
    return 2;
  }
  BenchEncoder encoder(*model);
  const std::string dir =
      cache + "/library-" + std::to_string(photos) + "-" + std::to_string(dimension);
  if (!std::filesystem::exists(dir + "/complete")) {
    std::filesystem::remove_all(dir);
    Generate(dir, photos, dimension, encoder.Space());
  }

  {
    auto tagging = Must(catalog::Open(dir), "open");
    EnsureTags(tagging);
    EnsureThumbnails(tagging);
    Check(tagging.Close(), "close");
  }

  struct Row {
    std::string work;
    double ms;
    std::string goal;
  };
  std::vector<Row> table;
  Context ctx;

  // Start as the program starts: the catalog opened, the index's fill
  // begun on a thread of its own, and a first page of photos read while it
  // runs; then the wait of a search that comes at once, and the fill.
  auto start = Steady::now();
  auto opened = Must(catalog::Open(dir), "open");
  const double open_ms = Ms(start);
  catalog::Store& store = opened;
  library::ReviewCache reviews;
  library::VectorIndex& index = reviews.vectors();
  std::atomic<bool> filled = false;
  double build_ms = 0;
  std::thread fill([&] {
    auto built = Steady::now();
    Check(index.Read(ctx, store, encoder.Space(), dimension, [](const auto&) { return Ok(); }),
          "index");
    build_ms = Ms(built);
    filled = true;
  });
  (void)Must(catalog::PhotoPage(store, {.sort = "recent", .limit = 60}, Context()), "first page");
  const double usable_ms = Ms(start);
  const bool before_fill = !filled;
  // A page of another sort once the fill is a tenth of the way: what a
  // user browsing meanwhile waits for.
  while (!filled && index.filling().read * 10 < std::max<int64_t>(index.filling().total, 1))
    std::this_thread::yield();
  const library::VectorIndex::Filling filling = index.filling();
  auto mid = Steady::now();
  (void)Must(catalog::PhotoPage(store, {.sort = "name", .limit = 60}, Context()), "page");
  const double mid_fill_ms = Ms(mid);
  const bool mid_before_fill = !filled;
  Check(index.Read(ctx, store, encoder.Space(), dimension, [](const auto&) { return Ok(); }),
        "index");
  const double search_ready_ms = Ms(start);
  fill.join();
  table.push_back({"start: catalog open", open_ms, ""});
  table.push_back({"start to usable page (first page read)", usable_ms, "<= 1000"});
  table.push_back(
      {std::string("  (read before the index was filled: ") + (before_fill ? "yes" : "no") + ")", 0,
       ""});
  table.push_back({"a page by name while the index fills (" + std::to_string(filling.read) +
                       " of " + std::to_string(filling.total) + " rows" +
                       (mid_before_fill ? ")" : ", fill ended first)"),
                   mid_fill_ms, "<= 1000"});
  table.push_back({"start: vector index fill (background)", build_ms, ""});
  table.push_back({"start to the first search's index", search_ready_ms, ""});

  for (const char* sort : {"recent", "name", "distance"}) {
    for (int64_t offset : {int64_t(0), int64_t(photos / 2), int64_t(photos - 60)}) {
      catalog::Filter filter{.sort = sort, .offset = offset, .limit = 60};
      table.push_back(
          {std::string("Browse ") + sort + " at " + std::to_string(offset),
           MedianMs(runs,
                    [&] { (void)Must(catalog::PhotoPage(store, filter, Context()), "browse"); }),
           "<= 10"});
    }
  }
  table.push_back({"Stats",
                   MedianMs(runs, [&] { (void)Must(catalog::Stats(store, Context()), "stats"); }),
                   "<= 50"});
  table.push_back({"velloractl stats --json",
                   MedianMs(runs,
                            [&] {
                              if (!bench::RunProgram({velloractl, "stats", "--json"}, dir))
                                std::fprintf(stderr, "velloractl failed\n");
                            }),
                   "<= 50"});

  // A search from its query vector to its first page with names.
  const vision::Vector query = Must(encoder.Text(ctx, "a photo of a red car"), "query");
  auto search = [&](std::span<const float> q) {
    auto ranked = Must(library::Rank(ctx, store, index, encoder, q, {}), "rank");
    const size_t n = ranked.Cutoff(true, model->cutoff);
    std::vector<std::string> ids;
    for (size_t i = 0; i < std::min<size_t>(std::max<size_t>(n, 60), ranked.size()) && i < 60; ++i)
      ids.emplace_back(ranked.id(i));
    (void)Must(catalog::PhotoNames(store, ids), "names");
  };
  table.push_back({"text search end to end", MedianMs(runs, [&] { search(query); }), "<= 150"});
  size_t within = 0;
  table.push_back({"  of it: the ranking",
                   MedianMs(runs,
                            [&] {
                              auto ranked = Must(
                                  library::Rank(ctx, store, index, encoder, query, {}), "rank");
                              within = ranked.size();
                            }),
                   ""});
  {
    auto ranked = Must(library::Rank(ctx, store, index, encoder, query, {}), "rank");
    table.push_back({"  of it: the cut-off (" + std::to_string(ranked.Cutoff(true, model->cutoff)) +
                         " of " + std::to_string(within) + ")",
                     MedianMs(1, [&] { (void)ranked.Cutoff(true, model->cutoff); }), ""});
  }
  // What every search costs at least: one pass over the index's vectors.
  table.push_back({"  of it: the distances alone",
                   MedianMs(runs,
                            [&] {
                              std::vector<double> distances;
                              Check(index.Read(ctx, store, encoder.Space(), dimension,
                                               [&](const library::VectorIndex::View& view) {
                                                 distances.resize(view.size());
                                                 view.Distances(query, distances);
                                                 return Ok();
                                               }),
                                    "distances");
                            }),
                   ""});
  const std::string reference_id = Must(catalog::EmbeddedPhotos(store, encoder.Space()), "ids")[7];
  const vision::Vector reference =
      Must(vision::DecodeEmbedding(
               Must(catalog::GetEmbedding(store, reference_id, encoder.Space()), "reference"),
               dimension),
           "reference");
  table.push_back({"reference search", MedianMs(runs, [&] { search(reference); }), "<= 150"});

  // The review queue (the photos of no category, eight in a hundred), its
  // first page. Each run changes one photo of that page as indexing does:
  // its embedding written through the index (the vector of another photo of
  // the page, nudged), so that the page's suggestions for it must change,
  // and then that photo's analysis recorded (no category found: the queue's
  // candidates change and are read again). Each page is timed, and then the
  // same page again. The photos' vectors and states are put back at the end,
  // since the catalog is kept for later runs.
  const catalog::Filter first_page{.limit = 24};
  auto triage = [&] {
    return Must(reviews.Triage(ctx, store, &encoder, first_page, "", "", true), "review");
  };
  const library::TriagePage before = triage();
  Check(!before.cards.empty() && !before.cards[0].suggestions.empty()
            ? Ok()
            : Status(Fail("the review queue's first page has no suggestions")),
        "review queue");
  struct Original {
    std::string id, embedding;
  };
  std::vector<Original> originals;
  std::vector<double> written, analysed, warm;
  size_t seen = 0;
  for (int run = 0; run < runs; ++run) {
    const auto& target = before.cards[size_t(run) % before.cards.size()];
    const auto& other = before.cards[size_t(run + 1) % before.cards.size()];
    const std::string& id = target.photo.id;
    originals.push_back(
        {id, Must(catalog::GetEmbedding(store, id, encoder.Space()), "target embedding")});
    vision::Vector changed =
        Must(vision::DecodeEmbedding(
                 Must(catalog::GetEmbedding(store, other.photo.id, encoder.Space()), "embedding"),
                 dimension),
             "embedding");
    changed[size_t(run)] += 0.05f;
    Check(index.Put(ctx, store, id, encoder.Space(), vision::EncodeEmbedding(changed)), "put");
    auto at = Steady::now();
    const library::TriagePage page = triage();
    written.push_back(Ms(at));
    for (const auto& card : page.cards) {
      if (card.photo.id == id && !card.suggestions.empty() &&
          card.suggestions[0].match.distance != target.suggestions[0].match.distance)
        ++seen;
    }
    Check(catalog::SetAnalysisFailure(store, id, encoder.Space(), ""), "analysis");
    Check(catalog::Assign(store, id, {.manual = false, .space = encoder.Space()}, true), "assign");
    at = Steady::now();
    (void)triage();
    analysed.push_back(Ms(at));
    at = Steady::now();
    (void)triage();
    warm.push_back(Ms(at));
  }
  for (const Original& original : originals) {
    Check(index.Put(ctx, store, original.id, encoder.Space(), original.embedding), "put back");
    Check(catalog::Assign(store, original.id, {.manual = false}, true), "assign back");
  }
  auto median = [](std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  };
  table.push_back({"review queue: " + std::to_string(before.total) + " photos, page of " +
                       std::to_string(before.cards.size()) + ", the change seen " +
                       std::to_string(seen) + " of " + std::to_string(runs) + " times",
                   0, ""});
  table.push_back({"review first page after an embedding write", median(written), "<= 2000"});
  table.push_back({"review first page after a photo's analysis", median(analysed), "<= 2000"});
  table.push_back({"review first page, warm", median(warm), "<= 20"});

  auto categories = Must(catalog::Categories(store, Context()), "categories");
  catalog::Filter duplicates_filter{.category = categories[0].id};
  table.push_back({"duplicate scan of the first category",
                   MedianMs(std::min(runs, 3),
                            [&] {
                              auto embeddings = Must(
                                  library::IndexedEmbeddings(ctx, store, index, encoder.Space(),
                                                             dimension, duplicates_filter),
                                  "embeddings");
                              (void)Must(library::Duplicates(ctx, embeddings, dimension,
                                                             library::kDuplicatePresets[0]),
                                         "duplicates");
                            }),
                   ""});
  // The second category's gallery (one photo in 36 or so) with its "dog"
  // photos, at its first, middle and last page.
  for (const char* sort : {"recent", "name", "distance"}) {
    catalog::Filter tagged{
        .category = categories[1].id, .tags = {"dog"}, .sort = sort, .limit = 60};
    const int64_t total = Must(catalog::PhotoPage(store, tagged, Context()), "gallery").total;
    for (int64_t offset : {int64_t(0), total / 2, std::max<int64_t>(total - 60, 0)}) {
      tagged.offset = offset;
      table.push_back(
          {std::string("category photos, tag dog, ") + sort + " at " + std::to_string(offset),
           MedianMs(runs,
                    [&] { (void)Must(catalog::PhotoPage(store, tagged, Context()), "gallery"); }),
           "<= 100"});
    }
  }
  // The category gallery (every category's card) of the "dog" photos.
  for (const char* sort : {"name", "count", "threshold"}) {
    table.push_back({std::string("category gallery, tag dog, by ") + sort,
                     MedianMs(runs,
                              [&] {
                                (void)Must(catalog::GetCategoryGallery(store, "", sort, "clip",
                                                                       {"dog"}, false, Context()),
                                           "category gallery");
                              }),
                     "<= 100"});
  }
  const double rss = double(bench::PeakRssMiB());
  // An embedding another writer stored, past the index: the next page
  // rebuilds the index from the catalog and scores every photo again.
  {
    const Original& original = originals.front();
    Check(catalog::PutEmbedding(store, original.id, encoder.Space(), original.embedding), "store");
    auto at = Steady::now();
    (void)triage();
    table.push_back({"review first page after a write past the index", Ms(at), ""});
  }

  std::printf("%d photos, %zu-value vectors (%s), median of %d runs, index rebuilt %lld times\n",
              photos, dimension, std::string(model->id).c_str(), runs,
              static_cast<long long>(index.rebuilds()));
  std::printf("  %-40s %12s  %s\n", "work", "ms", "goal (ms)");
  for (const auto& row : table)
    std::printf("  %-40s %12.1f  %s\n", row.work.c_str(), row.ms, row.goal.c_str());
  std::printf("  %-40s %12.0f  %s\n", "peak RSS with the index (MB)", rss,
              dimension == 768 ? "<= 2048" : "");
  Check(store.Close(), "close");
  return 0;
}
