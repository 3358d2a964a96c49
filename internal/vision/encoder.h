#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/media/image.h"
#include "internal/vision/models.h"
#include "internal/vision/pack.h"
#include "internal/vision/rank.h"

namespace vellora::vision {

// Encoder turns photos and texts into embeddings of one space. Text and
// Image may be called from any thread; one encoder runs one inference at a
// time. After Close every call fails with "model was unloaded".
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual Status Close() = 0;
  virtual const Descriptor& descriptor() const = 0;
  // The model's `embedding` output as it is (not normalised).
  virtual Result<Vector> Image(const Context& ctx, const media::OrientedImage& image) = 0;
  // The same for an input already made by Pixels for this descriptor, so
  // that callers can prepare pictures on other threads than the one that
  // runs the model. An input of another size fails with "invalid image input".
  virtual Result<Vector> ImagePixels(const Context& ctx, const std::vector<float>& pixels) = 0;
  virtual const std::string& Space() const = 0;
  virtual Result<Vector> Text(const Context& ctx, std::string_view text) = 0;
};

// Where the ONNX Runtime library is expected: RuntimeDir() joined with
// "libonnxruntime.so.1".
std::string RuntimePath();

// Opens both models of an installed pack on the runtime library at
// runtime_path, and checks them on "a photograph" and an 8 × 8 grey image.
// A failure leaves nothing open.
Result<std::unique_ptr<Encoder>> OpenEncoder(const Context& ctx, const std::string& runtime_path,
                                             const Pack& pack);

}  // namespace vellora::vision
