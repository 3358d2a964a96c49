#include "internal/vision/detector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <thread>

#include "internal/base/test_dir.h"
#include "internal/vision/pixels.h"
#include "internal/vision/testing/detectors.h"

namespace vellora::vision {
namespace {

using ::testing::HasSubstr;

media::OrientedImage Solid(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  media::Image image = media::Image::Blank(w, h);
  for (size_t i = 0; i < image.rgba.size(); i += 4) {
    image.rgba[i] = r;
    image.rgba[i + 1] = g;
    image.rgba[i + 2] = b;
    image.rgba[i + 3] = 255;
  }
  return media::OrientedImage(std::move(image), 1);
}

// Face cells: stride 8 row 10 column 20 (score 0.9, 64 × 32 pixels), the
// top-left cell of stride 32 (score 0.8, centred on the corner), and a cell of
// stride 16 whose score 0.4 lies below the thresholds used.
constexpr char kFaces[] =
    R"({"kind": "face", "values": {"cls_8": [[820, 0.81]], "obj_8": [[820, 1]],
        "bbox_8": [[3280, 0.5], [3281, 0.5], [3282, 2.0794415416798357], [3283, 1.3862943611198906]],
        "cls_32": [[0, 1]], "obj_32": [[0, 0.64]], "bbox_32": [[2, 0.6931471805599453], [3, 0.6931471805599453]],
        "cls_16": [[5, 0.16]], "obj_16": [[5, 1]]}})";

// Animal cells: a cat at stride 8 (row 20, column 30, score 0.8, even
// distributions), a dog at stride 16 on nearly the same spot (0.7), a second
// cat at stride 32 overlapping the first (0.6, distances of one bin), and a
// cell whose best class is a person although its cat score is high.
constexpr char kAnimals[] =
    R"({"kind": "animal", "values": {"792": [[85615, 0.8], [15, 0.8], [0, 0.9]],
        "814": [[22016, 0.7]],
        "836": [[5775, 0.6]],
        "839": [[2305, 30], [2313, 30], [2321, 30], [2329, 30]]}})";

// Run's outcome as one value: its detections, or its error.
Result<std::vector<Detection>> Detected(Detector& detector, const Context& ctx,
                                        const media::OrientedImage& image, double threshold) {
  DetectorRun run = detector.Run(ctx, image, threshold);
  if (!run.status) return Fail(run.status.error());
  return std::move(run.detections);
}

class DetectorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TestDir;
    models_ = new std::map<std::string, std::string>;
    pins_ = new DetectorPins;
    auto make = [](const std::string& name, const std::string& spec) {
      std::string path = *dir_ / (name + ".onnx");
      auto digest = testing::WriteTestDetector(path, spec);
      ASSERT_TRUE(digest) << digest.error().message();
      (*models_)[name] = *digest;
    };
    make("faces", kFaces);
    make("animals", kAnimals);
    make("blue", R"({"kind": "face", "values": {"cls_8": [[820, 1]]}, "blue": ["obj_8", 820]})");
    make("bad_faces", R"({"kind": "face", "shapes": {"cls_16": [1, 10, 1]}})");
    make("bad_animals", R"({"kind": "animal", "shapes": {"817": [1, 676, 31]}})");
  }
  static void TearDownTestSuite() {
    delete pins_;
    delete models_;
    delete dir_;
  }

  std::unique_ptr<Detector> Open(std::string_view kind, const std::string& name) {
    DetectorPins pins{.face = models_->at(name), .animal = models_->at(name)};
    auto detector = OpenDetector(kind, *dir_ / (name + ".onnx"), VELLORA_TEST_RUNTIME, pins);
    EXPECT_TRUE(detector) << detector.error().message();
    return detector ? std::move(*detector) : nullptr;
  }

  static TestDir* dir_;
  static std::map<std::string, std::string>* models_;
  static DetectorPins* pins_;
};
TestDir* DetectorTest::dir_ = nullptr;
std::map<std::string, std::string>* DetectorTest::models_ = nullptr;
DetectorPins* DetectorTest::pins_ = nullptr;

TEST_F(DetectorTest, OnlyThePinnedFileOfTheKindPasses) {
  const std::string faces = *dir_ / "faces.onnx";
  DetectorPins pinned{.face = models_->at("faces"), .animal = models_->at("animals")};
  EXPECT_TRUE(CheckDetector("face", faces, pinned));
  struct Case {
    std::string_view kind;
    std::string path;
    DetectorPins pins;
    std::string message;
  } cases[] = {
      {"person", faces, pinned, "unknown detector"},
      {"animal", faces, pinned, "detector does not match the pinned model"},
      {"face", faces, DetectorPins::Built(), "detector does not match the pinned model"},
      {"face",
       faces,
       {.face = std::string(64, '0'), .animal = ""},
       "detector does not match the pinned model"},
      {"face", *dir_ / "absent.onnx", pinned, "open " + (*dir_ / "absent.onnx")},
  };
  for (const Case& c : cases) {
    auto checked = CheckDetector(c.kind, c.path, c.pins);
    ASSERT_FALSE(checked) << c.kind << " " << c.path;
    EXPECT_THAT(checked.error().message(), HasSubstr(c.message));
  }
  auto opened = OpenDetector("animal", faces, VELLORA_TEST_RUNTIME, pinned);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "detector does not match the pinned model");
}

TEST_F(DetectorTest, FacesAreDecodedAsFractionsOfTheSqueezedImage) {
  auto detector = Open("face", "faces");
  ASSERT_TRUE(detector);
  // A wide picture: the model sees it squeezed, so fractions of its input
  // are fractions of the picture.
  auto found = Detected(*detector, Context(), Solid(4000, 1000, 90, 90, 90), 0.5);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 2u);
  const Detection& first = (*found)[0];
  EXPECT_EQ(first.name, "face");
  EXPECT_NEAR(first.score, 0.9, 1e-6);
  EXPECT_NEAR(first.box[0], 132.0 / 640, 1e-6);
  EXPECT_NEAR(first.box[1], 68.0 / 640, 1e-6);
  EXPECT_NEAR(first.box[2], 0.1, 1e-6);  // 400 of the 4000 pixels
  EXPECT_NEAR(first.box[3], 0.05, 1e-6);
  // The corner face starts outside the picture and is cut at its edges.
  const Detection& corner = (*found)[1];
  EXPECT_NEAR(corner.score, 0.8, 1e-6);
  EXPECT_EQ(corner.box[0], 0);
  EXPECT_EQ(corner.box[1], 0);
  EXPECT_NEAR(corner.box[2], 32.0 / 640, 1e-6);
  EXPECT_NEAR(corner.box[3], 32.0 / 640, 1e-6);

  auto lower = Detected(*detector, Context(), Solid(50, 50, 0, 0, 0), 0.3);
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->size(), 3u);
  EXPECT_TRUE(Detected(*detector, Context(), Solid(50, 50, 0, 0, 0), 0.95)->empty());
}

TEST_F(DetectorTest, TheFirstInputPlaneIsBlue) {
  auto detector = Open("face", "blue");
  ASSERT_TRUE(detector);
  auto blue = Detected(*detector, Context(), Solid(64, 64, 0, 0, 255), 0.5);
  ASSERT_TRUE(blue) << blue.error().message();
  ASSERT_EQ(blue->size(), 1u);
  EXPECT_NEAR((*blue)[0].score, 1.0, 1e-3);
  auto red = Detected(*detector, Context(), Solid(64, 64, 255, 0, 0), 0.5);
  ASSERT_TRUE(red);
  EXPECT_TRUE(red->empty());
}

TEST_F(DetectorTest, AnimalsKeepCatsAndDogsApartAndIgnorePeople) {
  auto detector = Open("animal", "animals");
  ASSERT_TRUE(detector);
  auto found = Detected(*detector, Context(), Solid(300, 200, 30, 60, 90), 0.5);
  ASSERT_TRUE(found) << found.error().message();
  // The second cat overlaps the first (IoU about 0.59) and goes; the dog on
  // the same spot stays; the person's cell gives nothing.
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].name, "cat");
  EXPECT_NEAR((*found)[0].score, 0.8, 1e-6);
  const double d = 3.5 * 8;
  EXPECT_NEAR((*found)[0].box[0], (30.5 * 8 - 0.5 - d) / 416, 1e-6);
  EXPECT_NEAR((*found)[0].box[1], (20.5 * 8 - 0.5 - d) / 416, 1e-6);
  EXPECT_NEAR((*found)[0].box[2], 2 * d / 416, 1e-6);
  EXPECT_EQ((*found)[1].name, "dog");
  EXPECT_NEAR((*found)[1].box[2], 2 * 3.5 * 16 / 416, 1e-6);
  // Below the cat's score only the cat and the dog are above this threshold.
  auto high = Detected(*detector, Context(), Solid(8, 8, 0, 0, 0), 0.75);
  ASSERT_TRUE(high);
  ASSERT_EQ(high->size(), 1u);
  EXPECT_EQ((*high)[0].name, "cat");
}

TEST_F(DetectorTest, WrongOutputShapesAreRefused) {
  for (auto [kind, name, message] :
       {std::tuple{"face", "bad_faces", "wrong YuNet tensor shape"},
        std::tuple{"animal", "bad_animals", "wrong NanoDet tensor shape"}}) {
    auto detector = Open(kind, name);
    ASSERT_TRUE(detector);
    auto found = Detected(*detector, Context(), Solid(16, 16, 1, 2, 3), 0.5);
    ASSERT_FALSE(found) << name;
    EXPECT_EQ(found.error().message(), message);
  }
}

TEST_F(DetectorTest, CancelledAndClosedDetectorsDoNotRun) {
  auto detector = Open("face", "faces");
  ASSERT_TRUE(detector);
  CancelScope scope;
  scope.Cancel();
  DetectorRun cancelled = detector->Run(scope.context(), Solid(16, 16, 1, 2, 3), 0.5);
  ASSERT_FALSE(cancelled.status);
  EXPECT_TRUE(cancelled.status.error().IsCancelled());
  EXPECT_TRUE(cancelled.detections.empty());
  detector->Close();
  EXPECT_FALSE(Detected(*detector, Context(), Solid(16, 16, 1, 2, 3), 0.5));
}

// A cancellation that arrives while the detector works is reported with the
// detections it found.
TEST_F(DetectorTest, ACancellationDuringTheRunComesWithTheDetections) {
  auto detector = Open("face", "faces");
  ASSERT_TRUE(detector);
  const media::OrientedImage image = Solid(3000, 2000, 90, 90, 90);
  bool seen = false;
  for (int attempt = 0; attempt < 20 && !seen; ++attempt) {
    CancelScope scope;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      scope.Cancel();
    });
    DetectorRun run = detector->Run(scope.context(), image, 0.5);
    canceller.join();
    // Cancelled before the run began: no detections; finished before the
    // cancellation: no error; otherwise both faces and the cancellation.
    if (run.status) {
      EXPECT_EQ(run.detections.size(), 2u);
      continue;
    }
    ASSERT_TRUE(run.status.error().IsCancelled());
    if (run.detections.empty()) continue;
    EXPECT_EQ(run.detections.size(), 2u);
    seen = true;
  }
  EXPECT_TRUE(seen) << "no cancellation arrived while the detector worked";
}

// The detector's input is made by the encoders' resampling: each Lanczos
// pass rounds to 8 bits. In a picture whose odd rows alternate blue 10 and
// 11, halving rounds those rows to 11 and then the rows 10 and 11 to 11;
// resampling in one go without the 8-bit step would give 10.25.
TEST_F(DetectorTest, TheInputIsTheEncodersEightBitLanczosPasses) {
  auto detector = Open("face", "blue");
  ASSERT_TRUE(detector);
  media::Image picture = media::Image::Blank(1280, 1280);
  for (int y = 0; y < 1280; ++y) {
    for (int x = 0; x < 1280; ++x) {
      uint8_t* p = &picture.rgba[(size_t(y) * 1280 + size_t(x)) * 4];
      p[2] = uint8_t(10 + (x % 2) * (y % 2));
      p[3] = 255;
    }
  }
  const media::OrientedImage image(std::move(picture), 1);
  const std::unique_ptr<uint8_t[]> squeezed = ResizeSquare(image, 640);
  double blue = 0;
  for (size_t i = 0; i < size_t(640) * 640; ++i) blue += squeezed[i * 4 + 2];
  blue /= 640.0 * 640.0;
  EXPECT_NEAR(blue, 11, 0.05);
  auto found = Detected(*detector, Context(), image, 0.05);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_NEAR((*found)[0].score, std::sqrt(blue / 255), 1e-5);
}

Detection Box(std::string name, double score, double l, double t, double w, double h) {
  return {.name = std::move(name), .score = score, .box = {l, t, w, h}};
}

TEST(SuppressTest, OverlapsAboveTheThresholdWithinOneName) {
  // IoU 0.5 of two cats: the better stays.
  auto cats = suppress({Box("cat", 0.6, 0, 0, 1, 1), Box("cat", 0.9, 0, 0, 1, 0.5)}, 0.35);
  ASSERT_EQ(cats.size(), 1u);
  EXPECT_EQ(cats[0].score, 0.9);
  // Another name on the same spot stays.
  EXPECT_EQ(suppress({Box("cat", 0.6, 0, 0, 1, 1), Box("dog", 0.5, 0, 0, 1, 1)}, 0.35).size(), 2u);
  // Exactly at the threshold is not above it.
  EXPECT_EQ(suppress({Box("face", 0.6, 0, 0, 1, 1), Box("face", 0.5, 0, 0, 1, 0.35)}, 0.35).size(),
            2u);
  // Empty boxes divide by the smallest union instead of zero.
  EXPECT_EQ(suppress({Box("face", 0.6, 0, 0, 0, 0), Box("face", 0.5, 0, 0, 0, 0)}, 0.35).size(),
            2u);
}

TEST(SuppressTest, KeepsTheFiftyBestInStableOrder) {
  std::vector<Detection> faces;
  for (int i = 0; i < 60; ++i)
    faces.push_back(Box("face", (i % 30) / 100.0 + 0.5, i * 0.01, 0, 0.005, 0.1));
  auto kept = suppress(faces, 0.35);
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept.back().score, 0.5 + 5 / 100.0);
  // Equal scores keep their order: the earlier box first.
  EXPECT_EQ(kept[0].box[0], 29 * 0.01);
  EXPECT_EQ(kept[1].box[0], 59 * 0.01);
}

TEST(DistributionTest, SoftmaxWeightedMeanBin) {
  const float even[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_DOUBLE_EQ(distribution(even), 3.5);
  const float peaked[8] = {0, 0, 0, 0, 0, 80, 0, 0};
  EXPECT_NEAR(distribution(peaked), 5, 1e-9);
  const float two[8] = {-1000, 7, 7, -1000, -1000, -1000, -1000, -1000};
  EXPECT_DOUBLE_EQ(distribution(two), 1.5);
}

}  // namespace
}  // namespace vellora::vision
