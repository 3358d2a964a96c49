/*
 * Turns text and pictures into embedding vectors with the two ONNX models of an installed pack.
 * OpenEncoder checks the library path, loads the runtime, opens both sessions and the tokenizer,
 * and tries each model once before it hands the encoder out. From then on text goes through the
 * tokenizer and pictures through Pixels, and both end in Run, which passes the buffers to one
 * session as tensors. Run and Close share a mutex, so a session is not closed in the middle of an
 * inference.
 */
#include "internal/vision/encoder.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/processors.h"
#include "internal/vision/confined_dir.h"
#include "internal/vision/onnx_runtime.h"
#include "internal/vision/pixels.h"
#include "internal/vision/session.h"
#include "internal/vision/tokenizer.h"

namespace vellora::vision {
namespace {

constexpr size_t kMaxText = 2048;
constexpr size_t kTokenizerFileLimit = 64 << 20;

// Takes one thread per usable processor up to four, so 2 processors give 2 and 16 give 4.
int IntraOpThreads() { return int(std::min<size_t>(UsableProcessors(), 4)); }

// Runs `work` on a thread of its own beside the caller, or on the caller's
// thread when no thread can be had; the returned thread joins when dropped.
std::jthread Aside(const std::function<void()>& work) {
  try {
    return std::jthread(work);
  } catch (const std::system_error&) {
    work();
    return {};
  }
}

// The file names follow the same split as packIdentity: a clip pack must list vocab.json and
// merges.txt, and the other family tokenizer.model.
Result<Tokenizer> LoadTokenizer(const Pack& pack) {
  auto dir = ConfinedDir::Open(pack.directory);
  if (!dir) return Fail(dir.error());
  if (pack.descriptor->id == "clip") {
    auto vocab = dir->ReadLimited("vocab.json", kTokenizerFileLimit);
    if (!vocab) return Fail(vocab.error());
    auto merges = dir->ReadLimited("merges.txt", kTokenizerFileLimit);
    if (!merges) return Fail(merges.error());
    return newCLIP(*vocab, *merges);
  }
  auto model = dir->ReadLimited("tokenizer.model", kTokenizerFileLimit);
  if (!model) return Fail(model.error());
  return newSigLIP(*model);
}

// The one implementation of Encoder: a pack's two sessions and tokenizer.
class LocalEncoder final : public Encoder {
 public:
  LocalEncoder(const OrtApi* api, Pack pack) : api_(api), pack_(std::move(pack)) {}

  ~LocalEncoder() override { (void)Close(); }

  // Opens both sessions and builds the tokenizer, the three at once: each
  // takes a good part of a second for a large model, mostly on one core.
  Status Open() {
    const ort::SessionOptions options{.intra_op_threads = IntraOpThreads()};
    auto open = [&](const char* name, ort::Session& slot) -> Status {
      auto session = ort::Session::Open(api_, JoinPath(pack_.directory, name), options);
      if (!session) return Fail(session.error());
      slot = std::move(*session);
      return Ok();
    };
    Result<Tokenizer> tokenizer = Fail("tokenizer not read");
    Status text = Ok();
    {
      // The lambdas write into tokenizer and text, which are declared outside this block so that
      // they outlive the threads.
      std::jthread reading = Aside([&] { tokenizer = LoadTokenizer(pack_); });
      std::jthread opening = Aside([&] { text = open("text.onnx", text_); });
      Status image = open("image.onnx", image_);
      reading.join();
      opening.join();
      // The results are checked in a fixed order, so if several parts fail, the same error is
      // reported whichever finished first.
      if (!tokenizer) return Fail(tokenizer.error());
      if (!text) return text;
      if (!image) return image;
    }
    encode_ = std::move(*tokenizer);
    return Ok();
  }

  Status Close() override {
    // Waits for a running inference to finish; calls that get the lock afterwards find the
    // sessions closed.
    std::lock_guard lock(mu_);
    image_.Close();
    text_.Close();
    return Ok();
  }

  const Descriptor& descriptor() const override { return *pack_.descriptor; }
  const std::string& Space() const override { return pack_.space; }

  Result<Vector> Text(const Context& ctx, std::string_view text) override {
    // Cancellation gives this plain message too, whereas Image passes on the context's own error,
    // which callers can recognise by IsCancelled.
    if (text.size() > kMaxText || ctx.Done()) return Fail("invalid or cancelled text input");
    std::vector<int64_t> ids = encode_(text);
    const int64_t shape[2] = {1, int64_t(ids.size())};
    return Run(ctx, text_, "input_ids", ids.data(), ids.size() * sizeof(int64_t), shape,
               ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
  }

  Result<Vector> Image(const Context& ctx, const media::OrientedImage& image) override {
    if (auto s = ctx.Err(); !s) return Fail(s.error());
    return ImagePixels(ctx, Pixels(image, descriptor()));
  }

  Result<Vector> ImagePixels(const Context& ctx, const std::vector<float>& pixels) override {
    const int64_t side = descriptor().pixels;
    // Run passes the buffer with a fixed shape, so the length must agree with it: a side of 224
    // would need 3 * 224 * 224 = 150528 floats.
    if (pixels.size() != size_t(3 * side * side)) return Fail("invalid image input");
    const int64_t shape[4] = {1, 3, side, side};
    // The runtime only reads an input tensor; it takes the buffer as void*.
    return Run(ctx, image_, "pixels", const_cast<float*>(pixels.data()),
               pixels.size() * sizeof(float), shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  }

 private:
  Result<Vector> Run(const Context& ctx, const ort::Session& session, const char* input, void* data,
                     size_t bytes, std::span<const int64_t> shape, ONNXTensorElementDataType type) {
    std::lock_guard lock(mu_);
    // The caller may have waited a long time for the lock, so cancellation is checked again here.
    if (auto s = ctx.Err(); !s) return Fail(s.error());
    if (!session.is_open()) return Fail("model was unloaded");
    auto in = session.Tensor(data, bytes, shape, type);
    if (!in) return Fail(in.error());
    // The runtime writes the output straight into this vector.
    Vector output(size_t(descriptor().dimension));
    const int64_t out_shape[2] = {1, descriptor().dimension};
    auto out = session.Tensor(output.data(), output.size() * sizeof(float), out_shape,
                              ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    if (!out) return Fail(out.error());
    const char* output_name = "embedding";
    const OrtValue* inputs[1] = {in->get()};
    OrtValue* outputs[1] = {out->get()};
    if (auto ran = session.Run(ctx, {&input, 1}, inputs, {&output_name, 1}, outputs); !ran)
      return Fail(ran.error());
    // The scaled vector is dropped: this call just rejects an output without a usable norm, and
    // callers that need unit length call Unit themselves.
    if (auto unit = Unit(output); !unit) return Fail(unit.error());
    return output;
  }

  const OrtApi* api_;
  Pack pack_;
  Tokenizer encode_;
  std::mutex mu_;  // serialises runs and Close
  ort::Session text_;
  ort::Session image_;
};

}  // namespace

std::string RuntimePath() { return JoinPath(RuntimeDir(), "libonnxruntime.so.1"); }

Result<std::unique_ptr<Encoder>> OpenEncoder(const Context& ctx, const std::string& runtime_path,
                                             const Pack& pack) {
  if (auto s = ctx.Err(); !s) return Fail(s.error());
  // A relative path would depend on the current directory, and a bare name would make dlopen
  // search the system's library folders.
  if (runtime_path.empty() || runtime_path[0] != '/') {
    return Fail("ONNX Runtime path must be absolute");
  }
  struct stat st;
  if (::stat(runtime_path.c_str(), &st) != 0) {
    return Fail("ONNX Runtime " + std::string(kRuntimeVersion) +
                " is not installed alongside the application");
  }
  auto api = ort::Initialize(runtime_path);
  if (!api) return Fail(api.error());
  // LoadTokenizer and Run dereference the descriptor, so a pack without one must stop here.
  if (!pack.descriptor) return Fail("unsupported model pack schema or model");
  auto encoder = std::make_unique<LocalEncoder>(*api, pack);
  if (auto s = encoder->Open(); !s) return Fail(s.error());
  // A mid-grey, opaque picture: a model that yields a zero vector for it fails in Run, and the
  // encoder is destroyed instead of returned.
  media::Image grey = media::Image::Blank(8, 8);
  for (size_t i = 0; i < grey.rgba.size(); i += 4) {
    grey.rgba[i] = grey.rgba[i + 1] = grey.rgba[i + 2] = 128;
    grey.rgba[i + 3] = 255;
  }
  if (auto t = encoder->Text(ctx, "a photograph"); !t) return Fail(t.error());
  if (auto i = encoder->Image(ctx, media::OrientedImage(std::move(grey), 1)); !i) {
    return Fail(i.error());
  }
  return std::unique_ptr<Encoder>(std::move(encoder));
}

}  // namespace vellora::vision
