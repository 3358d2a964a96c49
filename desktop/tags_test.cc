/*
 * Tests the tag commands at two levels. The record tests compare encoded records with golden JSON
 * files and need no library. The command tests run a real library on a fresh data folder, start
 * jobs and wait for their final records. They steer OCR through the PATH variable, with a script
 * named `tesseract` standing in for the real program where one is needed. Installing the colour
 * pack is what makes classification available.
 */
#include "desktop/tags.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/records.h"
#include "desktop/test_contract.h"
#include "desktop/test_library.h"
#include "internal/catalog/store.h"

namespace vellora::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(TagRecordsTest, EncodeAsTheGoldenExamples) {
  library::TagOptions options{.classification = 0.3,
                              .animal = 0.5,
                              .face = 0.65,
                              .text = 0.5,
                              .max_labels = 8,
                              .auto_tag = true};
  EXPECT_EQ(Encoded(options), Golden("tag_options.json"));
  EXPECT_EQ(Encoded(catalog::TagSummary{
                .name = "has 2 faces", .source = "face", .count = 14, .confidence = 0.8125}),
            Golden("tag_summary.json"));
  EXPECT_EQ(Encoded(TagProviderSupport{
                .classification = true, .animal = false, .face = false, .text = true}),
            Golden("tag_support.json"));
  // The two flags differ, so an encoder that swapped them would not match.
  EXPECT_EQ(Encoded(PinnedDetectors{.animal = false, .face = true}),
            Golden("pinned_detectors.json"));
  EXPECT_EQ(Encoded(catalog::TagFacet{.name = "beach", .count = 42}), Golden("tag_facet.json"));
  // The snippet holds a character outside ASCII. Both sides are parsed before comparing, so it may
  // be written raw or escaped.
  catalog::TextPage page{.matches = {{.id = "6a0f3e2b-1c4d-4e5f-8a9b-0c1d2e3f4a5b",
                                      .name = "harbour.jpg",
                                      .snippet = "harbour lights \u2026 open daily"}},
                         .total = 1,
                         .ocr = 12};
  EXPECT_EQ(Encoded(page), Golden("text_page.json"));
}

TEST(TagRecordsTest, OptionsDecodeWithEveryKey) {
  library::TagOptions options;
  ASSERT_TRUE(library::FromJson(Golden("tag_options.json"), options));
  EXPECT_EQ(options.face, 0.65);
  EXPECT_EQ(options.max_labels, 8);
  EXPECT_TRUE(options.auto_tag);
  // Decoding a record is strict both ways: one key too few or one too many fails. Loading stored
  // options is looser, as OptionsAreStoredOverTheDefaults shows with a single key.
  JsonValue missing = Golden("tag_options.json");
  missing.erase("auto");
  EXPECT_FALSE(library::FromJson(missing, options));
  JsonValue extra = Golden("tag_options.json");
  extra["colour"] = 1;
  EXPECT_FALSE(library::FromJson(extra, options));
}

// Tag commands on a started library; the OCR program is whatever
// `tesseract` the search path holds when the library is made.
class TagCommandsTest : public LibraryFixture {
 protected:
  // PATH is saved before the library starts and put back only after it has stopped, so one test's
  // search path does not reach the next.
  void SetUp() override {
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    LibraryFixture::SetUp();
  }
  void TearDown() override {
    LibraryFixture::TearDown();
    ::setenv("PATH", saved_path_.c_str(), 1);
  }
  // Starts the library again with only `dir` on the search path.
  void RestartWithPath(const std::string& dir) {
    // The library is stopped first because setenv must not run beside threads that read the
    // environment. The data folder stays the same, so photos imported before the restart are still
    // there after it.
    Stop();
    ::setenv("PATH", dir.c_str(), 1);
    Start();
  }
  TagCommands& tags() { return library_->tags(); }

  std::string saved_path_;
  TestDir programs_;
};

TEST_F(TagCommandsTest, OptionsAreStoredOverTheDefaults) {
  // Written straight to the catalog to get a partial record, which SaveTagOptions would not
  // produce. Only the label count is set, so the other values read below are the defaults.
  ASSERT_TRUE(catalog::Set(*library_->db(), Context(), "tags", R"({"maxLabels": 5})"));
  auto options = tags().TagOptions(Context());
  ASSERT_TRUE(options) << options.error().message();
  EXPECT_EQ(options->max_labels, 5);
  EXPECT_EQ(options->classification, 0.25);
  EXPECT_EQ(options->face, 0.5);
  EXPECT_FALSE(options->auto_tag);

  // Both values are out of range, 0.04 being below 0.05 and 0 below 1; the message shows that the
  // thresholds are checked first.
  auto refused = tags().SaveTagOptions(Context(), {.classification = 0.04, .max_labels = 0});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "tag thresholds must be between 0.05 and 1");
  // Here the thresholds keep their valid defaults and only the count is wrong, one above the limit
  // of 30.
  refused = tags().SaveTagOptions(Context(), {.max_labels = 31});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "choose 1 to 30 scene labels");
  EXPECT_EQ(tags().TagOptions(Context())->max_labels, 5);  // nothing half-saved

  // The upper bounds themselves, 1 and 30, are accepted.
  library::TagOptions most{
      .classification = 1, .animal = 1, .face = 1, .text = 1, .max_labels = 30, .auto_tag = true};
  ASSERT_TRUE(tags().SaveTagOptions(Context(), most));
  EXPECT_EQ(*catalog::Get(*library_->db(), Context(), "tags"),
            R"({"classification":1,"animal":1,"face":1,"text":1,"maxLabels":30,"auto":true})");
  EXPECT_EQ(tags().TagOptions(Context())->max_labels, 30);

  // A value of the wrong type makes loading fail instead of falling back to the default.
  ASSERT_TRUE(catalog::Set(*library_->db(), Context(), "tags", R"({"auto": "yes"})"));
  EXPECT_FALSE(tags().TagOptions(Context()));
}

TEST_F(TagCommandsTest, SupportFollowsTheProviders) {
  auto support = tags().TagSupport(Context());
  ASSERT_TRUE(support);
  EXPECT_FALSE(support->classification);
  EXPECT_FALSE(support->animal);  // this build pins no detector files
  EXPECT_FALSE(support->face);
  auto pinned = tags().DetectorPins(Context());
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->animal, !vision::DetectorPins::Built().animal.empty());
  EXPECT_EQ(pinned->face, !vision::DetectorPins::Built().face.empty());
  // Compared with a fresh lookup rather than a fixed answer, since the machine running the test
  // may or may not have the program.
  EXPECT_EQ(support->text, !library::OCRBinary().empty());
  InstallPack();
  EXPECT_TRUE(tags().TagSupport(Context())->classification);
  // The folder is still empty and is the whole search path, so no OCR program can be found.
  RestartWithPath(programs_.path());
  EXPECT_FALSE(tags().TagSupport(Context())->text);
}

TEST_F(TagCommandsTest, TaggingTheLibraryCountsReadyPhotos) {
  // The colour pack maps no scene label to a colour: black lies on all of
  // them, red on none.
  ImportPhotos({{"red.jpg", {230, 20, 30}}, {"black.jpg", {0, 0, 0}}});
  // The folder is imported a second time to pick up this file. It becomes a photo in the catalog
  // but never a ready one, so the job below counts 2 while Browse counts 3.
  std::ofstream(photos_ / "broken.jpg") << "not a picture";
  dialogs_.answers.push_back(std::vector<std::string>{photos_.path()});
  Finish(library_->sources().ChooseFolder(Context()));
  InstallPack();
  catalog::Job job = Finish(tags().TagLibrary(false));
  EXPECT_EQ(job.kind, "tags");
  EXPECT_EQ(job.state, "completed") << job.detail;
  EXPECT_EQ(job.total, 2);
  EXPECT_EQ(job.processed, 2);
  EXPECT_EQ(job.detail, "Tags updated");
  auto summary = tags().TagSummary(Context());
  ASSERT_TRUE(summary);
  ASSERT_EQ(summary->size(), 10u);  // the default label count
  EXPECT_EQ((*summary)[0].source, "classification");
  // Of the two photos only black.jpg gets labels: ten labels on one photo make ten summary rows,
  // and the first has a count of 1.
  EXPECT_EQ((*summary)[0].count, 1);
  EXPECT_GT((*summary)[0].confidence, 0.99);

  ASSERT_TRUE(tags().ClearTags(Context()));
  EXPECT_TRUE(tags().TagSummary(Context())->empty());
  EXPECT_EQ(library_->sources().Browse(Context(), {})->total, 3);  // photos stay
}

// Tesseract installed while the program runs is found the next time the
// providers are asked for, without a restart.
TEST_F(TagCommandsTest, AnOCRProgramInstalledLaterIsFound) {
  RestartWithPath(programs_.path());
  EXPECT_FALSE(tags().TagSupport(Context())->text);
  std::string program = programs_ / "tesseract";
  // The script does nothing, which is enough here: support only asks whether a program was found.
  std::ofstream(program) << "#!/bin/sh\nexit 0\n";
  fs::permissions(program, fs::perms::owner_all);
  EXPECT_TRUE(tags().TagSupport(Context())->text);
}

TEST_F(TagCommandsTest, WithoutAnyProviderTheJobFails) {
  RestartWithPath(programs_.path());
  // The command itself succeeds, which Finish checks; having no pack, no detector and no OCR
  // program shows up only in the job's final record.
  catalog::Job job = Finish(tags().TagLibrary(true));
  EXPECT_EQ(job.state, "failed");
  EXPECT_THAT(job.detail, HasSubstr("install a tag provider or select a semantic model first"));
}

// Uses a named pipe to learn exactly when the OCR program runs and under which process ID, so
// cancelling is tested in the middle of its work without any timed waiting.
TEST_F(TagCommandsTest, CancellingTheJobKillsTheRunningOCRProgram) {
  std::string fifo = programs_ / "started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string program = programs_ / "tesseract";
  // The shell writes its own process ID, then `exec` replaces it with sleep under the same ID. The
  // number read from the pipe is therefore that of the process the job must end, with no child
  // left behind.
  std::ofstream(program) << "#!/bin/sh\necho $$ > '" << fifo << "'\nexec sleep 1000\n";
  fs::permissions(program, fs::perms::owner_all);
  ImportPhotos({{"red.jpg", {230, 20, 30}}});
  // The script's folder comes first so that it wins over an installed tesseract; the system
  // folders are needed for the script to find `sleep`.
  RestartWithPath(programs_.path() + ":/usr/bin:/bin");
  ASSERT_TRUE(tags().TagSupport(Context())->text);

  auto job = tags().TagLibrary(false);
  ASSERT_TRUE(job) << job.error().message();
  pid_t child = 0;
  // Opening the pipe blocks until the script opens its end, so past this line the job is known to
  // be inside the OCR program.
  std::ifstream(fifo) >> child;  // the program runs
  ASSERT_GT(child, 0);
  // While the program sleeps the job cannot finish, so both refusals below are certain to meet a
  // running job.
  auto refused = tags().ClearTags(Context());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "finish or cancel the current job first");
  auto second = tags().TagLibrary(false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "another library job is running");
  ASSERT_TRUE(library_->runner()->CancelJob(job->id));
  EXPECT_EQ(library_->runner()->Wait(job->id)->state, "cancelled");
  // Signal 0 sends nothing and only tests whether the process exists. A killed process that nobody
  // has waited for still exists, so ESRCH shows that it was reaped as well.
  EXPECT_EQ(::kill(child, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(TagCommandsTest, ImportTagsWhenAutomaticTaggingIsOn) {
  InstallPack();
  ASSERT_TRUE(tags().SaveTagOptions(Context(), {.auto_tag = true}));
  int indexed = 0;
  vision::Encoder* encoder = nullptr;
  auto tagging =
      tags().ImportTagging(Context(), encoder, [&](const Context&, const catalog::Photo&) {
        ++indexed;
        return Ok();
      });
  ASSERT_TRUE(tagging) << tagging.error().message();
  // A tagger is made even though the encoder passed in is null.
  EXPECT_TRUE(tagging->tagger);
  // The same library must follow the new setting at the next call, with no restart; a null
  // observer is accepted too.
  ASSERT_TRUE(tags().SaveTagOptions(Context(), {.auto_tag = false}));
  auto off = tags().ImportTagging(Context(), encoder, nullptr);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->tagger);
}

}  // namespace
}  // namespace vellora::desktop
