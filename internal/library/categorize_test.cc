#include "internal/library/categorize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "internal/base/uuid.h"
#include "internal/catalog/albums.h"
#include "internal/catalog/categories.h"
#include "internal/catalog/embeddings.h"
#include "internal/catalog/test_store.h"
#include "internal/library/import.h"
#include "internal/library/indexing.h"
#include "internal/library/test_encoder.h"
#include "internal/media/preview.h"
#include "internal/media/test_images.h"
#include "internal/vision/pack.h"

namespace vellora::library {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A catalog with "red" and "blue" categories and the colour test encoder.
class CategorizeTest : public ColourEncoderTest {
 protected:
  // The base fixture is set up first because saving categories needs its store. Both categories
  // get the same threshold for either model family, and the map keeps the ID that saving returned,
  // so tests can assign a photo by colour name.
  void SetUp() override {
    ColourEncoderTest::SetUp();
    for (const char* colour : {"red", "blue"}) {
      catalog::Category category;
      category.name = colour;
      category.query = std::string("a photo of ") + colour;
      category.clip = category.siglip = 0.5;
      categories_[colour] = catalog::SaveCategory(*store_, category).value();
    }
  }

  void Write(const std::string& rel, const std::string& bytes) {
    fs::create_directories(fs::path(photos_ / rel).parent_path());
    std::ofstream(photos_ / rel, std::ios::binary) << bytes;
  }
  // Recognises the path and also adds it to the catalog. The tests list such roots with false in
  // the spec, and roots that were only recognised with true.
  catalog::Root Registered(const std::string& rel) {
    return catalog::AddRoot(*store_, catalog::RecognizePath(photos_ / rel).value()).value();
  }
  // Expects the photo to be in the catalog already: at(0) throws when the name is not found, which
  // fails the test.
  catalog::Photo PhotoNamed(const std::string& name) {
    return catalog::FindByName(*store_, name, 1).value().at(0);
  }
  // Reads the space and the rules revision at the moment of the call, so categories must be in
  // their final state by then unless a test wants the run refused. The rule count of 2 matches the
  // red and blue categories from SetUp.
  catalog::RunSpec Spec(std::vector<catalog::RunRoot> roots, int64_t workers = 1) {
    return {.id = NewUUID(),
            .space = encoder_->Space(),
            .model = "CLIP ViT-B/32",
            .revision = catalog::GetReviewVersion(*store_).value().rules,
            .rule_count = 2,
            .workers = workers,
            .roots = std::move(roots)};
  }
  // Previews and creates the run.
  catalog::Job Create(const catalog::RunSpec& spec,
                      const std::vector<catalog::Album>& albums = {}) {
    auto plan = PreviewRun(Context(), *store_, albums, spec);
    EXPECT_TRUE(plan) << plan.error().message();
    // Stores the plan's own spec rather than the argument, since the preview narrows the roots to
    // those that yielded files and adds its warnings.
    auto job = catalog::CreateRun(*store_, plan->spec, plan->items);
    EXPECT_TRUE(job) << job.error().message();
    // ASSERT macros cannot be used in a function that returns a value, so a failed creation is
    // reported above and an empty job is handed back.
    return job.value_or(catalog::Job{});
  }
  // The item states of the run by file name.
  std::map<std::string, std::string> Outcomes(const std::string& run_id) {
    // Keyed by bare file name, so two files of one name in a run would overwrite each other; tests
    // that use this keep names distinct. A value is the state alone, or the state, a space and the
    // category, as in "categorized red".
    std::map<std::string, std::string> out;
    auto lease = store_->Acquire().value();
    auto rows = lease.Query(
        "SELECT name, state, category_name FROM categorize_items WHERE job_id = ?", {run_id});
    EXPECT_TRUE(rows->ForEach([&](const catalog::Rows& row) {
      out[row.Text(0)] = row.Text(1) + (row.Text(2).empty() ? "" : " " + row.Text(2));
    }));
    return out;
  }

  TestDir photos_;
  ReviewCache reviews_;
  // Category IDs by colour name.
  std::map<std::string, std::string> categories_;
};

// Folders inside each other, a single file inside one of them and an album:
// every path once with all the sources that hold it; unchanged indexed
// files counted; equal names shown with their folder.
TEST_F(CategorizeTest, APreviewListsEachFileOnceWithItsSources) {
  Write("trip/red.jpg", Flat(230, 20, 30));
  Write("trip/blue.jpg", Flat(20, 30, 240));
  Write("trip/sub/red.jpg", Flat(200, 10, 10));
  Write("trip/sub/notes.txt", "text");
  Write("other/lime.jpg", Flat(20, 240, 30));
  catalog::Root trip = Registered("trip");
  catalog::Root other = Registered("other");
  catalog::Job indexing{.id = NewUUID(), .kind = "import"};
  ASSERT_TRUE(Import(Context(), *store_, indexing, [] {}, {trip, other}));
  auto rules = LoadRules(Context(), *store_, *encoder_).value().rules;
  ASSERT_TRUE(Reindex(Context(), *store_, *encoder_, rules, indexing, [] {}));
  Write("trip/red.jpg", Flat(231, 20, 30));  // changed since it was indexed
  fs::last_write_time(photos_ / "trip/red.jpg",
                      fs::last_write_time(photos_ / "trip/red.jpg") + std::chrono::seconds(5));
  std::string album = catalog::AddToAlbum(*store_, "Best", {PhotoNamed("lime.jpg").id}).value();

  catalog::Root sub = catalog::RecognizePath(photos_ / "trip/sub").value();
  catalog::Root blue = catalog::RecognizePath(photos_ / "trip/blue.jpg").value();
  catalog::Root gone = catalog::RecognizePath(photos_ / "other").value();
  gone.path = photos_ / "vanished";
  auto plan = PreviewRun(Context(), *store_, {{.id = album, .name = "Best", .count = 1}},
                         Spec({{trip, false}, {sub, true}, {blue, true}, {gone, true}}));
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->preview.total, 4);
  EXPECT_EQ(plan->preview.indexed, 3);
  EXPECT_EQ(plan->preview.unavailable, 0);
  EXPECT_THAT(plan->preview.filenames,
              ElementsAre("lime.jpg", "blue.jpg", "trip/red.jpg", "sub/red.jpg"));
  ASSERT_EQ(plan->preview.warnings.size(), 1u);
  EXPECT_THAT(plan->preview.warnings[0], ::testing::StartsWith("vanished: "));
  EXPECT_EQ(plan->spec.warnings, plan->preview.warnings);
  ASSERT_EQ(plan->spec.roots.size(), 3u);  // the vanished folder is left out
  const auto& items = plan->items;
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].existing_id, PhotoNamed("lime.jpg").id);
  EXPECT_THAT(items[0].root_ids, ElementsAre());
  EXPECT_THAT(items[1].root_ids, UnorderedElementsAre(trip.id, blue.id));
  EXPECT_THAT(items[3].root_ids, UnorderedElementsAre(trip.id, sub.id));
}

// As many files as the limit preview; one more is refused. The limit is
// small here; the product's is checked through its message.
TEST_F(CategorizeTest, ARunHoldsAtMostItsLimitOfFiles) {
  EXPECT_EQ(runLimitMessage(kRunLimit), "select 250,000 or fewer photos per run");
  constexpr size_t kLimit = 5;
  fs::create_directories(photos_ / "big");
  for (size_t i = 0; i + 1 < kLimit; ++i) Write("big/" + std::to_string(i) + ".jpg", "");
  Write("one.jpg", "");
  Write("two.jpg", "");
  catalog::Root big = catalog::RecognizePath(photos_ / "big").value();
  catalog::Root one = catalog::RecognizePath(photos_ / "one.jpg").value();
  catalog::Root two = catalog::RecognizePath(photos_ / "two.jpg").value();
  auto full = PreviewRun(Context(), *store_, {}, Spec({{big, true}, {one, true}}), kLimit);
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->preview.total, int64_t(kLimit));
  auto over =
      PreviewRun(Context(), *store_, {}, Spec({{big, true}, {one, true}, {two, true}}), kLimit);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "select 5 or fewer photos per run");
}

TEST(PreviewNamesTest, RepeatedNamesShowTheirFolder) {
  // Only x.jpg occurs twice, so only its two entries gain a folder; y.jpg stays bare.
  EXPECT_THAT(previewNames({"/a/2023/x.jpg", "/b/2024/x.jpg", "/b/y.jpg"}),
              ElementsAre("2023/x.jpg", "2024/x.jpg", "y.jpg"));
}

// The parameter is the number of preparation workers put into the spec.
class WorkersTest : public CategorizeTest, public ::testing::WithParamInterface<int64_t> {};

// Each colour lands in its category, a colour without one ends unmatched,
// an undecodable file failed and a photo filed by hand keeps its category
// but gets its embedding; any number of workers gives the same outcome.
TEST_P(WorkersTest, ARunFilesEachPhotoIntoItsColour) {
  Write("shoot/red.jpg", Flat(230, 20, 30));
  Write("shoot/blue.jpg", Flat(20, 30, 240));
  Write("shoot/grey.jpg", Flat(128, 128, 128));
  Write("shoot/lime.jpg", Flat(20, 240, 30));
  Write("shoot/broken.jpg", "not a picture");
  for (int i = 0; i < 12; ++i)
    Write("shoot/more/red" + std::to_string(i) + ".jpg", Flat(220, 10 + i, 20));
  catalog::Root shoot = Registered("shoot");
  catalog::Job inventory{.id = NewUUID(), .kind = "import"};
  // No Reindex follows, so the embedding found for lime.jpg at the end must come from the run.
  ASSERT_TRUE(Import(Context(), *store_, inventory, [] {}, {shoot}));
  catalog::Photo lime = PhotoNamed("lime.jpg");
  // Lime has no category of its own, so a result of "manual blue" can only come from this
  // assignment and not from the ranking.
  ASSERT_TRUE(
      catalog::Assign(*store_, lime.id, {.category = categories_["blue"], .manual = true}, false));

  catalog::Job job = Create(Spec({{shoot, false}}, GetParam()));
  int64_t ticks = 0;
  Status run = RunCategorize(Context(), *store_, reviews_, encoder_, job, [&] { ++ticks; });
  ASSERT_TRUE(run) << run.error().message();
  // Five named files and twelve numbered reds make 17; the undecodable one counts as processed as
  // well as failed.
  EXPECT_EQ(job.processed, 17);
  EXPECT_EQ(job.failed, 1);
  EXPECT_EQ(job.detail, "Categorization finished with issues");
  auto outcomes = Outcomes(job.id);
  EXPECT_EQ(outcomes["red.jpg"], "categorized red");
  EXPECT_EQ(outcomes["red11.jpg"], "categorized red");
  EXPECT_EQ(outcomes["blue.jpg"], "categorized blue");
  EXPECT_EQ(outcomes["grey.jpg"], "unmatched");
  EXPECT_EQ(outcomes["lime.jpg"], "manual blue");
  EXPECT_EQ(outcomes["broken.jpg"], "failed");
  EXPECT_EQ(PhotoNamed("red.jpg").category_name, "red");
  EXPECT_GT(PhotoNamed("red.jpg").distance.value_or(9), 0.0);
  EXPECT_EQ(PhotoNamed("broken.jpg").status, "unreadable");
  EXPECT_TRUE(PhotoNamed("lime.jpg").manual);
  EXPECT_TRUE(catalog::GetEmbedding(*store_, lime.id, encoder_->Space()));
  auto issues = catalog::RunIssues(*store_, job.id, "failed", 0).value();
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].name, "broken.jpg");
  EXPECT_FALSE(issues[0].problem.empty());
}
INSTANTIATE_TEST_SUITE_P(Workers, WorkersTest, ::testing::Values(1, 8));

// A run's groups keep the vector index in step: the first read after the
// run finds every photo's vector without rebuilding, the same vectors a
// fresh index reads from the catalog.
TEST_F(CategorizeTest, TheVectorIndexStaysInStepThroughARun) {
  Write("shoot/red.jpg", Flat(230, 20, 30));
  Write("shoot/blue.jpg", Flat(20, 30, 240));
  catalog::Root shoot = Registered("shoot");
  catalog::Job inventory{.id = NewUUID(), .kind = "import"};
  ASSERT_TRUE(Import(Context(), *store_, inventory, [] {}, {shoot}));
  const size_t dimension = size_t(encoder_->descriptor().dimension);
  // Every photo's unit vector in the index, by photo ID.
  auto vectors = [&](VectorIndex& index) {
    std::map<std::string, std::vector<float>> out;
    EXPECT_TRUE(index.Read(Context(), *store_, encoder_->Space(), dimension,
                           [&](const VectorIndex::View& view) -> Status {
                             for (size_t row = 0; row < view.size(); ++row) {
                               std::vector<float> v(dimension);
                               view.Vector(row, v);
                               out.emplace(view.id(row), std::move(v));
                             }
                             return Ok();
                           }));
    return out;
  };
  EXPECT_TRUE(vectors(reviews_.vectors()).empty());
  const int64_t rebuilds = reviews_.vectors().rebuilds();

  catalog::Job job = Create(Spec({{shoot, false}}, 2));
  ASSERT_TRUE(RunCategorize(Context(), *store_, reviews_, encoder_, job, [] {}));
  auto kept = vectors(reviews_.vectors());
  EXPECT_EQ(reviews_.vectors().rebuilds(), rebuilds);
  EXPECT_EQ(kept.size(), 2u);
  VectorIndex fresh;
  EXPECT_EQ(kept, vectors(fresh));
}

// Stopped after a few items with eight workers, the run continues with
// exactly the items still pending; nothing is recorded twice (a second
// record of an item would fail the run).
// A large picture is decoded at a reduced scale, as import does: the photo
// keeps its full size, gets a thumbnail of the usual edge and is filed by
// its colour all the same.
TEST_F(CategorizeTest, ALargePictureKeepsItsSizeAndIsFiled) {
  std::vector<uint8_t> rgb;
  for (int i = 0; i < 2400 * 1800; ++i) rgb.insert(rgb.end(), {225, 25, 30});
  Write("big/red.jpg", media::testing::EncodeJpeg(2400, 1800, rgb));
  catalog::Job job = Create(Spec({{catalog::RecognizePath(photos_ / "big").value(), true}}, 2));
  ASSERT_TRUE(RunCategorize(Context(), *store_, reviews_, encoder_, job, [] {}));
  EXPECT_EQ(Outcomes(job.id)["red.jpg"], "categorized red");
  catalog::Photo photo = PhotoNamed("red.jpg");
  EXPECT_EQ(photo.metadata.width, 2400);
  EXPECT_EQ(photo.metadata.height, 1800);
  int w = 0, h = 0;
  media::testing::DecodeJpegRgb(catalog::Thumbnail(*store_, photo.id, Context()).value(), w, h);
  EXPECT_EQ(std::max(w, h), media::kThumbnailEdge);
}

TEST_F(CategorizeTest, ACancelledRunContinuesWithExactlyThePendingItems) {
  for (int i = 0; i < 40; ++i)
    Write("many/p" + std::to_string(100 + i) + ".jpg", Flat(230, 20, 30 + i));
  catalog::Root many = Registered("many");
  catalog::Job job = Create(Spec({{many, false}}, 8));
  CancelScope scope;
  // One item a transaction, so that the cancellation comes right after the
  // fifth (grouped recording has a test of its own).
  Status run = RunCategorize(scope.context(), *store_, reviews_, encoder_, job,
                             [&] {
                               if (job.processed == 5) scope.Cancel();
                             },
                             {.items = 1});
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().IsCancelled());
  auto counts = catalog::GetRunCounts(*store_, job.id).value();
  EXPECT_EQ(counts.categorized, 5);
  EXPECT_EQ(counts.pending, 35);
  Exec("UPDATE jobs SET state = 'cancelled' WHERE id = '" + job.id +
       "'");  // the runner's final write

  auto again = catalog::ContinueRun(*store_, job.id, encoder_->Space(), "resume");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->processed, 5);
  int64_t recorded = 0;
  int64_t before = again->processed;
  run = RunCategorize(Context(), *store_, reviews_, encoder_, *again,
                      [&] { recorded = again->processed - before; });
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(recorded, 35);
  EXPECT_EQ(again->detail, "Categorization finished");
  counts = catalog::GetRunCounts(*store_, job.id).value();
  EXPECT_EQ(counts.categorized, 40);
  EXPECT_EQ(counts.pending, 0);
}

// Counts the items a run has taken so far from its progress calls: the
// writer names each file as it takes it, and a group's commit leaves the
// name as it was.
class TakenItems {
 public:
  explicit TakenItems(const catalog::Job& job) : job_(job) {}
  // Call from the progress callback; true when the call took a new item.
  bool Update() {
    if (job_.detail == last_) return false;
    last_ = job_.detail;
    ++taken_;
    return true;
  }
  // Items encoded but not yet recorded, while the writer takes the next one.
  int64_t Open(int64_t recorded_before) const {
    return taken_ - 1 - (job_.processed - recorded_before);
  }

 private:
  const catalog::Job& job_;
  std::string last_;
  int64_t taken_ = 0;
};

// Items are recorded four at a time: the counters move by whole groups, and
// a cancellation keeps the group that was open.
TEST_F(CategorizeTest, ItemsAreRecordedInGroupsAndACancelKeepsTheOpenGroup) {
  for (int i = 0; i < 10; ++i)
    Write("many/p" + std::to_string(100 + i) + ".jpg", Flat(230, 20, 30 + i));
  catalog::Job job = Create(Spec({{Registered("many"), false}}, 2));
  CancelScope scope;
  TakenItems taken(job);
  std::vector<int64_t> recorded;
  Status run = RunCategorize(
      scope.context(), *store_, reviews_, encoder_, job,
      [&] {
        if (!taken.Update()) {
          recorded.push_back(job.processed);
          EXPECT_EQ(catalog::GetRunCounts(*store_, job.id)->Processed(), job.processed);
        } else if (job.processed == 4 && taken.Open(0) == 2) {
          scope.Cancel();  // the seventh item is taken, the fifth and sixth wait
        }
      },
      {.items = 4, .span = std::chrono::hours(1)});
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().IsCancelled());
  EXPECT_THAT(recorded, ElementsAre(4, 6));
  auto counts = catalog::GetRunCounts(*store_, job.id).value();
  EXPECT_EQ(counts.categorized, 6);
  EXPECT_EQ(counts.pending, 4);
}

// The writer's half of the kill test below, in a process of its own: runs
// the prepared run in groups of four and, once a group is recorded and two
// more items wait in the next, says so on the pipe and waits to be killed.
TEST(CategorizeChild, RecordsUntilKilled) {
  const char* data = std::getenv("VELLORA_KILL_DATA");
  if (data == nullptr) GTEST_SKIP() << "run by AKilledRunResumesWithEveryItemRecordedOnce";
  const int report = std::atoi(std::getenv("VELLORA_KILL_FD"));
  auto pack = vision::ValidateDirectory(Context(), std::getenv("VELLORA_KILL_PACK"),
                                        std::getenv("VELLORA_KILL_KEY"));
  ASSERT_TRUE(pack) << pack.error().message();
  auto encoder = vision::OpenEncoder(Context(), VELLORA_TEST_RUNTIME, *pack);
  ASSERT_TRUE(encoder) << encoder.error().message();
  auto store = catalog::Open(data);
  ASSERT_TRUE(store) << store.error().message();
  auto job = catalog::GetJob(*store, std::getenv("VELLORA_KILL_RUN"));
  ASSERT_TRUE(job) << job.error().message();
  ReviewCache reviews;
  TakenItems taken(*job);
  Status run = RunCategorize(Context(), *store, reviews, encoder->get(), *job,
                             [&] {
                               if (taken.Update() && job->processed == 4 && taken.Open(0) == 2) {
                                 EXPECT_EQ(::write(report, "k", 1), 1);
                                 for (;;) ::pause();
                               }
                             },
                             {.items = 4, .span = std::chrono::hours(1)});
  FAIL() << "the run ended before it was killed: " << (run ? "" : run.error().message());
}

// A writer killed with an open group loses only that group: the run comes
// back interrupted with the recorded group kept, resumes, and ends with every
// file recorded once (one photo each, each embedding written once).
TEST_F(CategorizeTest, AKilledRunResumesWithEveryItemRecordedOnce) {
  for (int i = 0; i < 16; ++i)
    Write("many/p" + std::to_string(100 + i) + ".jpg", Flat(230, 20, 30 + i));
  catalog::Job job = Create(Spec({{Registered("many"), false}}, 2));
  const int64_t embeddings_before = catalog::GetReviewVersion(*store_).value().embeddings;
  ASSERT_TRUE(store_->Close());
  store_.reset();

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  std::vector<std::string> env_texts = {
      "VELLORA_KILL_DATA=" + dir_.path(), "VELLORA_KILL_RUN=" + job.id,
      "VELLORA_KILL_PACK=" + pack_directory_, "VELLORA_KILL_KEY=" + pack_key_,
      "VELLORA_KILL_FD=" + std::to_string(pipe_fds[1])};
  for (char** e = environ; *e != nullptr; ++e) env_texts.emplace_back(*e);
  std::vector<char*> env;
  for (auto& text : env_texts) env.push_back(text.data());
  env.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=CategorizeChild.RecordsUntilKilled";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
  ::close(pipe_fds[1]);
  char said = 0;
  const ssize_t got = ::read(pipe_fds[0], &said, 1);  // until the child is in place, or gone
  ::close(pipe_fds[0]);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(got, 1) << "the child ended before it was in place";
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  auto reopened = catalog::Open(dir_.path());
  ASSERT_TRUE(reopened) << reopened.error().message();
  store_.emplace(std::move(*reopened));
  ASSERT_TRUE(catalog::InterruptJobs(*store_));
  auto interrupted = catalog::GetJob(*store_, job.id).value();
  EXPECT_EQ(interrupted.state, "interrupted");
  auto counts = catalog::GetRunCounts(*store_, job.id).value();
  EXPECT_EQ(counts.categorized, 4);
  EXPECT_EQ(counts.pending, 12);
  // The job row the child never updated counts what its items recorded.
  EXPECT_EQ(interrupted.processed, counts.Processed());
  EXPECT_EQ(interrupted.failed, 0);
  EXPECT_EQ(interrupted.total, 16);

  auto again = catalog::ContinueRun(*store_, job.id, encoder_->Space(), "resume");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->processed, 4);
  Status run = RunCategorize(Context(), *store_, reviews_, encoder_, *again, [] {});
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(again->processed, 16);
  counts = catalog::GetRunCounts(*store_, job.id).value();
  EXPECT_EQ(counts.categorized, 16);
  EXPECT_EQ(counts.pending, 0);
  auto lease = store_->Acquire().value();
  auto count = [&](const std::string& sql) { return lease.QueryRow(sql).value().Int(0); };
  EXPECT_EQ(count("SELECT count(*) FROM photos"), 16);
  EXPECT_EQ(count("SELECT count(DISTINCT photo_id) FROM categorize_items"), 16);
  EXPECT_EQ(count("SELECT count(*) FROM root_photos"), 16);
  EXPECT_EQ(count("SELECT embeddings FROM review_version") - embeddings_before, 16);
}

// A category edited after the preview, or another model, stops the run
// before any item is recorded.
TEST_F(CategorizeTest, ChangedRulesOrModelRefuseTheRun) {
  Write("few/red.jpg", Flat(230, 20, 30));
  catalog::Root few = Registered("few");
  catalog::Job job = Create(Spec({{few, false}}));
  Status without = RunCategorize(Context(), *store_, reviews_, nullptr, job, [] {});
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().message(), "the model or category rules changed; preview a new run");

  catalog::Category edited = catalog::Categories(*store_, Context()).value().at(0);
  edited.query = "a photo of something red";
  ASSERT_TRUE(catalog::SaveCategory(*store_, edited));
  Status stale = RunCategorize(Context(), *store_, reviews_, encoder_, job, [] {});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "the model or category rules changed; preview a new run");
  EXPECT_EQ(catalog::GetRunCounts(*store_, job.id).value().pending, 1);
}

// A source forgotten after the preview skips its files; a file that
// vanished is skipped with the opening error.
TEST_F(CategorizeTest, ItemsWhoseSourceOrFileWentAwayAreSkipped) {
  Write("a/red.jpg", Flat(230, 20, 30));
  Write("b/blue.jpg", Flat(20, 30, 240));
  Write("b/gone.jpg", Flat(20, 30, 240));
  catalog::Root a = Registered("a");
  catalog::Root b = Registered("b");
  catalog::Job job = Create(Spec({{a, false}, {b, false}}));
  // Done after the run is created, so the plan still names the forgotten source. The file
  // a/red.jpg remains on disk, which makes the source the only reason to skip it.
  ASSERT_TRUE(catalog::ForgetRoot(*store_, a.id));
  fs::remove(photos_ / "b/gone.jpg");
  ASSERT_TRUE(RunCategorize(Context(), *store_, reviews_, encoder_, job, [] {}));
  auto outcomes = Outcomes(job.id);
  EXPECT_EQ(outcomes["red.jpg"], "skipped");
  EXPECT_EQ(outcomes["blue.jpg"], "categorized blue");
  EXPECT_EQ(outcomes["gone.jpg"], "skipped");
  auto issues = catalog::RunIssues(*store_, job.id, "skipped", 0).value();
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0].problem, "The selected source was forgotten, relinked, or is unavailable.");
  // The job's failed count includes skipped items: both skips are counted although no item ended
  // in the failed state.
  EXPECT_EQ(job.failed, 2);
}

}  // namespace
}  // namespace vellora::library
