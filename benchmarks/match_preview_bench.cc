// Benchmark: MatchPreview (the category's rule, the ranking of the library
// and the histogram) beside Rank alone of the same text's vector, over a
// catalog of stored embeddings in a temporary folder, with the colour test
// encoder. The target: MatchPreview takes at most twice as long as Rank.
// A category with example images also encodes them on every preview; that
// case is shown beside it.
//
//   match_preview_bench [--photos N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "internal/base/test_dir.h"
#include "internal/base/uuid.h"
#include "internal/catalog/categories.h"
#include "internal/catalog/embeddings.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/store.h"
#include "internal/library/indexing.h"
#include "internal/media/test_images.h"
#include "internal/vision/encoder.h"
#include "internal/vision/pack.h"
#include "internal/vision/rank.h"
#include "internal/vision/testing/colour_pack.h"

using namespace vellora;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Builds a temporary catalog of random stored vectors, times three ways of ranking it and compares
// their medians. The Must overloads unwrap set-up and measured calls alike and end the process on
// the first error, so no figures are printed after a failure. The timed calls share one store, one
// encoder and one VectorIndex, and so work on the same embeddings. The pack has to be installed
// before the encoder opens, and the encoder's dimension and space then shape the vectors that are
// stored.
template <typename Fn>
double Median(Fn&& fn, int runs = 9) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = SteadyClock::now();
    fn();
    times.push_back(std::chrono::duration<double>(SteadyClock::now() - start).count() * 1e3);
  }
  std::sort(times.begin(), times.end());
  // With the default nine runs this is index 4, the fifth smallest time, so one slow first run
  // does not set the figure. An even count gives the upper of the two middle times.
  return times[times.size() / 2];
}

template <typename T>
T Must(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

void Must(Status s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().message().c_str());
    std::exit(1);
  }
}

std::string Flat(uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> rgb;
  for (int i = 0; i < 64 * 48; ++i) rgb.insert(rgb.end(), {r, g, b});
  return media::testing::EncodeJpeg(64, 48, rgb);
}

}  // namespace

int main(int argc, char** argv) {
  int photos = 20000;
  // Stopping one short of argc keeps argv[++i] inside the arguments; a trailing --photos without a
  // value leaves the default.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--photos") photos = std::atoi(argv[++i]);
  }
  TestDir files;
  vision::testing::KeyPair key;
  std::string zip = vision::testing::WriteColourPack(files.path(), key);
  auto pack =
      Must(vision::Install(Context(), zip, files / "models", key.public_key(), "clip", nullptr),
           "install");
  auto encoder = Must(vision::OpenEncoder(Context(), VELLORA_TEST_RUNTIME, pack), "encoder");
  auto store = Must(catalog::Open(files / "catalog"), "catalog");

  // Photos without files: only their stored embeddings take part.
  auto root =
      Must(catalog::AddRoot(
               store,
               {.id = NewUUID(), .path = files / "photos", .individual = false, .available = true}),
           "root");
  const size_t dimension = size_t(encoder->descriptor().dimension);
  // The fixed seed repeats the same sequence of vectors from run to run, so timings can be
  // compared.
  std::mt19937 rng(1);
  std::normal_distribution<float> normal;
  for (int i = 0; i < photos; ++i) {
    std::string name = "p" + std::to_string(i) + ".jpg";
    catalog::Photo photo{.id = NewUUID(),
                         .path = files / "photos/" + name,
                         .name = name,
                         .size = 1,
                         .modified = 1,
                         .status = "ready"};
    Must(catalog::SavePhoto(store, photo,
                            {.root_id = root.id, .photo_id = photo.id, .relative = name}, ""),
         "photo");
    vision::Vector v(dimension);
    for (float& x : v) x = normal(rng);
    Must(catalog::PutEmbedding(store, photo.id, encoder->Space(), vision::EncodeEmbedding(v)),
         "embedding");
  }

  catalog::Category fresh;
  fresh.name = "Red things";
  fresh.query = "a photo of red";
  fresh.clip = 1.3;
  fresh.siglip = 1.369;
  // Copied before an id is set: fresh is never saved, while saved gets a row because AddExample
  // needs its id. Query and thresholds stay equal, so the examples are what sets the two timings
  // apart.
  catalog::Category saved = fresh;
  saved.name = "Red with examples";
  saved.id = Must(catalog::SaveCategory(store, saved), "category");
  Must(catalog::AddExample(store, saved.id, "red.jpg", Flat(230, 20, 30)), "example");
  Must(catalog::AddExample(store, saved.id, "crimson.jpg", Flat(180, 10, 40)), "example");

  Context ctx;
  // Encoded before any timing, so Rank's figure holds no text encoding; MatchPreview is handed
  // just the category and the encoder.
  auto text = Must(encoder->Text(ctx, fresh.query), "text");
  // Writes to a volatile must be kept, so the results of the timed calls stay in use.
  volatile double sink = 0;
  library::VectorIndex index;
  double rank = Median([&] {
    sink = Must(library::Rank(ctx, store, index, *encoder, text, {}), "rank").distance(0);
  });
  double preview = Median([&] {
    sink =
        double(Must(library::MatchPreview(ctx, store, index, *encoder, fresh), "preview").included);
  });
  double examples = Median([&] {
    sink =
        double(Must(library::MatchPreview(ctx, store, index, *encoder, saved), "preview").included);
  });
  (void)encoder->Close();

  std::printf("%d photos with %zu-float embeddings\n", photos, dimension);
  std::printf("  Rank:                       %.1f ms\n", rank);
  std::printf("  MatchPreview:               %.1f ms (%.2fx Rank, target at most 2x)\n", preview,
              preview / rank);
  std::printf("  MatchPreview, two examples: %.1f ms (%.2fx Rank)\n", examples, examples / rank);
  // The case with examples has no say in the exit status: with Rank at 10 ms, a preview of 19 ms
  // gives 0 and one of 21 ms gives 1.
  return preview <= 2 * rank ? 0 : 1;
}
