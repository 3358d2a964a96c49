// Benchmark: the throughput of indexing (read, digest check, decode,
// prepare, encode, store and file each photo: the work of the "index" job)
// over camera-like photos, beside the same number of bare session runs of
// the image model on a prepared tensor, in the same process, ROUNDS times
// (the median is printed), and the peak resident set of the indexing
// process. The model is a generated one of about a ViT-B/32's cost, or the
// image model of a real pack. Make the photos with
// `import_bench make-photos DIR 200`; pin it to the cores a user has, e.g.
// taskset -c 0,1.
//
//   index_bench DIR [--steps N] [--rounds ROUNDS] [--pack ZIP --key BASE64]
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "benchmarks/bare_session.h"
#include "benchmarks/real_pack.h"
#include "internal/base/files.h"
#include "internal/base/test_dir.h"
#include "internal/base/uuid.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/store.h"
#include "internal/library/import.h"
#include "internal/library/indexing.h"
#include "internal/library/model_input.h"
#include "internal/media/original.h"
#include "internal/vision/encoder.h"
#include "internal/vision/onnx_runtime.h"
#include "internal/vision/testing/pack_builder.h"
#include "internal/vision/testing/tokenizers.h"

using namespace vellora;
using namespace vellora::vision;
using Steady = std::chrono::steady_clock;

namespace {

int Stop(const std::string& what, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), message.c_str());
  return 1;
}

// `runs` bare runs of a session on one prepared input; seconds for all of
// them.
double BareRuns(const OrtApi* api, const std::string& model, std::vector<float>& pixels, int side,
                int dimension, int runs) {
  bench::BareSession session(api, model, "pixels", pixels.data(), pixels.size() * 4,
                             {1, 3, side, side}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, dimension);
  auto start = Steady::now();
  for (int i = 0; i < runs; ++i) session.Run();
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// The generated pack: a slow CLIP image model and the colour text model.
Result<Pack> GeneratedPack(const TestDir& dir, int steps) {
  const std::vector<std::string> words = {"red", "lime", "blue", "a", "photo", "of", "photograph"};
  auto clip = testing::MakeClipFiles(words);
  std::string command = "/usr/bin/python3 " + std::string(VELLORA_BENCH_MODEL_TOOL) + " --out '" +
                        dir / "models" + "' --family clip --slow-steps " + std::to_string(steps) +
                        " --colour-ids " + std::to_string(clip.ids.at("red</w>")) + "," +
                        std::to_string(clip.ids.at("lime</w>")) + "," +
                        std::to_string(clip.ids.at("blue</w>"));
  if (std::system(command.c_str()) != 0) return Fail("the model tool failed");
  testing::KeyPair key;
  testing::PackBuilder builder("clip");
  builder.Member("image.onnx", ReadFileForTest(dir / "models/clip_slow.onnx"))
      .Member("text.onnx", ReadFileForTest(dir / "models/clip_text.onnx"))
      .Member("vocab.json", clip.vocab_json)
      .Member("merges.txt", clip.merges_txt);
  testing::WriteZip(dir / "pack.zip", builder.Entries(key));
  return Install(Context(), dir / "pack.zip", dir / "installed", key.public_key(), "", nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const bench::PackOption real = bench::TakePackOption(argc, argv);
  if (argc < 2) {
    std::fprintf(
        stderr, "usage: index_bench DIR [--steps N] [--rounds ROUNDS] [--pack ZIP --key BASE64]\n");
    return 2;
  }
  const std::string photos = argv[1];
  int steps = 60, rounds = 3;
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--steps")
      steps = std::atoi(argv[++i]);
    else if (std::string(argv[i]) == "--rounds")
      rounds = std::max(1, std::atoi(argv[++i]));
  }
  TestDir dir;
  auto pack =
      real.given() ? bench::InstallPack(real, dir / "installed") : GeneratedPack(dir, steps);
  if (!pack) return Stop("install", pack.error().message());
  auto encoder = OpenEncoder(Context(), VELLORA_BENCH_RUNTIME, *pack);
  if (!encoder) return Stop("encoder", encoder.error().message());
  const long opened_rss = bench::PeakRssMiB();

  // The library: the photos imported (inventory and thumbnails), no model
  // during the import, then the 35 default categories' rules.
  auto store = catalog::Open(dir / "data");
  if (!store) return Stop("catalog", store.error().message());
  auto root = catalog::RecognizePath(photos);
  if (!root) return Stop("source", root.error().message());
  auto stored = catalog::AddRoot(*store, *root);
  if (!stored) return Stop("source", stored.error().message());
  catalog::Job import{.id = NewUUID(), .kind = "import"};
  if (auto s = library::Import(Context(), *store, import, [] {}, {*stored}); !s)
    return Stop("import", s.error().message());
  auto rules = library::LoadRules(Context(), *store, **encoder);
  if (!rules) return Stop("rules", rules.error().message());

  // The bare runs, on one of the photos prepared as the encoder prepares it.
  auto first = catalog::Selection(*store, {});
  if (!first || first->empty()) return Stop("photos", "none");
  auto bytes = media::Read(Context(), first->front().path);
  if (!bytes) return Stop("read", bytes.error().message());
  const auto& descriptor = (*encoder)->descriptor();
  auto input = library::ModelInput(*bytes, first->front().name, descriptor);
  if (!input) return Stop("decode", input.error().message());
  std::vector<float> pixels = std::move(*input);
  auto api = ort::Initialize(VELLORA_BENCH_RUNTIME);
  if (!api) return Stop("runtime", api.error().message());

  // Each round indexes every photo afresh (their embeddings dropped first),
  // then runs the bare session as many times; the peak resident set is
  // taken after the first indexing, before any bare session exists.
  std::vector<double> indexing, bare, share;
  long long processed = 0;
  long indexing_rss = 0;
  for (int round = 0; round < rounds; ++round) {
    {
      auto lease = store->Acquire();
      if (!lease) return Stop("catalog", lease.error().message());
      if (auto s = lease->Run("DELETE FROM embeddings"); !s)
        return Stop("catalog", s.error().message());
    }
    catalog::Job job{.id = NewUUID(), .kind = "index"};
    auto start = Steady::now();
    if (auto s = library::Reindex(Context(), *store, **encoder, rules->rules, job, [] {}); !s)
      return Stop("index", s.error().message());
    indexing.push_back(std::chrono::duration<double>(Steady::now() - start).count());
    if (job.failed > 0) return Stop("index", job.detail);
    if (round == 0) indexing_rss = bench::PeakRssMiB();
    processed = job.processed;
    bare.push_back(BareRuns(*api, pack->directory + "/image.onnx", pixels, descriptor.pixels,
                            descriptor.dimension, int(processed)));
    share.push_back(bare.back() / indexing.back());
  }
  const double index_s = bench::Median(indexing), bare_s = bench::Median(bare);

  // What the encoder's input costs one core per photo: read, digest check,
  // decode at the reduced scale of every model input, and the preparation.
  const int sample = std::min<int>(20, int(first->size()));
  auto prepare_start = Steady::now();
  for (int i = 0; i < sample; ++i) {
    auto original = library::OriginalForModel(Context(), (*first)[size_t(i)], descriptor);
    if (!original) return Stop("original", original.error().message());
    if (auto made = original->Pixels(); !made) return Stop("pixels", made.error().message());
  }
  double prepare =
      std::chrono::duration<double, std::milli>(Steady::now() - prepare_start).count() / sample;

  std::printf("median of %d rounds\n", rounds);
  std::printf("indexing %lld photos: %.2f s (%.2f photos/s)\n", processed, index_s,
              double(processed) / index_s);
  std::printf("bare session runs:    %.2f s (%.2f runs/s)\n", bare_s, double(processed) / bare_s);
  std::printf("indexing throughput:  %.1f%% of bare (rounds:", 100 * bench::Median(share));
  for (double s : share) std::printf(" %.1f%%", 100 * s);
  std::printf(")\n");
  std::printf("preparing one photo:  %.1f ms of one core (a bare run: %.1f ms on all of them)\n",
              prepare, 1e3 * bare_s / double(processed));
  std::printf("peak resident set:    %ld MiB with the encoder open, %ld MiB after indexing\n",
              opened_rss, indexing_rss);
  (void)(*encoder)->Close();
  return store->Close() ? 0 : 1;
}
