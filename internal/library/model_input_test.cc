#include "internal/library/model_input.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>

#include "internal/base/test_dir.h"
#include "internal/base/uuid.h"
#include "internal/catalog/categories.h"
#include "internal/catalog/embeddings.h"
#include "internal/catalog/runs.h"
#include "internal/library/categorize.h"
#include "internal/library/indexing.h"
#include "internal/library/review.h"
#include "internal/library/tagging.h"
#include "internal/library/test_encoder.h"
#include "internal/media/decode.h"
#include "internal/vision/pixels.h"

namespace vellora::library {
namespace {

namespace fs = std::filesystem;

// One input the model was given, and the vector it answered.
struct Encoded {
  std::vector<float> input;
  vision::Vector vector;
};

// Hands every input on to the colour encoder and keeps it with its vector.
// A picture handed over whole (Image) has skipped the model input that
// every path must make, and fails the test.
class RecordingEncoder : public vision::Encoder {
 public:
  explicit RecordingEncoder(vision::Encoder& inner) : inner_(inner) {}
  Status Close() override { return Ok(); }
  const vision::Descriptor& descriptor() const override { return inner_.descriptor(); }
  const std::string& Space() const override { return inner_.Space(); }
  Result<vision::Vector> Text(const Context& ctx, std::string_view text) override {
    return inner_.Text(ctx, text);
  }
  Result<vision::Vector> Image(const Context& ctx, const media::OrientedImage& image) override {
    ADD_FAILURE() << "a picture reached the model without its model input";
    return inner_.Image(ctx, image);
  }
  Result<vision::Vector> ImagePixels(const Context& ctx,
                                     const std::vector<float>& pixels) override {
    auto vector = inner_.ImagePixels(ctx, pixels);
    std::lock_guard lock(mu_);
    encoded_.push_back({pixels, vector.value_or(vision::Vector{})});
    return vector;
  }
  // What the model was given since the last call.
  std::vector<Encoded> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(encoded_, {});
  }

 private:
  vision::Encoder& inner_;
  std::mutex mu_;
  std::vector<Encoded> encoded_;
};

// Bit for bit, so that even -0 and 0 or two NaNs of other payloads differ.
bool SameBits(std::span<const float> a, std::span<const float> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Real camera files: a 4032 × 3024 JPEG, which the model's decode takes at
// a reduced scale, and one stored sideways with orientation 6.
class ModelInputTest : public ColourEncoderTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    ColourEncoderTest::SetUp();
    file_ = fs::path(GetParam()).filename();
    fs::create_directories(photos_ / "in");
    fs::copy_file(std::string(VELLORA_CORPUS_DIR) + "/" + GetParam(), photos_ / ("in/" + file_));
    bytes_ = ReadFileForTest(photos_ / ("in/" + file_));
    ASSERT_FALSE(bytes_.empty());
  }

  // The one input of the step just done, checked against the first one
  // seen in this test: the same tensor and the same vector, bit for bit.
  void ExpectTheSameInput(const char* step) {
    SCOPED_TRACE(step);
    std::vector<Encoded> taken = recorder_.Take();
    ASSERT_EQ(taken.size(), 1u);
    ASSERT_FALSE(taken[0].vector.empty());
    if (!first_) {
      first_ = std::move(taken[0]);
      return;
    }
    EXPECT_TRUE(SameBits(taken[0].input, first_->input)) << "the model's input differs";
    EXPECT_TRUE(SameBits(taken[0].vector, first_->vector)) << "the embedding differs";
  }
  // Runs a categorisation over the folder and checks its one input.
  void Categorize(const char* step) {
    auto root = catalog::RecognizePath(photos_ / "in").value();
    catalog::RunSpec spec{.id = NewUUID(),
                          .space = encoder_->Space(),
                          .model = "colour",
                          .revision = catalog::GetReviewVersion(*store_).value().rules,
                          .rule_count = 1,
                          .workers = 2,
                          .roots = {{root, true}}};
    auto plan = PreviewRun(Context(), *store_, {}, spec);
    ASSERT_TRUE(plan) << plan.error().message();
    auto job = catalog::CreateRun(*store_, plan->spec, plan->items);
    ASSERT_TRUE(job) << job.error().message();
    ASSERT_TRUE(RunCategorize(Context(), *store_, reviews_, &recorder_, *job, [] {}));
    ASSERT_EQ(job->failed, 0) << job->detail;
    ExpectTheSameInput(step);
  }
  // The photo's stored embedding, then moved to another space so that the
  // next path computes it afresh.
  std::string TakeEmbedding() {
    catalog::Photo photo = catalog::FindByName(*store_, file_, 1).value().at(0);
    auto stored = catalog::GetEmbedding(*store_, photo.id, encoder_->Space());
    EXPECT_TRUE(stored) << stored.error().message();
    EXPECT_TRUE(catalog::PutEmbedding(*store_, photo.id, "elsewhere", "none"));
    return stored.value_or("");
  }

  TestDir photos_;
  std::string file_;
  std::string bytes_;
  RecordingEncoder recorder_{*encoder_};
  ReviewCache reviews_;
  std::optional<Encoded> first_;
};

TEST_P(ModelInputTest, EveryPathGivesTheModelTheSameInputAndGetsTheSameEmbedding) {
  // The decode for the model is reduced, never the full picture, and still
  // leaves twice the model's input edge.
  const vision::Descriptor& model = encoder_->descriptor();
  auto picture = DecodeForModel(bytes_, file_, model);
  ASSERT_TRUE(picture) << picture.error().message();
  const media::OrientedImage& upright = picture->decoded().image;
  const int longer = std::max(upright.Width(), upright.Height());
  EXPECT_GE(longer, 2 * model.pixels);
  EXPECT_LT(longer,
            std::max(picture->decoded().metadata.width, picture->decoded().metadata.height));

  // A category with the photo as its example, so that its rule encodes it.
  catalog::Category category;
  category.name = "example";
  category.query = "a photo of red";
  category.clip = category.siglip = 2;
  category.id = catalog::SaveCategory(*store_, category).value();
  ASSERT_TRUE(catalog::AddExample(*store_, category.id, file_, bytes_));
  ASSERT_TRUE(reviews_.Rules(Context(), *store_, recorder_));
  ExpectTheSameInput("the category example");

  // A run over a file the catalog does not know: decoded, thumbnailed and
  // encoded on its preparation workers.
  Categorize("a run over a new file");
  const std::string from_new_run = TakeEmbedding();

  catalog::Job index{.id = NewUUID(), .kind = "index"};
  ASSERT_TRUE(Reindex(Context(), *store_, recorder_, {}, index, [] {}));
  ASSERT_EQ(index.failed, 0) << index.detail;
  ExpectTheSameInput("the index job");
  const std::string from_index = TakeEmbedding();
  // As import's observer analyses one photo.
  ASSERT_TRUE(
      Analyze(Context(), *store_, recorder_, {}, catalog::FindByName(*store_, file_, 1)->at(0)));
  ExpectTheSameInput("the analysis of one photo");
  const std::string from_analysis = TakeEmbedding();

  // A run over a catalogued photo that lacks a vector.
  Categorize("a run over a known photo");
  const std::string from_known_run = TakeEmbedding();
  EXPECT_EQ(from_new_run, vision::EncodeEmbedding(first_->vector));
  EXPECT_EQ(from_index, from_new_run);
  EXPECT_EQ(from_analysis, from_new_run);
  EXPECT_EQ(from_known_run, from_new_run);

  auto tagger = NewTagger(Context(), *store_, &recorder_, {}, {});
  ASSERT_TRUE(tagger) << tagger.error().message();
  ASSERT_TRUE((*tagger)->Tag(Context(), true, catalog::FindByName(*store_, file_, 1)->at(0)));
  ExpectTheSameInput("tagging");

  // The reference image of a search, whole and through a crop of all of it.
  ASSERT_TRUE(Query(Context(), recorder_, "", &*picture));
  ExpectTheSameInput("a search reference");
  ASSERT_TRUE(Query(Context(), recorder_, "", &*picture, {.x = 0, .y = 0, .w = 1, .h = 1}));
  ExpectTheSameInput("a search reference cropped to all of it");

  // A crop is taken from the same decode, in fractions of the upright
  // picture.
  const Crop left{.x = 0, .y = 0, .w = 0.5, .h = 1};
  ASSERT_TRUE(Query(Context(), recorder_, "", &*picture, left));
  std::vector<Encoded> cropped = recorder_.Take();
  ASSERT_EQ(cropped.size(), 1u);
  auto part = CropImage(upright, left.x, left.y, left.w, left.h).value();
  EXPECT_EQ(part.Width(), (upright.Width() + 1) / 2);
  EXPECT_EQ(part.Height(), upright.Height());
  EXPECT_TRUE(SameBits(cropped[0].input, vision::Pixels(part, model)));
  EXPECT_FALSE(SameBits(cropped[0].input, first_->input));
}

INSTANTIATE_TEST_SUITE_P(CameraFiles, ModelInputTest,
                         ::testing::Values("exif-samples/jpg/tests/42_IndexError.jpg",
                                           "orientation/Landscape_6.jpg"),
                         [](const auto& param) { return fs::path(param.param).stem().string(); });

}  // namespace
}  // namespace vellora::library
