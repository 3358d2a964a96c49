// Benchmark: the overhead of Encoder::Image and Encoder::Text over a bare
// ONNX Runtime session run of the same generated models (an image model of
// about a ViT-B/32's cost, and the small colour text model).
//
//   encoder_bench RUNTIME_LIBRARY MODEL_TOOL
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "benchmarks/bare_session.h"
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

// Times each call on its own in milliseconds, sorts the times and returns the middle one, so a
// slow first call or a single interruption does not shift the figure. With the default 15 runs
// that is index 7; with an even count such as 200 it is index 100, the upper of the two middle
// values. At least one run is required, as an empty list has no middle element.
template <typename Fn>
double Median(Fn&& fn, int runs = 15) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    fn();
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count() * 1e3);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// One bare run of a session on a prepared input, the way the encoder runs
// it (with run options of its own).
double BareRun(const OrtApi* api, const std::string& model, const char* input, void* data,
               size_t bytes, std::vector<int64_t> shape, ONNXTensorElementDataType type,
               int dimension) {
  // Built before the timing starts, so creating the session is not part of the bare figure.
  bench::BareSession session(api, model, input, data, bytes, std::move(shape), type, dimension);
  // Creating and releasing the run options happens inside the timed call, so their cost counts
  // towards the bare run as well.
  return Median([&] {
    OrtRunOptions* run = nullptr;
    session.Must(api->CreateRunOptions(&run));
    session.Run(run);
    api->ReleaseRunOptions(run);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: encoder_bench RUNTIME_LIBRARY MODEL_TOOL\n");
    return 2;
  }
  std::string runtime = argv[1], tool = argv[2];
  TestDir dir;
  const std::vector<std::string> words = {"red", "lime", "blue", "a", "photo", "of", "photograph"};
  auto clip = testing::MakeClipFiles(words);
  // The colour ids are looked up in the vocabulary just made, where the "</w>" ending marks a
  // whole word; `at` throws if one of these words is dropped from the list above.
  std::string command =
      "/usr/bin/python3 " + tool + " --out '" + dir / "models" +
      "' --family clip --slow-steps 60 --colour-ids " + std::to_string(clip.ids.at("red</w>")) +
      "," + std::to_string(clip.ids.at("lime</w>")) + "," + std::to_string(clip.ids.at("blue</w>"));
  if (std::system(command.c_str()) != 0) return 1;
  testing::KeyPair key;
  testing::PackBuilder builder("clip");
  builder.Member("image.onnx", ReadFileForTest(dir / "models/clip_slow.onnx"))
      .Member("text.onnx", ReadFileForTest(dir / "models/clip_text.onnx"))
      .Member("vocab.json", clip.vocab_json)
      .Member("merges.txt", clip.merges_txt);
  // Install below is given the public half of this same key pair, so the two calls must keep
  // sharing one key.
  testing::WriteZip(dir / "pack.zip", builder.Entries(key));
  auto pack =
      Install(Context(), dir / "pack.zip", dir / "installed", key.public_key(), "", nullptr);
  if (!pack) return 1;
  auto encoder = OpenEncoder(Context(), runtime, *pack);
  if (!encoder) {
    std::fprintf(stderr, "%s\n", encoder.error().message().c_str());
    return 1;
  }
  auto api = ort::Initialize(runtime);

  media::Image image = media::Image::Blank(224, 224);
  // Fills all four channels with a repeating pattern instead of one flat colour. The cast keeps
  // the low byte: i = 37 gives 259, stored as 3.
  for (size_t i = 0; i < image.rgba.size(); ++i) image.rgba[i] = uint8_t(i * 7);
  media::OrientedImage view(image, 1);
  // Prepared once, outside any timing. The bare run therefore starts from finished pixels, and
  // everything Image does besides running the model shows up as overhead.
  std::vector<float> pixels = Pixels(view, (*encoder)->descriptor());
  // The byte count is four per float and has to agree with the shape: 1 x 3 x 224 x 224 is 150,528
  // floats, or 602,112 bytes. A change of the image size has to reach the shape too.
  double bare_image =
      BareRun(*api, pack->directory + "/image.onnx", "pixels", pixels.data(), pixels.size() * 4,
              {1, 3, 224, 224}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, 768);
  double encoder_image = Median([&] { (void)(*encoder)->Image(Context(), view); });

  auto tokenizer = newCLIP(clip.vocab_json, clip.merges_txt);
  std::vector<int64_t> ids = (*tokenizer)("a red photo");
  // Eight bytes per int64 id. The shape fits only while the tokenizer returns 76 ids for the text,
  // which makes 608 bytes.
  double bare_text = BareRun(*api, pack->directory + "/text.onnx", "input_ids", ids.data(),
                             ids.size() * 8, {1, 76}, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, 768);
  double encoder_text = Median([&] { (void)(*encoder)->Text(Context(), "a red photo"); }, 200);

  // The overhead is relative to the bare run: 50 ms bare and 51 ms through the encoder print as
  // +2.0%.
  std::printf("image model (224 px input): bare run %.2f ms, Encoder::Image %.2f ms (+%.1f%%)\n",
              bare_image, encoder_image, 100 * (encoder_image - bare_image) / bare_image);
  std::printf("text model: bare run %.3f ms, Encoder::Text %.3f ms (+%.1f%%)\n", bare_text,
              encoder_text, 100 * (encoder_text - bare_text) / bare_text);
  return 0;
}
