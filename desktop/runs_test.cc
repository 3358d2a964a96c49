/*
 * Drives categorisation runs end to end: paths are staged into picks, picks are previewed into a
 * plan, the plan is started as a job, and the job is reported on, cancelled or continued. The
 * tests act through the library the fixture owns, so drops, model imports and the jobs list work
 * on the same state as the run commands. Dialog answers are queued in dialogs_ before the command
 * that opens the dialog, and events sent to the page are collected in events_. Refusals are
 * checked by their exact message, because that text is what the page shows. One further test,
 * without the fixture, compares the encoded records with stored golden files.
 */
#include "desktop/runs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "desktop/records.h"
#include "desktop/test_contract.h"
#include "desktop/test_library.h"
#include "internal/base/json_value.h"

namespace vellora::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Turns any result into one comparable string, so a single EXPECT_EQ covers both success and the
// exact refusal. It needs only a test for success and error().message(), and so serves results of
// every value type.
std::string Message(const auto& result) { return result ? "ok" : result.error().message(); }

// Adds to the library fixture what runs need: files below photos_, a folder staged through the
// dialog, and the counts of a run.
class RunsTest : public LibraryFixture {
 protected:
  RunCommands& runs() { return library_->runs(); }
  void Write(const std::string& rel, const std::string& bytes) {
    // An output stream does not create missing directories, so the parents of a nested name such
    // as "shoot/red.jpg" are made first.
    fs::create_directories(fs::path(photos_ / rel).parent_path());
    // The stream is a temporary, closed at the end of the statement, so the bytes are written out
    // before the next step reads the file. Binary mode keeps image bytes from being changed as
    // line ends.
    std::ofstream(photos_ / rel, std::ios::binary) << bytes;
  }
  // Stages the folder through the folder dialog.
  CategorizePick StageFolder(const std::string& rel) {
    // The answer must be waiting before the command runs, since the command asks for it while it
    // executes.
    dialogs_.answers.push_back(std::vector<std::string>{photos_ / rel});
    auto pick = runs().ChooseCategorizeSources(Context(), "folder");
    // Two things can be missing: the result may be an error, or it may succeed without a pick
    // because the dialog was closed. In the second case the printed message is "ok".
    EXPECT_TRUE(pick && *pick) << Message(pick);
    // EXPECT_TRUE does not end the helper, so the pick is tested again before it is dereferenced;
    // a failed staging yields an empty pick.
    return pick && *pick ? **pick : CategorizePick{};
  }
  // Reads a fresh report on each call, so calling it before and after a continuation shows what
  // that continuation changed.
  catalog::RunCounts Counts(const std::string& run_id) {
    return runs().CategorizeReport(Context(), run_id).value().counts;
  }
};

// Compares the JSON of each record with a stored example, so a renamed, added or dropped field
// shows up here before it reaches the page.
TEST(RunRecordsTest, RecordsEncodeAsTheGoldenExamples) {
  EXPECT_EQ(Encoded(CategorizePick{.id = "2c3d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f",
                                   .label = "/home/ann/Pictures/Holidays",
                                   .files = 0,
                                   .folders = 1}),
            Golden("categorize_pick.json"));
  // Three names are listed for a total of 118: the list of file names need not cover the whole
  // selection.
  library::RunPreview preview{.id = "3d4e5f6a-7b8c-4d9e-8f0a-1b2c3d4e5f60",
                              .total = 118,
                              .indexed = 40,
                              .unavailable = 1,
                              .model = "CLIP ViT-B/32",
                              .rule_count = 6,
                              .warnings = {"Old: could not read 2 entries"},
                              .filenames = {"2023/IMG_0001.JPG", "2024/IMG_0001.JPG", "beach.png"}};
  EXPECT_EQ(Encoded(preview), Golden("run_preview.json"));
  // An empty list of names leaves the key out of the JSON altogether instead of sending an empty
  // array.
  preview.filenames.clear();
  EXPECT_FALSE(Encoded(preview).contains("filenames"));
  EXPECT_EQ(Encoded(catalog::RunIssue{.name = "broken.jpg",
                                      .photo_id = "1b6f3c1e-8a52-4d3e-9f10-2c7a5e4b9d02",
                                      .state = "failed",
                                      .problem = "invalid image or metadata"}),
            Golden("run_issue.json"));
  // The numbers agree with each other: 90 categorized, 20 unmatched, 7 manual, 1 failed and 0
  // skipped make the 118 processed, with none pending.
  CategorizeReport report{
      .spec = {.id = "3d4e5f6a-7b8c-4d9e-8f0a-1b2c3d4e5f60",
               .space = "not sent",
               .model = "CLIP ViT-B/32",
               .revision = 7,
               .rule_count = 6,
               .workers = 4,
               .roots = {{.root = {.id = "x", .path = "/not/sent"}, .picked = false}},
               .sources = {"Holidays", "Best of 2024"},
               .warnings = {},
               .started = 1766500000000},
      .job = {.id = "3d4e5f6a-7b8c-4d9e-8f0a-1b2c3d4e5f60",
              .kind = "categorize",
              .target = "",
              .state = "partial",
              .total = 118,
              .processed = 118,
              .failed = 1,
              .detail = "Categorization finished with issues",
              .started = 1766500000000,
              .ended = 1766500042000},
      .counts = {.pending = 0,
                 .categorized = 90,
                 .unmatched = 20,
                 .manual = 7,
                 .failed = 1,
                 .skipped = 0},
      .categories = {{.id = "5c6d7e8f-9a0b-4c1d-8e2f-3a4b5c6d7e8f", .name = "Beach", .count = 60}},
      .can_continue = false,
      .continuation_problem =
          "Category rules changed. Preview a new run to use the updated rules."};
  EXPECT_EQ(Encoded(report), Golden("categorize_report.json"));

  // Reuses the job and sources of the report and then overwrites what differs in an interrupted
  // run: 91 of 400 photos processed, 2 of them failed.
  RunSummary summary{.job = report.job, .sources = report.spec.sources};
  summary.job.state = "interrupted";
  summary.job.total = 400;
  summary.job.processed = 91;
  summary.job.failed = 2;
  summary.job.detail = "Vellora closed before completion";
  EXPECT_EQ(Encoded(summary), Golden("run_summary.json"));
}

// A drop on the run's area stages the folder once however often it is
// named; refusals reach the page as "import-error".
TEST_F(RunsTest, ADropStagesAPickAndTellsThePage) {
  Write("trip/a.jpg", FlatJpeg(230, 20, 30));
  std::string trip = photos_ / "trip";
  // The trailing slash names the same folder, and the missing path is passed over because
  // something usable remains. Three paths therefore give one pick with one folder, and its label
  // is still set.
  library_->Drop({trip, trip + "/", photos_ / "missing"}, kCategorizeDropTarget);
  auto events = events_.Take();
  ASSERT_EQ(events.size(), 1u);
  // The payload is JSON text, so it is parsed here, while the plain messages below are compared
  // with their quotation marks.
  EXPECT_EQ(events[0].first, "categorize-pick");
  auto pick = ParseJson(events[0].second).value();
  EXPECT_EQ(pick["label"], trip);
  EXPECT_EQ(pick["folders"], 1);
  EXPECT_EQ(pick["files"], 0);
  EXPECT_TRUE(catalog::ValidID(pick["id"].get<std::string>()));

  // The limit counts the paths as they were dropped, before duplicates are merged: 5,001 mentions
  // of one folder are refused, though they would make a pick of a single folder.
  library_->Drop(std::vector<std::string>(5001, trip), kCategorizeDropTarget);
  library_->Drop({photos_ / "missing"}, kCategorizeDropTarget);
  events = events_.Take();
  // Only two events are here because the first Take also emptied the list; the earlier pick is not
  // seen again.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "import-error");
  EXPECT_EQ(events[0].second, "\"choose a folder to categorize more than 5,000 files\"");
  EXPECT_EQ(events[1].second, "\"no available folders or supported photos were selected\"");
  // Exactly 5,000 paths are still accepted, so the bound is inclusive.
  EXPECT_EQ(Message(runs().stageCategorizePaths(std::vector<std::string>(5000, trip))), "ok");

  auto unknown = runs().ChooseCategorizeSources(Context(), "albums");
  EXPECT_EQ(Message(unknown), "choose folders or photo files");
  // An empty answer stands for a dialog closed without a choice. That is a success without a pick,
  // not an error, so the page has nothing to report.
  dialogs_.answers.push_back(std::nullopt);
  auto cancelled = runs().ChooseCategorizeSources(Context(), "files");
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(cancelled->has_value());
  EXPECT_EQ(dialogs_.shown.back().title, "Choose photos to categorize");
}

// At most 32 picks; the 33rd changes nothing, the plan included. Removing a
// pick discards the plan.
TEST_F(RunsTest, ThePickLimitKeepsThePlanAndRemovingAPickDiscardsIt) {
  InstallPack();
  ColourCategories({"red"});
  Write("trip/a.jpg", FlatJpeg(230, 20, 30));
  std::vector<std::string> picks;
  // Each staging gets an id and a place of its own even for the same folder, so 32 repeats fill
  // the limit. Duplicates are merged only when the picks are previewed.
  for (int i = 0; i < 32; ++i)
    picks.push_back(runs().stageCategorizePaths({photos_ / "trip"}).value().id);
  auto preview = runs().PreviewCategorize(Context(), {picks[0], picks[1]}, {}, {});
  ASSERT_TRUE(preview) << Message(preview);
  EXPECT_EQ(preview->total, 1) << "one folder staged twice is previewed once";
  // This is the 33rd pick. It is refused, and the 32 before it stay as they were.
  EXPECT_EQ(Message(runs().stageCategorizePaths({photos_ / "trip"})),
            "remove an earlier selection, or choose a containing folder");
  EXPECT_EQ(Message(runs().StartCategorize(Context(), preview->id, 3)),
            "choose 1, 2, 4 or 8 preparation workers");

  // The removed pick was not among the two that were previewed, yet the plan is gone: any change
  // of the picks invalidates it, whether or not the plan used that pick.
  runs().RemoveCategorizePick(picks[5]);
  EXPECT_EQ(Message(runs().StartCategorize(Context(), preview->id, 1)),
            "preview the selection again");
  // From here on each preview fails for its own reason: a pick already removed, nothing selected
  // at all, then a well-formed id that belongs to no source and to no album.
  EXPECT_EQ(Message(runs().PreviewCategorize(Context(), {picks[5]}, {}, {})),
            "that source selection expired; choose it again");
  EXPECT_EQ(Message(runs().PreviewCategorize(Context(), {}, {}, {})),
            "select folders, files or albums to preview");
  EXPECT_EQ(Message(runs().PreviewCategorize(Context(), {},
                                             {"9f1d2c3b-4a5e-4f60-8b7c-1d2e3f4a5b6c"}, {})),
            "a selected source no longer exists");
  EXPECT_EQ(Message(runs().PreviewCategorize(Context(), {}, {},
                                             {"9f1d2c3b-4a5e-4f60-8b7c-1d2e3f4a5b6c"})),
            "a selected album no longer exists");
  // Cancelling an id that names no run is answered with false, not with an error.
  EXPECT_FALSE(runs().CancelCategorize("not-an-id"));
}

// The road of a run: stage, preview, start with 8 workers, report, issues,
// retry; the report's continuation problems follow the rules and model.
TEST_F(RunsTest, APreviewedRunFilesThePhotosAndReportsOnThem) {
  // The pick "x" was never staged, but the missing model is what gets reported, so the model is
  // checked before the picks.
  EXPECT_EQ(Message(runs().PreviewCategorize(Context(), {"x"}, {}, {})),
            "load a model before previewing a categorization run");
  InstallPack();
  auto ids = ColourCategories({"red", "blue"});
  // One photo for each outcome: red and blue each match a category, grey matches neither, and the
  // broken file cannot be decoded.
  Write("shoot/red.jpg", FlatJpeg(230, 20, 30));
  Write("shoot/blue.jpg", FlatJpeg(20, 30, 240));
  Write("shoot/grey.jpg", FlatJpeg(128, 128, 128));
  Write("shoot/broken.jpg", "not a picture");
  CategorizePick pick = StageFolder("shoot");
  EXPECT_EQ(pick.label, photos_ / "shoot");

  auto preview = runs().PreviewCategorize(Context(), {pick.id}, {}, {});
  ASSERT_TRUE(preview) << Message(preview);
  // The broken file counts towards the 4, because a preview does not find out that it is
  // unreadable; only the run does.
  EXPECT_EQ(preview->total, 4);
  EXPECT_EQ(preview->indexed, 0);
  EXPECT_EQ(preview->rule_count, 2);
  EXPECT_EQ(preview->model, "CLIP ViT-L/14 DataComp.XL");
  // ElementsAre also checks the order, so the names must come sorted and relative to the picked
  // folder.
  EXPECT_THAT(preview->filenames, ElementsAre("blue.jpg", "broken.jpg", "grey.jpg", "red.jpg"));
  // A start with a foreign plan id is refused without using up the plan, which the next start
  // still finds.
  EXPECT_EQ(Message(runs().StartCategorize(Context(), "9f1d2c3b-4a5e-4f60-8b7c-1d2e3f4a5b6c", 8)),
            "preview the selection again");

  catalog::Job job = Finish(runs().StartCategorize(Context(), preview->id, 8));
  EXPECT_EQ(job.kind, "categorize");
  // One failed photo is enough to end the run as "partial" instead of "completed".
  EXPECT_EQ(job.state, "partial");
  EXPECT_EQ(job.detail, "Categorization finished with issues");
  EXPECT_EQ(Message(runs().StartCategorize(Context(), preview->id, 8)),
            "preview the selection again")
      << "a plan starts once";

  auto report = runs().CategorizeReport(Context(), job.id);
  ASSERT_TRUE(report) << Message(report);
  EXPECT_EQ(report->spec.workers, 8);
  EXPECT_THAT(report->spec.sources, ElementsAre("shoot"));
  // Together these account for all 4 photos: 2 categorized, 1 unmatched, 1 failed.
  EXPECT_EQ(report->counts.categorized, 2);
  EXPECT_EQ(report->counts.unmatched, 1);
  EXPECT_EQ(report->counts.failed, 1);
  ASSERT_EQ(report->categories.size(), 2u);
  // This speaks of the model and the rules, not of work left over: it is true here although
  // "resume" is refused further down.
  EXPECT_TRUE(report->can_continue);
  EXPECT_EQ(report->continuation_problem, "");
  EXPECT_EQ(PhotoNamed("red.jpg").category, ids["red"]);
  EXPECT_EQ(library_->sources().Sources(Context()).value().size(), 1u)
      << "the picked folder is registered";

  auto issues = runs().CategorizeIssues(Context(), job.id, "failed", 0);
  ASSERT_TRUE(issues) << Message(issues);
  ASSERT_EQ(issues->size(), 1u);
  EXPECT_EQ(issues->at(0).name, "broken.jpg");
  // A kind without entries gives an empty list, whereas an unknown run is an error.
  EXPECT_THAT(runs().CategorizeIssues(Context(), job.id, "skipped", 0).value(),
              ::testing::IsEmpty());
  EXPECT_EQ(Message(runs().CategorizeIssues(Context(), "nope", "failed", 0)),
            "categorize run not found");

  auto runs_list = runs().CategorizeRuns(Context()).value();
  ASSERT_EQ(runs_list.size(), 1u);
  EXPECT_EQ(runs_list[0].job.id, job.id);
  EXPECT_EQ(runs_list[0].job.processed, report->job.processed);
  EXPECT_EQ(runs_list[0].sources, report->spec.sources);
  EXPECT_THAT(runs_list[0].sources, ElementsAre("shoot"));

  // "resume" takes up pending photos and there are none. The failed one is reached by "retry"
  // instead.
  EXPECT_EQ(Message(runs().ContinueCategorize(Context(), job.id, "resume")),
            "this run has no unfinished photos");
  // The file now holds a readable red picture, so the retry moves it from failed to categorized: 2
  // becomes 3 and 1 becomes 0, under the same run id.
  Write("shoot/broken.jpg", FlatJpeg(230, 20, 30));
  catalog::Job retried = Finish(runs().ContinueCategorize(Context(), job.id, "retry"));
  EXPECT_EQ(retried.state, "completed") << retried.detail;
  EXPECT_EQ(Counts(job.id).categorized, 3);
  EXPECT_EQ(Counts(job.id).failed, 0);

  // Another model active: the run waits for its own.
  dialogs_.answers.push_back(std::vector<std::string>{
      vision::testing::WriteColourPack(pack_files_->path(), *pack_key_, "siglip2")});
  ASSERT_EQ(Finish(library_->models().ImportModel()).state, "completed");
  report = runs().CategorizeReport(Context(), job.id);
  EXPECT_FALSE(report->can_continue);
  EXPECT_EQ(report->continuation_problem,
            "Load the same CLIP ViT-L/14 DataComp.XL model pack in Settings to continue this run.");
  EXPECT_EQ(Message(runs().ContinueCategorize(Context(), job.id, "retry")),
            "the model or category rules changed; preview a new run");

  // The other model is still active at this point, so neither the model nor the rules fit the run.
  // The report then names the rules, while ContinueCategorize gives the same message in both
  // cases.
  catalog::Category red = catalog::Categories(*library_->db(), Context()).value().at(0);
  red.query = "a photo of something red";
  ASSERT_TRUE(catalog::SaveCategory(*library_->db(), red));
  report = runs().CategorizeReport(Context(), job.id);
  EXPECT_FALSE(report->can_continue);
  EXPECT_EQ(report->continuation_problem,
            "Category rules changed. Preview a new run to use the updated rules.");
  EXPECT_EQ(Message(runs().ContinueCategorize(Context(), job.id, "retry")),
            "the model or category rules changed; preview a new run");
}

// A run stopped by the page goes on with exactly what it left pending,
// also through Resume of the jobs list; without the model it cannot.
TEST_F(RunsTest, ACancelledRunIsContinued) {
  dialogs_.answers.push_back(std::vector<std::string>{
      vision::testing::WriteColourPack(pack_files_->path(), *pack_key_, "clip", "slow", "slow")});
  ASSERT_EQ(Finish(library_->models().ImportModel()).state, "completed");
  ColourCategories({"red"});
  for (int i = 0; i < 2; ++i) Write("slow/p" + std::to_string(i) + ".jpg", FlatJpeg(230, 20, 30));
  CategorizePick pick = StageFolder("slow");
  auto preview = runs().PreviewCategorize(Context(), {pick.id}, {}, {});
  ASSERT_TRUE(preview) << Message(preview);
  // Two workers for two photos: the cancellation below has to arrive before both are done, which
  // is why this test imports a slow model.
  auto started = runs().StartCategorize(Context(), preview->id, 2);
  ASSERT_TRUE(started) << Message(started);
  // Another id leaves the running job alone; only the id of the run itself stops it.
  EXPECT_FALSE(runs().CancelCategorize("9f1d2c3b-4a5e-4f60-8b7c-1d2e3f4a5b6c"));
  EXPECT_TRUE(runs().CancelCategorize(started->id));
  catalog::Job cancelled = Finish(started);
  EXPECT_EQ(cancelled.state, "cancelled");
  catalog::RunCounts counts = Counts(started->id);
  // Cancelling loses no photo: each of the two is either still pending or processed. The next
  // check makes sure that something is left to resume.
  EXPECT_EQ(counts.pending + counts.Processed(), 2);
  ASSERT_GT(counts.pending, 0);

  catalog::Job resumed = Finish(library_->sources().Resume(Context(), started->id));
  EXPECT_EQ(resumed.state, "completed") << resumed.detail;
  // The resumed job counts the whole run, not just its second part: had one photo been done before
  // the cancellation, the total would still be 2.
  EXPECT_EQ(resumed.processed, 2);
  EXPECT_EQ(Counts(started->id).pending, 0);
  EXPECT_EQ(Counts(started->id).Processed(), 2);
}

}  // namespace
}  // namespace vellora::desktop
