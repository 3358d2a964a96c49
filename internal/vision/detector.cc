/*
 * Finds faces, cats and dogs in a picture with one of two ONNX models, once the model file's
 * SHA-256 has matched a pin. OpenDetector checks the file, initialises the runtime and opens a
 * session, and the detector it returns serves Run until Close. Run resizes the picture, fills a
 * float tensor, runs the session and passes the raw outputs through decodeOutputs and then
 * suppress. The constant Model records are shared: the session takes the tensor names from them,
 * the decoders the input side.
 */
#include "internal/vision/detector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "internal/base/files.h"
#include "internal/media/digest.h"
#include "internal/vision/onnx_runtime.h"
#include "internal/vision/pixels.h"
#include "internal/vision/session.h"

namespace vellora::vision {
namespace {

constexpr size_t kDigestLimit = 16 << 20;
constexpr size_t kMaxDetections = 50;
constexpr double kOverlap = 0.35;
// The input side divided by a stride gives the grid: 80, 40 and 20 cells a side for 640 pixels,
// 52, 26 and 13 for 416. The order must match that of the output names in each Model.
constexpr int kStrides[3] = {8, 16, 32};
constexpr int kClasses = 80;
constexpr int kCatClass = 15, kDogClass = 16;

// Everything that differs between the two detector models.
struct Model {
  std::string_view kind;
  const char* input;
  // Grouped by tensor role, then by stride in kStrides order. The decoders find tensors by
  // position, so reordering the names breaks them.
  std::vector<const char*> outputs;
  int side;
  float mean[3];  // blue, green, red
  float deviation[3];
};

// The function-local static lives until the program exits, which lets LocalDetector hold a mere
// reference to it.
const Model& FaceModel() {
  static const Model m{
      kFaceDetector,
      "input",
      {"cls_8", "cls_16", "cls_32", "obj_8", "obj_16", "obj_32", "bbox_8", "bbox_16", "bbox_32"},
      640,
      {0, 0, 0},
      {1, 1, 1}};
  return m;
}

const Model& AnimalModel() {
  static const Model m{kAnimalDetector,
                       "input.1",
                       {"792", "814", "836", "795", "817", "839"},
                       416,
                       {103.53f, 116.28f, 123.675f},
                       {57.375f, 57.12f, 58.395f}};
  return m;
}

const Model* DetectorModel(std::string_view kind) {
  if (kind == kFaceDetector) return &FaceModel();
  if (kind == kAnimalDetector) return &AnimalModel();
  return nullptr;
}

// Left, top, right, bottom in input pixels → the clipped box in fractions.
std::array<double, 4> Normalise(double left, double top, double width, double height, int side) {
  const double s = side;
  double l = std::clamp(left / s, 0.0, 1.0), t = std::clamp(top / s, 0.0, 1.0);
  // The right and bottom edges are clamped from l and t upwards, so a box wholly outside gets size
  // zero, not a negative one. A 64-pixel box starting at -32 on a 640 side becomes left 0, width
  // 32/640 = 0.05.
  double r = std::clamp((left + width) / s, l, 1.0), b = std::clamp((top + height) / s, t, 1.0);
  return {l, t, r - l, b - t};
}

// The one implementation of Detector: an ONNX session of a pinned model.
class LocalDetector final : public Detector {
 public:
  LocalDetector(const OrtApi* api, const Model& model) : api_(api), model_(model) {}

  Status Open(const std::string& path) {
    auto session = ort::Session::Open(api_, path, {.intra_op_threads = 2});
    if (!session) return Fail(session.error());
    session_ = std::move(*session);
    return Ok();
  }

  std::string_view kind() const override { return model_.kind; }
  void Close() override { session_.Close(); }

  DetectorRun Run(const Context& ctx, const media::OrientedImage& image,
                  double threshold) override {
    if (auto s = ctx.Err(); !s) return {.detections = {}, .status = s};
    if (!session_.is_open()) return {.detections = {}, .status = Fail("model was unloaded")};
    auto found = Detect(image, threshold);
    if (!found) return {.detections = {}, .status = Fail(found.error())};
    // A cancellation that arrived meanwhile is reported with what was found.
    return {.detections = std::move(*found), .status = ctx.Err()};
  }

 private:
  // The model run on the squeezed image, decoded and suppressed. The run is
  // not interrupted: a detector is small, and its caller hears of a
  // cancellation together with the detections.
  Result<std::vector<Detection>> Detect(const media::OrientedImage& image, double threshold) {
    const int S = model_.side;
    // The encoders' resampling, alpha then ignored.
    const std::unique_ptr<uint8_t[]> rgba = ResizeSquare(image, S);
    const size_t plane = size_t(S) * S;
    std::vector<float> input(3 * plane);
    // Turns interleaved RGBA into three consecutive planes and normalises each value. For the
    // animal model a blue of 255 becomes (255 - 103.53) / 57.375 = 2.64; the face model's mean 0
    // and deviation 1 leave the bytes at 0 to 255.
    for (size_t i = 0; i < plane; ++i) {
      for (int c = 0; c < 3; ++c) {
        // Plane 0 is blue: byte 2 of RGBA.
        input[size_t(c) * plane + i] =
            (float(rgba[i * 4 + size_t(2 - c)]) - model_.mean[c]) / model_.deviation[c];
      }
    }
    const int64_t shape[4] = {1, 3, S, S};
    auto in = session_.Tensor(input.data(), input.size() * sizeof(float), shape,
                              ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    if (!in) return Fail(in.error());

    const size_t n = model_.outputs.size();
    std::vector<OrtValue*> raw_out(n, nullptr);
    const OrtValue* inputs[1] = {in->get()};
    Status ran = session_.Run(Context(), {&model_.input, 1}, inputs, model_.outputs, raw_out);
    // The outputs get owners before the run's status is looked at, so that whatever the runtime
    // filled in is released on the failure path too.
    std::vector<ort::Owned<OrtValue>> out;
    for (OrtValue* v : raw_out) out.emplace_back(v, ort::Releaser{api_});
    if (!ran) return Fail(ran.error());

    // The views point into the tensors owned by `out`, which must therefore outlive the decoding.
    std::vector<std::span<const float>> views;
    for (const auto& value : out) {
      if (!value) return Fail("unexpected detector output");
      OrtTensorTypeAndShapeInfo* info = nullptr;
      if (auto s = ort::Check(api_, api_->GetTensorTypeAndShape(value.get(), &info)); !s)
        return Fail(s.error());
      ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
      size_t count = 0;
      // The outcome is held in `described` rather than returned at once, because info has to be
      // released on both paths.
      Status described = ort::Check(api_, api_->GetTensorElementType(info, &type));
      // This is the product of the dimensions, so the decoders compare total lengths and not the
      // layout of the shape.
      if (described) described = ort::Check(api_, api_->GetTensorShapeElementCount(info, &count));
      api_->ReleaseTensorTypeAndShapeInfo(info);
      if (!described) return Fail(described.error());
      if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return Fail("unexpected detector output");
      void* data = nullptr;
      if (auto s = ort::Check(api_, api_->GetTensorMutableData(value.get(), &data)); !s)
        return Fail(s.error());
      views.emplace_back(static_cast<const float*>(data), count);
    }
    auto candidates = decodeOutputs(model_.kind, views, threshold);
    if (!candidates) return Fail(candidates.error());
    return suppress(std::move(*candidates), kOverlap);
  }

  const OrtApi* api_;
  const Model& model_;
  ort::Session session_;
};

Status DecodeFaces(std::span<const std::span<const float>> out, double threshold,
                   std::vector<Detection>& found) {
  const int S = FaceModel().side;
  for (int k = 0; k < 3; ++k) {
    const int s = kStrides[k], t = S / s;
    const size_t cells = size_t(t) * t;
    auto cls = out[size_t(k)], obj = out[size_t(3 + k)], bbox = out[size_t(6 + k)];
    // Checked before any indexing. At stride 8 this means 6400 values for cls and obj and 25600
    // for bbox.
    if (cls.size() != cells || obj.size() != cells || bbox.size() != 4 * cells) {
      return Fail("wrong YuNet tensor shape");
    }
    for (size_t j = 0; j < cells; ++j) {
      // Both factors are clamped so that the square root gets a value from 0 to 1; the score is
      // their geometric mean, for instance 0.81 and 1 give 0.9.
      const float product = std::clamp(cls[j], 0.0f, 1.0f) * std::clamp(obj[j], 0.0f, 1.0f);
      const double score = std::sqrt(double(product));
      if (score < threshold) continue;
      const double row = double(j / size_t(t)), column = double(j % size_t(t));
      // Centres are offsets in strides from the cell's top left corner, sizes are logarithms of
      // strides. Cell 820 at stride 8 is row 10, column 20; offsets of 0.5 give the centre (164,
      // 84), and logarithms of 8 and 4 give 64 by 32 pixels, so the box starts at (132, 68).
      const double cx = (bbox[4 * j] + column) * s, cy = (bbox[4 * j + 1] + row) * s;
      const double w = std::exp(double(bbox[4 * j + 2])) * s,
                   h = std::exp(double(bbox[4 * j + 3])) * s;
      found.push_back(
          {.name = "face", .score = score, .box = Normalise(cx - w / 2, cy - h / 2, w, h, S)});
    }
  }
  return Ok();
}

Status DecodeAnimals(std::span<const std::span<const float>> out, double threshold,
                     std::vector<Detection>& found) {
  const int S = AnimalModel().side;
  for (int k = 0; k < 3; ++k) {
    const int s = kStrides[k], t = S / s;
    const size_t cells = size_t(t) * t;
    auto scores = out[size_t(k)], boxes = out[size_t(3 + k)];
    // Per cell there are 80 class scores and 32 box values, eight bins for each of the four sides.
    if (scores.size() != kClasses * cells || boxes.size() != 32 * cells)
      return Fail("wrong NanoDet tensor shape");
    for (size_t j = 0; j < cells; ++j) {
      const float* cell = &scores[j * kClasses];
      // The maximum runs over all classes, so a cell where another class beats cat and dog yields
      // nothing, however high its cat score.
      const int best =
          int(std::max_element(cell, cell + kClasses) - cell);  // first of equal maxima
      const double score = cell[best];
      if (score < threshold || (best != kCatClass && best != kDogClass)) continue;
      // Distances from the cell's centre to the left, top, right and bottom edges, in pixels. A
      // mean bin lies between 0 and 7, so at stride 8 an edge is at most 56 pixels away.
      double d[4];
      for (int side = 0; side < 4; ++side) {
        d[side] = distribution(std::span<const float, 8>(&boxes[j * 32 + size_t(side) * 8], 8)) * s;
      }
      const double row = double(j / size_t(t)), column = double(j % size_t(t));
      // The centre of the cell in pixel-centre coordinates: column 30 at stride 8 gives 30.5 * 8 -
      // 0.5 = 243.5. With even distributions, 3.5 * 8 = 28 pixels to each side, the box runs from
      // 215.5 to 271.5.
      const double x = (column + 0.5) * s - 0.5, y = (row + 0.5) * s - 0.5;
      found.push_back({.name = best == kCatClass ? "cat" : "dog",
                       .score = score,
                       .box = Normalise(x - d[0], y - d[1], d[0] + d[2], d[1] + d[3], S)});
    }
  }
  return Ok();
}

}  // namespace

DetectorPins DetectorPins::Built() {
  return {.face = VELLORA_YUNET_SHA256, .animal = VELLORA_NANODET_SHA256};
}

Status CheckDetector(std::string_view kind, const std::string& model_path,
                     const DetectorPins& pins) {
  // Refusing unknown kinds first lets the choice of pin below treat whatever is not a face as an
  // animal.
  if (!DetectorModel(kind)) return Fail("unknown detector");
  UniqueFd fd(::open(model_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(Error::FromErrno("open", model_path, errno));
  media::Sha256 sha;
  std::string buffer(1 << 16, '\0');
  size_t total = 0;
  while (total < kDigestLimit) {
    ssize_t n = ::read(fd.get(), buffer.data(), std::min(buffer.size(), kDigestLimit - total));
    if (n < 0) {
      // An interrupted read has consumed nothing, so it is simply repeated.
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read", model_path, errno));
    }
    if (n == 0) break;
    sha.Update(std::string_view(buffer.data(), size_t(n)));
    total += size_t(n);
  }
  const std::string& pinned = kind == kFaceDetector ? pins.face : pins.animal;
  // An empty pin matches no file. The comparison is exact, so a pin must be spelled the way Finish
  // writes digests.
  if (pinned.empty() || sha.Finish() != pinned)
    return Fail("detector does not match the pinned model");
  return Ok();
}

Result<std::unique_ptr<Detector>> OpenDetector(std::string_view kind, const std::string& model_path,
                                               const std::string& runtime_path,
                                               const DetectorPins& pins) {
  // A mismatch ends the call before the runtime is initialised. This check also guarantees that
  // DetectorModel(kind) below is not null.
  if (auto s = CheckDetector(kind, model_path, pins); !s) return Fail(s.error());
  auto api = ort::Initialize(runtime_path);
  if (!api) return Fail(api.error());
  auto detector = std::make_unique<LocalDetector>(*api, *DetectorModel(kind));
  if (auto s = detector->Open(model_path); !s) return Fail(s.error());
  return std::unique_ptr<Detector>(std::move(detector));
}

Result<std::vector<Detection>> decodeOutputs(std::string_view kind,
                                             std::span<const std::span<const float>> outputs,
                                             double threshold) {
  const Model* model = DetectorModel(kind);
  if (!model) return Fail("unknown detector");
  std::vector<Detection> found;
  if (kind == kFaceDetector) {
    // The decoders index the outputs at fixed positions, so the count must be settled before they
    // are called.
    if (outputs.size() != 9) return Fail("wrong YuNet tensor shape");
    if (auto s = DecodeFaces(outputs, threshold, found); !s) return Fail(s.error());
  } else {
    if (outputs.size() != 6) return Fail("wrong NanoDet tensor shape");
    if (auto s = DecodeAnimals(outputs, threshold, found); !s) return Fail(s.error());
  }
  return found;
}

double distribution(std::span<const float, 8> values) {
  // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow and the sum is at
  // least 1. Two equal peaks in bins 1 and 2, with the rest far lower, give (1 + 2) / 2 = 1.5.
  const double m = *std::max_element(values.begin(), values.end());
  double weighted = 0, sum = 0;
  for (int k = 0; k < 8; ++k) {
    const double e = std::exp(double(values[size_t(k)]) - m);
    weighted += k * e;
    sum += e;
  }
  return weighted / sum;
}

std::vector<Detection> suppress(std::vector<Detection> candidates, double overlap) {
  // Best first, so a candidate meets only kept boxes that score at least as high; equal scores
  // stay in decoding order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Detection& a, const Detection& b) { return a.score > b.score; });
  std::vector<Detection> kept;
  for (Detection& c : candidates) {
    // The cap counts all names together.
    if (kept.size() >= kMaxDetections) break;
    bool duplicate = false;
    // Only kept boxes are compared, so a dropped candidate suppresses nothing itself.
    for (const Detection& k : kept) {
      if (k.name != c.name) continue;
      const double ix =
          std::min(c.box[0] + c.box[2], k.box[0] + k.box[2]) - std::max(c.box[0], k.box[0]);
      const double iy =
          std::min(c.box[1] + c.box[3], k.box[1] + k.box[3]) - std::max(c.box[1], k.box[1]);
      // Each extent is cut at zero before multiplying; for boxes apart in both directions, two
      // negative extents would otherwise make a positive area.
      const double intersection = std::max(0.0, ix) * std::max(0.0, iy);
      // The floor avoids 0 / 0 for two empty boxes. Boxes of 1 by 1 and 1 by 0.5 from the same
      // corner have union 1 + 0.5 - 0.5 = 1 and overlap 0.5, above kOverlap, so the lower-scored
      // one goes.
      const double uni = std::max(c.box[2] * c.box[3] + k.box[2] * k.box[3] - intersection, 1e-12);
      if (intersection / uni > overlap) {
        duplicate = true;
        break;
      }
    }
    if (!duplicate) kept.push_back(std::move(c));
  }
  return kept;
}

}  // namespace vellora::vision
