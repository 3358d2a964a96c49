/*
 * Runs the encoder on generated models with the real runtime library. The suite set-up generates
 * models for both families, signs them into packs and installs these, so that the tests can open
 * them by names such as "clip/slow". The tests then check that words match pictures of their
 * colour, and cover input limits, the self-test, closing, cancellation and the checks on the
 * runtime library. The last test needs a process in which the real runtime has not been loaded
 * yet.
 */
#include "internal/vision/encoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/test_dir.h"
#include "internal/vision/onnx_runtime.h"
#include "internal/vision/pixels.h"
#include "internal/vision/testing/pack_builder.h"
#include "internal/vision/testing/run_tool.h"
#include "internal/vision/testing/tokenizers.h"

namespace vellora::vision {
namespace {

using namespace std::chrono_literals;

// Colour words whose letter pairs appear in no other word, so that the
// fixture's merge table spells each as one token.
const std::vector<std::string> kWords = {"red", "lime", "blue", "a", "photo", "of", "photograph"};

// One pixel takes four bytes, red, green, blue and alpha, so a 2 by 2 picture fills 16 bytes.
// Leaving out the alpha gives an opaque picture.
media::OrientedImage Flat(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  media::Image image = media::Image::Blank(w, h);
  for (size_t i = 0; i < image.rgba.size(); i += 4) {
    image.rgba[i] = r, image.rgba[i + 1] = g, image.rgba[i + 2] = b, image.rgba[i + 3] = a;
  }
  return media::OrientedImage(std::move(image), 1);
}

// Generated models and installed packs for both families, made once.
class EncoderTest : public ::testing::Test {
 protected:
  // Two families times three image models give six packs, stored under keys such as
  // "siglip2/grey_zero". They are made once and shared because the tests only read them.
  static void SetUpTestSuite() {
    dir_ = new TestDir();
    key_ = new testing::KeyPair();
    packs_ = new std::map<std::string, Pack>();
    auto clip = testing::MakeClipFiles(kWords);
    auto sp = testing::MakeSentencePiece(kWords);
    // SentencePiece marks the start of a word with this prefix, where the CLIP vocabulary marks
    // its end with a suffix; the look-ups below therefore spell "red" differently for the two
    // families.
    const std::string space = "\xE2\x96\x81";
    Generate("clip", std::to_string(clip.ids.at("red</w>")) + "," +
                         std::to_string(clip.ids.at("lime</w>")) + "," +
                         std::to_string(clip.ids.at("blue</w>")));
    Generate("siglip2", std::to_string(sp.ids.at(space + "red")) + "," +
                            std::to_string(sp.ids.at(space + "lime")) + "," +
                            std::to_string(sp.ids.at(space + "blue")));
    for (const char* family : {"clip", "siglip2"}) {
      for (const char* image : {"image", "grey_zero", "slow"}) {
        testing::PackBuilder pack(family);
        std::string models = *dir_ / "models";
        pack.Member("image.onnx", ReadFileForTest(models + "/" + family + "_" + image + ".onnx"));
        pack.Member("text.onnx", ReadFileForTest(models + "/" + family + "_text.onnx"));
        if (std::string(family) == "clip") {
          pack.Member("vocab.json", clip.vocab_json).Member("merges.txt", clip.merges_txt);
        } else {
          pack.Member("tokenizer.model", sp.model);
        }
        std::string zip = *dir_ / (std::string(family) + image + ".zip");
        testing::WriteZip(zip, pack.Entries(*key_));
        // The family is passed as the expected model, so Install also fails if the manifest names
        // the other one.
        auto installed =
            Install(Context(), zip, *dir_ / "installed", key_->public_key(), family, nullptr);
        ASSERT_TRUE(installed) << installed.error().message();
        (*packs_)[std::string(family) + "/" + image] = *installed;
      }
    }
  }
  static void TearDownTestSuite() {
    delete packs_;
    delete key_;
    delete dir_;
  }
  static void Generate(const std::string& family, const std::string& ids) {
    Status made = testing::RunPythonTool(
        VELLORA_TEST_MODEL_TOOL, {"--out", *dir_ / "models", "--family", family, "--colour-ids",
                                  ids, "--slow-steps", "400"});
    ASSERT_TRUE(made) << made.error().message();
  }

  std::unique_ptr<Encoder> OpenOrDie(const std::string& name) {
    auto encoder = OpenEncoder(Context(), VELLORA_TEST_RUNTIME, packs_->at(name));
    // ASSERT_TRUE returns without a value and so cannot be used in a function that returns one;
    // the caller gets nullptr and asserts on it.
    EXPECT_TRUE(encoder) << encoder.error().message();
    return encoder ? std::move(*encoder) : nullptr;
  }

  static TestDir* dir_;
  static testing::KeyPair* key_;
  static std::map<std::string, Pack>* packs_;
};
TestDir* EncoderTest::dir_ = nullptr;
testing::KeyPair* EncoderTest::key_ = nullptr;
std::map<std::string, Pack>* EncoderTest::packs_ = nullptr;

// The text "a photo of red" must rank first for a mostly red picture, here (230, 20, 30), and
// likewise for lime and blue. Vectors are scaled with Unit first because the encoder returns the
// raw output.
TEST_F(EncoderTest, ColourWordsMeetPicturesOfThatColour) {
  for (const char* family : {"clip", "siglip2"}) {
    auto encoder = OpenOrDie(std::string(family) + "/image");
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->descriptor().id, family);
    EXPECT_EQ(encoder->Space(), packs_->at(std::string(family) + "/image").space);
    std::vector<Rule> rules;
    for (const char* colour : {"red", "lime", "blue"}) {
      auto text = encoder->Text(Context(), std::string("a photo of ") + colour);
      ASSERT_TRUE(text) << text.error().message();
      EXPECT_EQ(text->size(), size_t(encoder->descriptor().dimension));
      rules.push_back({colour, colour, *Unit(*text), 2});
    }
    for (auto [colour, r, g, b] : {std::tuple{"red", 230, 20, 30}, std::tuple{"lime", 10, 200, 40},
                                   std::tuple{"blue", 20, 30, 240}}) {
      auto image = encoder->Image(Context(), Flat(40, 30, uint8_t(r), uint8_t(g), uint8_t(b)));
      ASSERT_TRUE(image) << image.error().message();
      EXPECT_EQ(Rank(*Unit(*image), rules).front().id, colour) << family;
    }
  }
}

// With an alpha of 0, colour premultiplied by alpha is 255 * 0 / 255 = 0, so the hidden red must
// leave no trace and the two vectors must be exactly equal.
TEST_F(EncoderTest, ATransparentPictureEmbedsLikeABlackOne) {
  auto encoder = OpenOrDie("clip/image");
  ASSERT_TRUE(encoder);
  auto clear = encoder->Image(Context(), Flat(17, 9, 255, 0, 0, 0));
  auto black = encoder->Image(Context(), Flat(17, 9, 0, 0, 0));
  ASSERT_TRUE(clear && black);
  EXPECT_EQ(*clear, *black);
}

// An input prepared apart (as a run's workers do) embeds exactly like the
// picture; an input made for the other family's size is refused.
TEST_F(EncoderTest, APreparedInputEmbedsLikeItsPicture) {
  auto clip = OpenOrDie("clip/image");
  auto siglip = OpenOrDie("siglip2/image");
  ASSERT_TRUE(clip && siglip);
  media::OrientedImage picture = Flat(40, 30, 200, 60, 20);
  auto direct = clip->Image(Context(), picture);
  auto prepared = clip->ImagePixels(Context(), Pixels(picture, clip->descriptor()));
  ASSERT_TRUE(direct && prepared);
  // Equality is exact because Image itself just runs Pixels and hands the result to ImagePixels.
  EXPECT_EQ(*direct, *prepared);
  for (const auto& pixels : {Pixels(picture, siglip->descriptor()), std::vector<float>{}}) {
    auto wrong = clip->ImagePixels(Context(), pixels);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "invalid image input");
  }
}

// A zero vector has no direction, so Unit refuses it in Run while OpenEncoder is trying the grey
// image, and no encoder is returned.
TEST_F(EncoderTest, AModelThatGivesZeroForGreyFailsTheSelfTest) {
  auto encoder = OpenEncoder(Context(), VELLORA_TEST_RUNTIME, packs_->at("clip/grey_zero"));
  ASSERT_FALSE(encoder);
  EXPECT_EQ(encoder.error().message(), "invalid embedding norm");
}

TEST_F(EncoderTest, TextLimitsAndClosing) {
  auto encoder = OpenOrDie("siglip2/image");
  ASSERT_TRUE(encoder);
  // The limit counts bytes and includes 2048; one byte more is refused before the tokenizer sees
  // it.
  EXPECT_TRUE(encoder->Text(Context(), std::string(2048, 'a')));
  EXPECT_EQ(encoder->Text(Context(), std::string(2049, 'a')).error().message(),
            "invalid or cancelled text input");
  CancelScope cancelled;
  cancelled.Cancel();
  EXPECT_EQ(encoder->Text(cancelled.context(), "red").error().message(),
            "invalid or cancelled text input");
  EXPECT_TRUE(encoder->Image(cancelled.context(), Flat(2, 2, 1, 2, 3)).error().IsCancelled());
  ASSERT_TRUE(encoder->Close());
  EXPECT_EQ(encoder->Text(Context(), "red").error().message(), "model was unloaded");
  EXPECT_EQ(encoder->Image(Context(), Flat(2, 2, 1, 2, 3)).error().message(), "model was unloaded");
}

// The CPU time of this process so far: unlike the wall clock it does not
// grow while other programs have the cores.
std::chrono::nanoseconds ProcessCPUTime() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

TEST_F(EncoderTest, CancellationEndsARunningInferencePromptly) {
  // Opening runs the slow model once in full: the work a run that ignored
  // its cancellation would still do.
  const auto opening = ProcessCPUTime();
  auto encoder = OpenOrDie("clip/slow");
  ASSERT_TRUE(encoder);
  // This also holds the cost of loading and of the text check, summed over the threads of the
  // process. If opening took 2 s, the run is cancelled after 0.2 s and must end with less than 1 s
  // spent.
  const auto full_run = ProcessCPUTime() - opening;
  CancelScope scope;
  // Without this flag a run that ended early would leave the canceller waiting for CPU time that a
  // sleeping process hardly uses, and the join would hang.
  std::atomic<bool> finished{false};
  const auto started = ProcessCPUTime();
  std::thread canceller([&] {
    // Cancels once the model has done a tenth of a full run's work, so the
    // run is under way however slowly the machine runs it.
    while (!finished && ProcessCPUTime() - started < full_run / 10)
      std::this_thread::sleep_for(1ms);
    scope.Cancel();
  });
  auto result = encoder->Image(scope.context(), Flat(64, 64, 100, 100, 100));
  finished = true;
  canceller.join();
  const auto spent = ProcessCPUTime() - started;
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().IsCancelled()) << result.error().message();
  EXPECT_LT(spent, full_run / 2) << "the run went on after its cancellation";
  EXPECT_TRUE(encoder->Text(Context(), "red"));  // still usable
}

TEST_F(EncoderTest, RuntimeLocationIsChecked) {
  const Pack& pack = packs_->at("clip/image");
  // Both calls fail before ort::Initialize is reached, so they load no library.
  EXPECT_EQ(OpenEncoder(Context(), "runtime/libonnxruntime.so.1", pack).error().message(),
            "ONNX Runtime path must be absolute");
  EXPECT_EQ(OpenEncoder(Context(), *dir_ / "none/libonnxruntime.so.1", pack).error().message(),
            "ONNX Runtime 1.31.1 is not installed alongside the application");
  EXPECT_TRUE(RuntimePath().ends_with("/runtime/libonnxruntime.so.1"));
}

TEST_F(EncoderTest, AnotherRuntimeVersionIsRefused) {
  // Initialize loads a library only while the process has no environment; once the real one is in
  // use, the fake path would be ignored and the refusal could not be seen.
  if (ort::Environment()) GTEST_SKIP() << "the real runtime is already loaded in this process";
  auto encoder = OpenEncoder(Context(), VELLORA_TEST_FAKE_RUNTIME, packs_->at("clip/image"));
  ASSERT_FALSE(encoder);
  EXPECT_EQ(encoder.error().message(), "expected ONNX Runtime 1.31.1, got 1.2.3");
}

}  // namespace
}  // namespace vellora::vision
