/*
 * Tests the tag options, the OCR table parser, the external OCR run and the tagger, from single
 * functions up to whole imports. The OCR tests put shell scripts in place of the real program, so
 * exit codes, signals, output size and timing are under the test's control. The tagger tests
 * import small generated pictures into a catalog, run a tagger on them and read back the stored
 * tags and revisions. Encoders and detector files are made once and shared by those tests, while
 * photo folders belong to one test. Runs of the text source are counted through a log file that
 * the script appends to.
 */
#include "internal/library/tagging.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/uuid.h"
#include "internal/catalog/categories.h"
#include "internal/catalog/tags.h"
#include "internal/catalog/test_store.h"
#include "internal/library/import.h"
#include "internal/media/test_images.h"
#include "internal/vision/pack.h"
#include "internal/vision/testing/detectors.h"
#include "internal/vision/testing/label_pack.h"

namespace vellora::library {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Encodes a picture of one colour. With the label pack the colour decides the scene label, so a
// test picks its expected tag by picking r, g and b.
std::string Flat(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> rgb;
  for (int i = 0; i < w * h; ++i) rgb.insert(rgb.end(), {r, g, b});
  return media::testing::EncodeJpeg(w, h, rgb);
}

// Black capitals of a 5 × 7 bitmap font on white, each dot `scale` pixels.
std::string Lettering(const std::string& line, int scale) {
  // Seven rows of five dots per letter, '1' being ink. Just the letters the tests need are here;
  // font.at throws for others, so a new text may need new glyphs.
  static const std::map<char, std::array<const char*, 7>> font = {
      {'A', {"01110", "10001", "10001", "11111", "10001", "10001", "10001"}},
      {'B', {"11110", "10001", "10001", "11110", "10001", "10001", "11110"}},
      {'G', {"01110", "10001", "10000", "10111", "10001", "10001", "01111"}},
      {'H', {"10001", "10001", "10001", "11111", "10001", "10001", "10001"}},
      {'I', {"01110", "00100", "00100", "00100", "00100", "00100", "01110"}},
      {'L', {"10000", "10000", "10000", "10000", "10000", "10000", "11111"}},
      {'O', {"01110", "10001", "10001", "10001", "10001", "10001", "01110"}},
      {'R', {"11110", "10001", "10001", "11110", "10100", "10010", "10001"}},
      {'S', {"01111", "10000", "10000", "01110", "00001", "00001", "11110"}},
      {'T', {"11111", "00100", "00100", "00100", "00100", "00100", "00100"}},
      {'U', {"10001", "10001", "10001", "10001", "10001", "10001", "01110"}},
      {' ', {"00000", "00000", "00000", "00000", "00000", "00000", "00000"}},
  };
  // A letter takes 6 dots, 5 of glyph and 1 of gap, with 8 more dots across and 6 more down as a
  // margin. "HARBOUR LIGHTS" at scale 8 has 14 characters, giving 14 * 48 + 64 = 736 by 13 * 8 =
  // 104 pixels.
  const int w = int(line.size()) * 6 * scale + 8 * scale, h = 13 * scale;
  std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3, 255);
  for (size_t i = 0; i < line.size(); ++i) {
    const auto& glyph = font.at(line[i]);
    for (int y = 0; y < 7 * scale; ++y) {
      for (int x = 0; x < 5 * scale; ++x) {
        // Dividing by scale maps a pixel back to its font dot, so at scale 8 the pixels 0 to 7 all
        // read dot 0. The buffer starts white, and dots that are not ink are left alone.
        if (glyph[size_t(y / scale)][x / scale] != '1') continue;
        // Text starts 4 dots from the left and 3 from the top. At scale 8 the second letter (i =
        // 1) begins at x = 32 + 48 = 80 and y = 24.
        const size_t px = size_t(4 * scale + int(i) * 6 * scale + x), py = size_t(3 * scale + y);
        std::fill_n(&rgb[(py * size_t(w) + px) * 3], 3, 0);
      }
    }
  }
  return media::testing::EncodeJpeg(w, h, rgb);
}

media::OrientedImage Solid(int w, int h) {
  media::Image image = media::Image::Blank(w, h);
  // Fills the alpha bytes along with the colours, which makes the picture opaque white.
  std::fill(image.rgba.begin(), image.rgba.end(), 255);
  return media::OrientedImage(std::move(image), 1);
}

// A stand-in OCR program: a shell script with the given body.
std::string Script(const TestDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir / name;
  // The temporary stream closes at the end of this statement, so the script is completely written
  // before it is made executable and run.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// Counts newline characters. A file that does not exist gives 0, so a log that was never written
// reads as no runs.
int Lines(const std::string& path) {
  std::ifstream in(path);
  return int(
      std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

// The first case breaks both rules and must report the thresholds. NaN compares false with both
// bounds, so it is rejected only by a check that asks whether the value is inside the range. The
// last two cases show that 0.05, 1, 1 label and 30 labels are themselves allowed.
TEST(TagOptionsTest, ValidationChecksThresholdsFirst) {
  struct Case {
    TagOptions options;
    std::string message;
  } cases[] = {
      {{.classification = 0.04, .max_labels = 0}, "tag thresholds must be between 0.05 and 1"},
      {{.text = 1.0001}, "tag thresholds must be between 0.05 and 1"},
      {{.face = std::nan("")}, "tag thresholds must be between 0.05 and 1"},
      {{.max_labels = 0}, "choose 1 to 30 scene labels"},
      {{.max_labels = 31}, "choose 1 to 30 scene labels"},
      {{.classification = 1, .animal = 1, .face = 1, .text = 1, .max_labels = 30}, ""},
      {{.classification = 0.05, .animal = 0.05, .face = 0.05, .text = 0.05, .max_labels = 1}, ""},
  };
  for (const Case& c : cases) {
    Status valid = c.options.Validate();
    EXPECT_EQ(valid ? "" : valid.error().message(), c.message);
  }
}

TEST(TagOptionsTest, StoredJsonLiesOverTheDefaults) {
  auto partial = ParseTagOptions(R"({"maxLabels": 5})");
  ASSERT_TRUE(partial) << partial.error().message();
  EXPECT_EQ(partial->max_labels, 5);
  EXPECT_EQ(partial->classification, 0.25);
  EXPECT_EQ(partial->text, 0.5);
  EXPECT_FALSE(partial->auto_tag);
  // The full string pins the key order and number format as well as the values. The revision is a
  // digest of this text, so a change in either would make stored revisions stale.
  EXPECT_EQ(
      *ParseTagOptions("")->Json(),
      R"({"classification":0.25,"animal":0.5,"face":0.5,"text":0.5,"maxLabels":10,"auto":false})");
  // Values of the wrong type are errors and do not fall back to the default: a number for a flag,
  // a string for a score, a fraction for a count. So are a top level that is no object and text
  // that is cut off.
  for (const char* bad :
       {"[1]", R"({"auto": 1})", R"({"face": "0.5"})", R"({"maxLabels": 2.5})", "{"}) {
    EXPECT_FALSE(ParseTagOptions(bad)) << bad;
  }
  // Every setting is part of the revision.
  std::string base = *TagRevision({});
  // 64 characters is the length of a 256-bit digest in hexadecimal. Even the automatic tagging
  // flag changes it, so switching that flag makes tags stored under the old setting count as out
  // of date.
  EXPECT_EQ(base.size(), 64u);
  EXPECT_NE(*TagRevision({.max_labels = 9}), base);
  EXPECT_NE(*TagRevision({.auto_tag = true}), base);
  EXPECT_EQ(*TagRevision({}), base);
}

TEST(ParseOCRTest, WordsJoinByLineAndConfidence) {
  const std::string header =
      "level\tpage_num\tblock_num\tpar_num\tline_num\tword_"
      "num\tleft\ttop\twidth\theight\tconf\ttext\n";
  // Builds a row of the 12-column table at level 5, the word level. Page, block and paragraph stay
  // 1, so the line number alone decides which words belong together.
  auto word = [](const std::string& line, const std::string& conf, const std::string& text) {
    return "5\t1\t1\t1\t" + line + "\t1\t0\t0\t10\t10\t" + conf + "\t" + text + "\n";
  };
  std::string tsv = header + "4\t1\t1\t1\t1\t0\t0\t0\t10\t10\t-1\t\n" + word("1", "90", "HARBOUR") +
                    word("1", "70", "LIGHTS") + word("1", "49", "faint") + word("2", "80", "OPEN") +
                    word("2", "-1", "x") + word("2", "95", "   ") + word("2", "abc", "bad") +
                    "5\t1\t1\tshort\n" + word("3", "100.5", "over");
  auto tags = parseOCR(tsv, 0.5);
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].name, "text detected");
  EXPECT_EQ(tags[0].text, "HARBOUR LIGHTS\nOPEN");
  // The mean of the kept words on a scale of 0 to 1: (90 + 70 + 80) / 3 / 100 = 0.8. Dropped words
  // do not count in it.
  EXPECT_NEAR(tags[0].confidence, 0.8, 1e-12);
  EXPECT_THAT(parseOCR(header + word("1", "49", "faint"), 0.5), IsEmpty());
  EXPECT_THAT(parseOCR("garbage\n\n\t\t\t", 0.5), IsEmpty());
  // A score equal to the threshold is kept. There is no header row here, so the first row must not
  // be skipped just for being first.
  EXPECT_EQ(parseOCR(word("1", "49", "faint"), 0.49).size(), 1u);

  // The text stops after the word that crosses 16,000 bytes.
  std::string many;
  for (int i = 0; i < 2000; ++i) many += word("1", "90", "abcdefghijklmno");
  auto capped = parseOCR(many, 0.5);
  ASSERT_EQ(capped.size(), 1u);
  // After 1000 words the text has 15,000 + 999 = 15,999 bytes, still under the limit, so one more
  // space and word go in: 15,999 + 16 = 16,015.
  EXPECT_EQ(capped[0].text.size(), 16015u);  // 1001 words of 15 bytes and 1000 spaces
}

class OCRProgramTest : public ::testing::Test {
 protected:
  // The picture is blank and the threshold fixed, because the scripts decide the outcome whatever
  // image they are given.
  Result<std::vector<catalog::Tag>> Run(const std::string& program, const Context& ctx = Context(),
                                        OCRLimits limits = {}) {
    return OCR(ctx, program, Solid(40, 30), 0.5, limits);
  }
  TestDir dir_;
};

TEST_F(OCRProgramTest, FaultsOfTheProgramFailTheSource) {
  // Only the program that never ends meets a short limit: the others end on
  // their own however slowly the machine runs them.
  const OCRLimits short_limit{.timeout = std::chrono::milliseconds(300)};
  // The scripts cover a table without usable rows, which is a success with no tags, then a
  // non-zero exit, a signal, 3,000,000 bytes against the 2 MiB limit, and a timeout. Some never
  // read their input, and the expected message is still the program's own fate, not the failed
  // write of the image. The exec makes sleep take over the shell's process, so killing that
  // process leaves no sleeping child behind.
  const OCRLimits untimed{.timeout = std::chrono::hours(1)};
  struct Case {
    std::string body;
    std::string message;
    OCRLimits limits;
  } cases[] = {
      {"cat > /dev/null; echo 'not a table'; echo '5\t1'", "", untimed},
      {"cat > /dev/null; exit 3", "OCR failed: exit status 3", untimed},
      {"kill -9 $$", "OCR failed: killed by signal 9", untimed},
      {"head -c 3000000 /dev/zero", "OCR failed: OCR output too big", untimed},
      {"exec sleep 1000", "OCR failed: context deadline exceeded", short_limit},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string program = Script(dir_, "ocr" + std::to_string(n++), c.body);
    auto tags = Run(program, Context(), c.limits);
    if (c.message.empty()) {
      ASSERT_TRUE(tags) << tags.error().message();
      EXPECT_THAT(*tags, IsEmpty());
    } else {
      ASSERT_FALSE(tags) << c.body;
      EXPECT_EQ(tags.error().message(), c.message);
      // A timeout must not look like cancellation: a failed source is reported and the work goes
      // on, while cancellation ends a whole job.
      EXPECT_FALSE(tags.error().IsCancelled());
    }
  }
  auto missing = Run(dir_ / "no-such-program");
  ASSERT_FALSE(missing);
  // Only the beginning is compared, since the rest depends on the path and the system's error
  // text.
  EXPECT_THAT(missing.error().message(), HasSubstr("OCR failed: start "));
}

TEST_F(OCRProgramTest, TheArgumentsAndTheImageReachTheProgram) {
  std::string program =
      Script(dir_, "echo-args",
             "echo \"$@\" > '" + (dir_ / "args") + "'; cat > '" + (dir_ / "stdin") + "'");
  ASSERT_TRUE(Run(program));
  // The order matters to Tesseract: input and output names come first, then the options, and the
  // tsv config last. The words stdin and stdout make it read the image from its input and write
  // the table to its output.
  EXPECT_EQ(ReadFileForTest(dir_ / "args"), "stdin stdout -l eng --psm 11 tsv\n");
  EXPECT_EQ(ReadFileForTest(dir_ / "stdin").substr(0, 2), "\xff\xd8");  // a JPEG
}

TEST_F(OCRProgramTest, CancellationKillsTheRunningProgram) {
  // Opening a FIFO for reading blocks until something opens it for writing. That makes the
  // cancellation wait for a program that is really running, with no sleep to guess the time.
  std::string fifo = dir_ / "started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string program = Script(dir_, "hang", "echo $$ > '" + fifo + "'; exec sleep 1000");
  CancelScope scope;
  pid_t child = 0;
  std::thread canceller([&] {
    std::ifstream started(fifo);  // opens once the program writes its PID
    started >> child;
    scope.Cancel();
  });
  auto tags = Run(program, scope.context());
  // The join comes before child is read, because the other thread writes it.
  canceller.join();
  ASSERT_FALSE(tags);
  EXPECT_TRUE(tags.error().IsCancelled());
  ASSERT_GT(child, 0);
  // Signal 0 sends nothing and just checks that the process exists. A killed child that nobody has
  // waited for still exists as a zombie, so ESRCH proves that OCR also reaped it. The PID is the
  // sleep's own, since exec keeps the shell's.
  EXPECT_EQ(::kill(child, 0), -1);  // killed and reaped
  EXPECT_EQ(errno, ESRCH);
}

// A catalog of imported photos, the label test pack (the words "sunset",
// "forest" and "ocean" meet red, green and blue pictures) and generated
// face detectors.
class TaggerTest : public catalog::CatalogTest {
 protected:
  // Built once for the suite and shared, so tests must leave these objects unchanged. The two
  // packs have the same words and differ in their comment, which gives the revision tests a second
  // model. The raw pointers own their objects until TearDownTestSuite.
  static void SetUpTestSuite() {
    files_ = new TestDir();
    vision::testing::KeyPair key;
    for (const char* comment : {"first", "second"}) {
      std::string zip = vision::testing::WriteLabelPack(files_->path(), key,
                                                        {"sunset", "forest", "ocean"}, comment);
      auto pack =
          vision::Install(Context(), zip, *files_ / "models", key.public_key(), "clip", nullptr);
      ASSERT_TRUE(pack) << pack.error().message();
      auto encoder = vision::OpenEncoder(Context(), VELLORA_TEST_RUNTIME, *pack);
      ASSERT_TRUE(encoder) << encoder.error().message();
      (comment == std::string("first") ? encoder_ : other_encoder_) = encoder->release();
    }
    // Three faces on stride 8 far apart; a second model with none.
    auto faces = vision::testing::WriteTestDetector(
        *files_ / "faces.onnx",
        R"({"kind": "face", "values": {"cls_8": [[100, 1], [2000, 1], [5000, 1]],
            "obj_8": [[100, 0.81], [2000, 0.64], [5000, 0.49]]}})");
    ASSERT_TRUE(faces) << faces.error().message();
    // The digest of the generated file serves as its pin; a tagger leaves out a detector file that
    // does not match its pin.
    face_pin_ = new std::string(*faces);
  }
  static void TearDownTestSuite() {
    // The encoders go before files_, the folder their models were installed in.
    for (vision::Encoder* e : {encoder_, other_encoder_}) {
      (void)e->Close();
      delete e;
    }
    delete face_pin_;
    delete files_;
  }

  void Write(const std::string& name, const std::string& bytes) {
    std::ofstream(photos_ / name, std::ios::binary) << bytes;
  }
  // Adds the photo folder as a root and imports it as a new job. Calling it again in one test is a
  // rescan of the same folder.
  void ImportAll(const ImportObserver& observer = nullptr) {
    auto root = catalog::AddRoot(*store_, *catalog::RecognizePath(photos_.path())).value();
    catalog::Job job{.id = NewUUID(), .kind = "import"};
    ASSERT_TRUE(Import(Context(), *store_, job, [] {}, {root}, {.observer = observer}));
  }
  // Returns a copy of the catalog row as it stands now. It throws when no photo has that name,
  // which ends the test.
  catalog::Photo Named(const std::string& name) {
    return catalog::FindByName(*store_, name, 1).value().at(0);
  }
  std::vector<std::string> TagNames(const std::string& photo, std::string_view source) {
    std::vector<std::string> names;
    auto tags = catalog::Tags(*store_, Named(photo).id, Context()).value();
    for (const auto& t : tags) {
      if (t.source == source) names.push_back(t.name);
    }
    return names;
  }
  // The animal model names a file that is never written, so that source is always missing.
  // Classification depends on the encoder given to Make, and text on whether a program is passed.
  TagProviders Providers(std::string ocr = "") {
    return {.runtime_path = VELLORA_TEST_RUNTIME,
            .face_model = *files_ / "faces.onnx",
            .animal_model = *files_ / "absent.onnx",
            .pins = {.face = *face_pin_, .animal = *face_pin_},
            .ocr = std::move(ocr)};
  }
  std::unique_ptr<Tagger> Make(vision::Encoder* encoder, const TagOptions& options,
                               const TagProviders& providers) {
    // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded
    // here and the caller gets null.
    auto tagger = NewTagger(Context(), *store_, encoder, options, providers);
    EXPECT_TRUE(tagger) << tagger.error().message();
    return tagger ? std::move(*tagger) : nullptr;
  }
  // An OCR stand-in that logs each run and recognises nothing.
  std::string CountingOCR() {
    return Script(photos_dir_, "ocr",
                  "cat > /dev/null; echo run >> '" + (photos_dir_ / "runs") + "'");
  }

  static TestDir* files_;
  static vision::Encoder* encoder_;
  static vision::Encoder* other_encoder_;
  static std::string* face_pin_;
  TestDir photos_;
  TestDir photos_dir_;  // programs and logs, outside the imported folder
};
TestDir* TaggerTest::files_ = nullptr;
vision::Encoder* TaggerTest::encoder_ = nullptr;
vision::Encoder* TaggerTest::other_encoder_ = nullptr;
std::string* TaggerTest::face_pin_ = nullptr;

TEST_F(TaggerTest, NothingToTagWith) {
  // The face file exists, but its digest is not the one the build pins, so it does not count as a
  // provider. With no encoder, animal model or OCR program either, nothing is left.
  auto none = NewTagger(Context(), *store_, nullptr, {},
                        {.runtime_path = VELLORA_TEST_RUNTIME,
                         .face_model = *files_ / "faces.onnx",
                         .animal_model = "",
                         .pins = vision::DetectorPins::Built(),
                         .ocr = ""});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "install a tag provider or select a semantic model first");
  auto invalid = NewTagger(Context(), *store_, encoder_, {.max_labels = 0}, Providers());
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "choose 1 to 30 scene labels");
  // A detector file of another digest is simply not used.
  auto tagger = Make(encoder_, {},
                     {.runtime_path = VELLORA_TEST_RUNTIME,
                      .face_model = *files_ / "faces.onnx",
                      .animal_model = "",
                      .pins = {.face = std::string(64, 'a'), .animal = ""},
                      .ocr = ""});
  ASSERT_TRUE(tagger);
  EXPECT_TRUE(tagger->HasClassification());
  EXPECT_FALSE(tagger->HasFace());
  EXPECT_FALSE(tagger->HasAnimal());
  EXPECT_FALSE(tagger->HasText());
}

TEST_F(TaggerTest, SceneLabelsFromTheEncoder) {
  Write("red.jpg", Flat(32, 24, 230, 20, 30));
  Write("grey.jpg", Flat(32, 24, 128, 128, 128));
  ImportAll();
  auto tagger = Make(encoder_, {}, {.runtime_path = VELLORA_TEST_RUNTIME});
  ASSERT_TRUE(tagger);
  for (const char* photo : {"red.jpg", "grey.jpg"})
    ASSERT_TRUE(tagger->Tag(Context(), false, Named(photo)));
  EXPECT_THAT(TagNames("red.jpg", "classification"), ElementsAre("sunset"));
  auto tags = catalog::Tags(*store_, Named("red.jpg").id, Context()).value();
  EXPECT_GT(tags[0].confidence, 0.9);
  // A scene label describes the whole picture, so unlike a face it has no box.
  EXPECT_THAT(tags[0].box, IsEmpty());
  // Grey lies as near to each colour as to the others, and far from the
  // colourless labels.
  EXPECT_THAT(TagNames("grey.jpg", "classification"),
              UnorderedElementsAre("sunset", "forest", "ocean"));
  EXPECT_EQ(*catalog::TagRevision(*store_, Named("red.jpg").id, "classification", Context()),
            tagger->revision() + encoder_->Space());

  auto few = Make(encoder_, {.classification = 0.05, .max_labels = 3},
                  {.runtime_path = VELLORA_TEST_RUNTIME});
  // No force is needed: the new options make a new revision, so the source runs again and its
  // three labels replace the single one.
  ASSERT_TRUE(few->Tag(Context(), false, Named("red.jpg")));
  EXPECT_EQ(TagNames("red.jpg", "classification").size(), 3u);
  EXPECT_EQ(TagNames("red.jpg", "classification")[0], "sunset");
}

TEST_F(TaggerTest, FacesWithBoxesAndTheirSummary) {
  Write("group.jpg", Flat(64, 48, 10, 20, 30));
  ImportAll();
  auto tagger = Make(nullptr, {}, Providers());
  ASSERT_TRUE(tagger);
  ASSERT_TRUE(tagger->HasFace());
  ASSERT_TRUE(tagger->Tag(Context(), false, Named("group.jpg")));
  auto tags = catalog::Tags(*store_, Named("group.jpg").id, Context()).value();
  // Three faces and one summary. The scores are the square roots of class times object score:
  // 0.81, 0.64 and 0.49 give 0.9, 0.8 and 0.7, and the summary carries their mean, 0.8.
  ASSERT_EQ(tags.size(), 4u);
  EXPECT_EQ(tags[0].name, "face");
  EXPECT_NEAR(tags[0].confidence, 0.9, 1e-6);
  EXPECT_EQ(tags[0].box.size(), 4u);
  EXPECT_EQ(tags[1].name, "has 3 faces");
  EXPECT_NEAR(tags[1].confidence, 0.8, 1e-6);
  EXPECT_EQ(tags[3].name, "face");
  EXPECT_NEAR(tags[3].confidence, 0.7, 1e-6);
  // Above the two weaker faces, one face is left.
  auto strict = Make(nullptr, {.face = 0.85}, Providers());
  ASSERT_TRUE(strict->Tag(Context(), false, Named("group.jpg")));
  EXPECT_THAT(TagNames("group.jpg", "face"), ElementsAre("face", "has face"));
  auto none = Make(nullptr, {.face = 0.95}, Providers());
  ASSERT_TRUE(none->Tag(Context(), false, Named("group.jpg")));
  EXPECT_THAT(TagNames("group.jpg", "face"), IsEmpty());
  // A run that finds nothing still records its revision, so the photo is not examined again at
  // each call.
  EXPECT_EQ(*catalog::TagRevision(*store_, Named("group.jpg").id, "face", Context()),
            none->revision());
}

TEST_F(TaggerTest, RealTesseractFindsTheWords) {
  const std::string tesseract = OCRBinary();
  ASSERT_FALSE(tesseract.empty()) << "tesseract is not on PATH (scripts/setup installs it)";
  Write("sign.jpg", Lettering("HARBOUR LIGHTS", 8));
  Write("wall.jpg", Flat(400, 300, 200, 200, 190));
  ImportAll();
  // Tesseract is not timed here: on a loaded machine it may take longer than
  // the program's limit, and a run that hangs meets ctest's. Its OpenMP
  // threads spin while they wait, which beside the other tests of a parallel
  // run makes one reading many times slower; one thread reads the same words.
  ASSERT_EQ(::setenv("OMP_THREAD_LIMIT", "1", 1), 0);
  auto tagger = Make(nullptr, {},
                     {.runtime_path = VELLORA_TEST_RUNTIME,
                      .ocr = tesseract,
                      .ocr_limits = {.timeout = std::chrono::hours(1)}});
  ASSERT_TRUE(tagger);
  for (const char* photo : {"sign.jpg", "wall.jpg"}) {
    auto tagged = tagger->Tag(Context(), false, Named(photo));
    ASSERT_TRUE(tagged) << tagged.error().message();
  }
  auto found = catalog::SearchText(*store_, "harbour lights", "ocr", {}, Context());
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->matches.size(), 1u) << TagNames("sign.jpg", "text").size();
  EXPECT_EQ(found->matches[0].id, Named("sign.jpg").id);
  EXPECT_EQ(found->ocr, 1);  // the blank wall has no text document
  EXPECT_THAT(TagNames("wall.jpg", "text"), IsEmpty());
  EXPECT_EQ(*catalog::TagRevision(*store_, Named("wall.jpg").id, "text", Context()),
            tagger->revision());
}

TEST_F(TaggerTest, CurrentRevisionsAreSkippedWithoutReadingTheOriginal) {
  Write("red.jpg", Flat(32, 24, 230, 20, 30));
  ImportAll();
  const std::string ocr = CountingOCR(), log = photos_dir_ / "runs";
  auto tagger = Make(encoder_, {}, Providers(ocr));
  ASSERT_TRUE(tagger->Tag(Context(), false, Named("red.jpg")));
  EXPECT_EQ(Lines(log), 1);
  // Up to date: nothing runs and the missing original is never read.
  catalog::Photo red = Named("red.jpg");
  // The catalog row stays while the file goes, so any attempt to read the original now fails and
  // shows up in the result.
  fs::remove(photos_ / "red.jpg");
  ASSERT_TRUE(tagger->Tag(Context(), false, red));
  EXPECT_EQ(Lines(log), 1);
  // Forced, every source needs the original: each fails, and what they
  // stored before stays.
  auto forced = tagger->Tag(Context(), true, red);
  ASSERT_FALSE(forced);
  // Classification, face and text fail, one line each, and three lines are joined by two newlines.
  EXPECT_EQ(std::count(forced.error().message().begin(), forced.error().message().end(), '\n'), 2);
  EXPECT_THAT(TagNames("red.jpg", "classification"), ElementsAre("sunset"));
  EXPECT_EQ(TagNames("red.jpg", "face").size(), 4u);
}

TEST_F(TaggerTest, ModelAndOptionChangesReTagWhatTheyAffect) {
  Write("red.jpg", Flat(32, 24, 230, 20, 30));
  ImportAll();
  const std::string ocr = CountingOCR(), log = photos_dir_ / "runs";
  const std::string id = Named("red.jpg").id;
  auto first = Make(encoder_, {}, Providers(ocr));
  ASSERT_TRUE(first->Tag(Context(), false, Named("red.jpg")));
  ASSERT_EQ(Lines(log), 1);
  // Another model: only the scene labels are redone.
  auto switched = Make(other_encoder_, {}, Providers(ocr));
  ASSERT_TRUE(switched->Tag(Context(), false, Named("red.jpg")));
  // The options are the same, so the face and text revisions still match and OCR does not run. The
  // classification revision also contains the encoder's Space(), and that part changed.
  EXPECT_EQ(Lines(log), 1);
  EXPECT_EQ(*catalog::TagRevision(*store_, id, "classification", Context()),
            first->revision() + other_encoder_->Space());
  EXPECT_EQ(*catalog::TagRevision(*store_, id, "face", Context()), first->revision());
  // Another label count: the revision of every source changes.
  auto relabelled = Make(other_encoder_, {.max_labels = 4}, Providers(ocr));
  ASSERT_TRUE(relabelled->Tag(Context(), false, Named("red.jpg")));
  // The label count matters to scene labels alone, yet it is part of the shared revision, so OCR
  // runs a second time.
  EXPECT_EQ(Lines(log), 2);
  for (const char* source : {"face", "text"}) {
    EXPECT_EQ(*catalog::TagRevision(*store_, id, source, Context()), relabelled->revision())
        << source;
  }
}

// The providers' limit is the one the tagger's OCR runs meet: the stand-in
// ends well within the default limit, never within this one.
TEST_F(TaggerTest, TheProvidersOCRLimitBoundsEachRun) {
  Write("red.jpg", Flat(32, 24, 230, 20, 30));
  ImportAll();
  TagProviders providers = Providers(Script(photos_dir_, "slow", "exec sleep 10"));
  providers.ocr_limits = {.timeout = std::chrono::milliseconds(200)};
  auto tagger = Make(nullptr, {}, providers);
  auto tagged = tagger->Tag(Context(), false, Named("red.jpg"));
  ASSERT_FALSE(tagged);
  EXPECT_EQ(tagged.error().message(), "OCR failed: context deadline exceeded");
}

TEST_F(TaggerTest, OneFailingSourceLeavesTheOthersAndItsOldTags) {
  Write("red.jpg", Flat(32, 24, 230, 20, 30));
  ImportAll();
  const std::string id = Named("red.jpg").id;
  // Stored under the revision "old", which differs from the tagger's, so the text source does run
  // and its failure meets existing tags.
  ASSERT_TRUE(catalog::ReplaceTags(*store_, id, "text", "old",
                                   {{.name = "text detected", .text = "kept"}}, Context()));
  auto tagger = Make(encoder_, {}, Providers(Script(photos_dir_, "broken", "exit 1")));
  auto tagged = tagger->Tag(Context(), false, Named("red.jpg"));
  ASSERT_FALSE(tagged);
  EXPECT_EQ(tagged.error().message(), "OCR failed: exit status 1");
  EXPECT_THAT(TagNames("red.jpg", "classification"), ElementsAre("sunset"));
  // Keeping the old revision is what makes the next Tag call try the text source again.
  EXPECT_EQ(*catalog::TagRevision(*store_, id, "text", Context()), "old");
  EXPECT_EQ(catalog::SearchText(*store_, "kept", "ocr", {}, Context())->total, 1);
}

TEST_F(TaggerTest, TheLibraryJobCountsReadyPhotos) {
  Write("red.jpg", Flat(32, 24, 230, 20, 30));
  Write("blue.jpg", Flat(32, 24, 20, 30, 230));
  Write("broken.jpg", "not a picture");
  ImportAll();
  auto tagger = Make(encoder_, {}, {.runtime_path = VELLORA_TEST_RUNTIME});
  catalog::Job job{.id = NewUUID(), .kind = "tags"};
  int reports = 0;
  ASSERT_TRUE(TagPhotos(Context(), *store_, *tagger, false, job, [&] { ++reports; }));
  // The unreadable file is not a ready photo, so it is neither counted nor reported as failed.
  EXPECT_EQ(job.total, 2);
  EXPECT_EQ(job.processed, 2);
  EXPECT_EQ(job.failed, 0);
  EXPECT_EQ(job.detail, "Tags updated");
  EXPECT_EQ(reports, 3);
  EXPECT_THAT(TagNames("blue.jpg", "classification"), ElementsAre("ocean"));

  fs::remove(photos_ / "blue.jpg");
  catalog::Job again{.id = NewUUID(), .kind = "tags"};
  // Force is essential: both photos are up to date, and without it the missing file would never be
  // opened. A failed photo still counts as processed, and the job itself succeeds.
  ASSERT_TRUE(TagPhotos(Context(), *store_, *tagger, true, again, [] {}));
  EXPECT_EQ(again.processed, 2);
  EXPECT_EQ(again.failed, 1);
  EXPECT_THAT(again.detail, HasSubstr("blue.jpg: "));

  CancelScope scope;
  scope.Cancel();
  catalog::Job cancelled{.id = NewUUID(), .kind = "tags"};
  auto stopped = TagPhotos(scope.context(), *store_, *tagger, true, cancelled, [] {});
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().IsCancelled());
  // Cancellation is returned as the job's error before a photo is counted, not added to the
  // failures.
  EXPECT_EQ(cancelled.processed, 0);
}

TEST_F(TaggerTest, ImportTagsNewPhotosOnlyWhenAutomaticTaggingIsOn) {
  Write("red.jpg", Flat(32, 24, 230, 20, 30));
  const std::string ocr = CountingOCR(), log = photos_dir_ / "runs";
  auto off = ImportTagger(Context(), *store_, encoder_, Providers(ocr), nullptr);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->tagger);
  // No options are stored yet, so automatic tagging is off by default and the observer is the
  // empty one passed in.
  EXPECT_FALSE(off->observer);

  ASSERT_TRUE(catalog::Set(*store_, Context(), kTagOptionsKey, R"({"auto": true})"));
  int indexed = 0;
  auto on = ImportTagger(Context(), *store_, encoder_, Providers(ocr),
                         [&](const Context&, const catalog::Photo&) {
                           ++indexed;
                           return Ok();
                         });
  ASSERT_TRUE(on) << on.error().message();
  ASSERT_TRUE(on->tagger);
  ImportAll(on->observer);
  EXPECT_EQ(indexed, 1);
  EXPECT_EQ(Lines(log), 1);
  EXPECT_THAT(TagNames("red.jpg", "classification"), ElementsAre("sunset"));
  // A rescan of the unchanged, tagged photo runs no source again.
  ImportAll(on->observer);
  EXPECT_EQ(Lines(log), 1);

  // A tagger made now finds the photo tagged by every source at its
  // revision, so a rescan keeps it on the fast path and observes nothing;
  // other options are another revision, and the photo is tagged again.
  auto rescan = [&](const ImportTagging& tagging) {
    int observed = 0;
    auto root = catalog::AddRoot(*store_, *catalog::RecognizePath(photos_.path())).value();
    catalog::Job job{.id = NewUUID(), .kind = "import"};
    EXPECT_TRUE(Import(Context(), *store_, job, [] {}, {root},
                       {.observer =
                            [&](const Context& ctx, const catalog::Photo& photo) {
                              ++observed;
                              return tagging.observer(ctx, photo);
                            },
                        .observed = tagging.tagged}));
    EXPECT_EQ(job.processed, 1);
    return observed;
  };
  // A new ImportTagging is needed because `tagged` reflects the catalog at the moment it was made,
  // and the earlier one was made before the photo was imported.
  auto later = ImportTagger(Context(), *store_, encoder_, Providers(ocr), nullptr);
  ASSERT_TRUE(later && later->tagged);
  EXPECT_TRUE(later->tagged(Named("red.jpg").id));
  EXPECT_FALSE(later->tagged(NewUUID()));
  EXPECT_EQ(rescan(*later), 0);
  EXPECT_EQ(Lines(log), 1);
  ASSERT_TRUE(
      catalog::Set(*store_, Context(), kTagOptionsKey, R"({"auto": true, "classification": 0.3})"));
  auto changed = ImportTagger(Context(), *store_, encoder_, Providers(ocr), nullptr);
  ASSERT_TRUE(changed && changed->tagged);
  EXPECT_FALSE(changed->tagged(Named("red.jpg").id));
  EXPECT_EQ(rescan(*changed), 1);
  EXPECT_EQ(Lines(log), 2);

  // Settings that cannot be parsed must not block an import: the call succeeds, just without a
  // tagger.
  ASSERT_TRUE(catalog::Set(*store_, Context(), kTagOptionsKey, "{"));
  auto unreadable = ImportTagger(Context(), *store_, encoder_, Providers(ocr), nullptr);
  ASSERT_TRUE(unreadable);
  EXPECT_FALSE(unreadable->tagger);
}

}  // namespace
}  // namespace vellora::library
