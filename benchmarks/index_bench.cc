// Benchmark: the throughput of indexing (read, digest check, decode,
// prepare, encode, store and file each photo: the work of the "index" job)
// over camera-like photos, beside the same number of bare session runs of
// the image model on a prepared tensor, in the same process. The model is
// a generated one of about a ViT-B/32's cost. Make the photos with
// `import_bench make-photos DIR 200`; pin it to the cores a user has, e.g.
// taskset -c 0,1.
//
//   index_bench DIR [--steps N]
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "benchmarks/bare_session.h"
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: index_bench DIR [--steps N]\n");
    return 2;
  }
  const std::string photos = argv[1];
  int steps = 60;
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--steps") steps = std::atoi(argv[++i]);
  }
  TestDir dir;
  const std::vector<std::string> words = {"red", "lime", "blue", "a", "photo", "of", "photograph"};
  auto clip = testing::MakeClipFiles(words);
  std::string command = "/usr/bin/python3 " + std::string(VELLORA_BENCH_MODEL_TOOL) + " --out '" +
                        dir / "models" + "' --family clip --slow-steps " + std::to_string(steps) +
                        " --colour-ids " + std::to_string(clip.ids.at("red</w>")) + "," +
                        std::to_string(clip.ids.at("lime</w>")) + "," +
                        std::to_string(clip.ids.at("blue</w>"));
  if (std::system(command.c_str()) != 0) return 1;
  testing::KeyPair key;
  testing::PackBuilder builder("clip");
  builder.Member("image.onnx", ReadFileForTest(dir / "models/clip_slow.onnx"))
      .Member("text.onnx", ReadFileForTest(dir / "models/clip_text.onnx"))
      .Member("vocab.json", clip.vocab_json)
      .Member("merges.txt", clip.merges_txt);
  testing::WriteZip(dir / "pack.zip", builder.Entries(key));
  auto pack =
      Install(Context(), dir / "pack.zip", dir / "installed", key.public_key(), "", nullptr);
  if (!pack) return Stop("install", pack.error().message());
  auto encoder = OpenEncoder(Context(), VELLORA_BENCH_RUNTIME, *pack);
  if (!encoder) return Stop("encoder", encoder.error().message());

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

  catalog::Job job{.id = NewUUID(), .kind = "index"};
  auto start = Steady::now();
  if (auto s = library::Reindex(Context(), *store, **encoder, *rules, job, [] {}); !s)
    return Stop("index", s.error().message());
  double indexing = std::chrono::duration<double>(Steady::now() - start).count();
  if (job.failed > 0) return Stop("index", job.detail);

  // The bare runs, on one of the photos prepared as the encoder prepares it.
  auto first = catalog::Selection(*store, {});
  if (!first || first->empty()) return Stop("photos", "none");
  auto bytes = media::Read(Context(), first->front().path);
  if (!bytes) return Stop("read", bytes.error().message());
  auto input = library::ModelInput(*bytes, first->front().name, (*encoder)->descriptor());
  if (!input) return Stop("decode", input.error().message());
  std::vector<float> pixels = std::move(*input);
  auto api = ort::Initialize(VELLORA_BENCH_RUNTIME);
  if (!api) return Stop("runtime", api.error().message());
  const auto& descriptor = (*encoder)->descriptor();
  double bare = BareRuns(*api, pack->directory + "/image.onnx", pixels, descriptor.pixels,
                         descriptor.dimension, int(job.processed));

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

  std::printf("indexing %lld photos: %.2f s (%.2f photos/s)\n", (long long)job.processed, indexing,
              double(job.processed) / indexing);
  std::printf("bare session runs:    %.2f s (%.2f runs/s)\n", bare, double(job.processed) / bare);
  std::printf("indexing throughput:  %.1f%% of bare\n", 100 * bare / indexing);
  std::printf("preparing one photo:  %.1f ms of one core (a bare run: %.1f ms on all of them)\n",
              prepare, 1e3 * bare / double(job.processed));
  (void)(*encoder)->Close();
  return store->Close() ? 0 : 1;
}
