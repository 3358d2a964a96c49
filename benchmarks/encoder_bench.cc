// Benchmark: the overhead of Encoder::Image and Encoder::Text over a bare
// ONNX Runtime session run of the same models: generated ones (an image
// model of about a ViT-B/32's cost, and the small colour text model), or
// the two models of a real pack. Medians of many runs.
//
//   encoder_bench RUNTIME_LIBRARY MODEL_TOOL [--pack ZIP --key BASE64]
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "benchmarks/bare_session.h"
#include "benchmarks/real_pack.h"
#include "internal/base/files.h"
#include "internal/base/test_dir.h"
#include "internal/vision/encoder.h"
#include "internal/vision/onnx_runtime.h"
#include "internal/vision/pixels.h"
#include "internal/vision/testing/pack_builder.h"
#include "internal/vision/testing/tokenizers.h"
#include "internal/vision/tokenizer.h"

using namespace vellora;
using namespace vellora::vision;
using Clock = std::chrono::steady_clock;

namespace {

// Milliseconds one call of fn takes.
template <typename Fn>
double Ms(Fn&& fn) {
  auto start = Clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The medians of a bare run of a session on a prepared input (the way the
// encoder runs it, with run options of its own) and of `encode`, run in
// turn after one warm-up of each, so that a change in the machine's load
// falls on both alike.
template <typename Fn>
std::pair<double, double> BareBeside(const OrtApi* api, const std::string& model, const char* input,
                                     void* data, size_t bytes, std::vector<int64_t> shape,
                                     ONNXTensorElementDataType type, int dimension, Fn&& encode,
                                     int runs) {
  bench::BareSession session(api, model, input, data, bytes, std::move(shape), type, dimension);
  auto bare = [&] {
    OrtRunOptions* run = nullptr;
    session.Must(api->CreateRunOptions(&run));
    session.Run(run);
    api->ReleaseRunOptions(run);
  };
  bare();
  encode();
  std::vector<double> bare_ms, encode_ms;
  for (int i = 0; i < runs; ++i) {
    bare_ms.push_back(Ms(bare));
    encode_ms.push_back(Ms(encode));
  }
  return {bench::Median(bare_ms), bench::Median(encode_ms)};
}

// The generated pack: a slow CLIP image model and the colour text model.
Result<Pack> GeneratedPack(const TestDir& dir, const std::string& tool) {
  const std::vector<std::string> words = {"red", "lime", "blue", "a", "photo", "of", "photograph"};
  auto clip = testing::MakeClipFiles(words);
  std::string command =
      "/usr/bin/python3 " + tool + " --out '" + dir / "models" +
      "' --family clip --slow-steps 60 --colour-ids " + std::to_string(clip.ids.at("red</w>")) +
      "," + std::to_string(clip.ids.at("lime</w>")) + "," + std::to_string(clip.ids.at("blue</w>"));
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
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: encoder_bench RUNTIME_LIBRARY MODEL_TOOL [--pack ZIP --key BASE64]\n");
    return 2;
  }
  std::string runtime = argv[1], tool = argv[2];
  TestDir dir;
  auto pack = real.given() ? bench::InstallPack(real, dir / "installed") : GeneratedPack(dir, tool);
  if (!pack) {
    std::fprintf(stderr, "%s\n", pack.error().message().c_str());
    return 1;
  }
  double opening = 0;
  Result<std::unique_ptr<Encoder>> encoder;
  opening = Ms([&] { encoder = OpenEncoder(Context(), runtime, *pack); });
  if (!encoder) {
    std::fprintf(stderr, "%s\n", encoder.error().message().c_str());
    return 1;
  }
  const long opened_rss = bench::PeakRssMiB();
  auto api = ort::Initialize(runtime);
  const Descriptor& descriptor = (*encoder)->descriptor();
  const int side = descriptor.pixels, dimension = descriptor.dimension;

  media::Image image = media::Image::Blank(side, side);
  for (size_t i = 0; i < image.rgba.size(); ++i) image.rgba[i] = uint8_t(i * 7);
  media::OrientedImage view(image, 1);
  std::vector<float> pixels = Pixels(view, descriptor);
  // Fewer runs of a real image model: each takes a good part of a second.
  const int image_runs = real.given() ? 9 : 15;
  auto [bare_image, encoder_image] = BareBeside(
      *api, pack->directory + "/image.onnx", "pixels", pixels.data(), pixels.size() * 4,
      {1, 3, side, side}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, dimension,
      [&] { (void)(*encoder)->Image(Context(), view); }, image_runs);

  auto tokenizer = bench::PackTokenizer(*pack);
  if (!tokenizer) {
    std::fprintf(stderr, "%s\n", tokenizer.error().message().c_str());
    return 1;
  }
  const char* query = "a red photo";
  std::vector<int64_t> ids = (*tokenizer)(query);
  auto [bare_text, encoder_text] = BareBeside(
      *api, pack->directory + "/text.onnx", "input_ids", ids.data(), ids.size() * 8,
      {1, int64_t(ids.size())}, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, dimension,
      [&] { (void)(*encoder)->Text(Context(), query); }, real.given() ? 30 : 200);

  std::printf("%s, %d-d: OpenEncoder %.0f ms, peak resident set %ld MiB (%ld with the bare runs)\n",
              std::string(descriptor.id).c_str(), dimension, opening, opened_rss,
              bench::PeakRssMiB());
  std::printf("image model (%d px input): bare run %.2f ms, Encoder::Image %.2f ms (+%.1f%%)\n",
              side, bare_image, encoder_image, 100 * (encoder_image - bare_image) / bare_image);
  std::printf("text model (%zu tokens): bare run %.3f ms, Encoder::Text %.3f ms (+%.1f%%)\n",
              ids.size(), bare_text, encoder_text, 100 * (encoder_text - bare_text) / bare_text);
  return 0;
}
