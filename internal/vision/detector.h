#pragma once

// The face and animal detectors: small ONNX models (YuNet, NanoDet) that lie
// beside the runtime library and are used only when their digest is the one
// this build supports.

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/media/image.h"

namespace vellora::vision {

inline constexpr std::string_view kFaceDetector = "face";
inline constexpr std::string_view kAnimalDetector = "animal";
// The detector model files' names without ".onnx" (see AuxPath).
inline constexpr std::string_view kFaceModel = "yunet";
inline constexpr std::string_view kAnimalModel = "nanodet";

// The SHA-256 digests of the detector files this build runs, per kind. The
// build's settings are empty: no file passes, so a build without them has
// no detectors. Tests pin the models they generate.
struct DetectorPins {
  std::string face = {};
  std::string animal = {};

  static DetectorPins Built();
};

// One detected object: its name, score (0 to 1) and box (left, top, width,
// height) in fractions of the image's width and height.
struct Detection {
  std::string name;
  double score = 0;
  std::array<double, 4> box = {};
};

// The outcome of one Detector::Run: the detections, and the run's error. A
// cancellation that arrives while the model runs comes together with the
// detections found; any other failure with none.
struct DetectorRun {
  std::vector<Detection> detections = {};
  Status status = Ok();
};

// Nothing when the file (at most its first 16 MiB) is the pinned model of
// the kind; "unknown detector", the file's open error, or "detector does not
// match the pinned model".
Status CheckDetector(std::string_view kind, const std::string& model_path,
                     const DetectorPins& pins);

// Detector is one opened detector model. Run may be called from one thread
// at a time; the tagger that owns it runs one photo at a time.
class Detector {
 public:
  virtual ~Detector() = default;
  virtual std::string_view kind() const = 0;
  // The image squeezed into the model's square input (the encoders'
  // ResizeSquare); detections at or above the threshold, duplicates
  // suppressed, at most 50. A context that has already ended gives its
  // error and no run; one that ends during the run gives its error with
  // the detections.
  virtual DetectorRun Run(const Context& ctx, const media::OrientedImage& image,
                          double threshold) = 0;
  // Releases the session; Run fails afterwards.
  virtual void Close() = 0;
};

// Checks the file against the pin, initialises the runtime at runtime_path
// and opens the model with the kind's input and output names.
Result<std::unique_ptr<Detector>> OpenDetector(std::string_view kind, const std::string& model_path,
                                               const std::string& runtime_path,
                                               const DetectorPins& pins);

// ---- internals, exposed for tests ----

// The model's outputs in the kind's order (nine for faces, six for animals)
// decoded into candidates, stride 8 first; "wrong YuNet tensor shape" or
// "wrong NanoDet tensor shape" when a length is off.
Result<std::vector<Detection>> decodeOutputs(std::string_view kind,
                                             std::span<const std::span<const float>> outputs,
                                             double threshold);
// Greedy non-maximum suppression per name: by score (stable), dropping a
// candidate whose overlap (IoU) with a kept one of its name is above the
// threshold, stopping at 50 kept.
std::vector<Detection> suppress(std::vector<Detection> candidates, double overlap);
// The softmax-weighted mean bin index of eight values.
double distribution(std::span<const float, 8> values);

}  // namespace vellora::vision
