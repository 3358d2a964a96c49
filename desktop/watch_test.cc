/*
 * Drives the source watch end to end through a real Library: photos are written, moved and deleted
 * in temporary folders, and the catalog is read back to see what a rescan imported. File changes
 * are real, but time is a clock that moves only when a test advances it, and the watch works only
 * when a test steps it. The usual order is therefore start, import the album, switch it on, change
 * files, step to read the change, advance past the settle time, and step again to start the
 * rescan.
 */
#include "desktop/watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include "desktop/library.h"
#include "desktop/test_environment.h"
#include "internal/base/test_dir.h"
#include "internal/catalog/store.h"
#include "internal/media/test_images.h"

namespace vellora::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The pixel buffer holds three bytes for each of width x 8 pixels, all equal to shade: width 16
// takes 384 bytes.
std::string Jpeg(int width, uint8_t shade) {
  return media::testing::EncodeJpeg(width, 8, std::vector<uint8_t>(size_t(width) * 8 * 3, shade));
}

// A started library whose source watch runs on a clock the test moves and
// takes its steps from the test.
class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VELLORA_DATA_DIR", (data / "data").c_str(), 1);
    // Two photos in two folders: the totals below count up from 2, and a limit of one watch is
    // already too small.
    Write("album/a.jpg", Jpeg(16, 40));
    Write("album/sub/b.jpg", Jpeg(16, 90));
  }
  void TearDown() override {
    // Null until Start has run. After a restart this shuts down the second library; the test has
    // shut down the first.
    if (library) {
      EXPECT_TRUE(library->ServiceShutdown());
    }
  }
  // On a second call the new Library is built before the assignment destroys the old one, so the
  // caller must shut the old one down first.
  void Start(size_t max_watches = 0) {
    library = std::make_unique<Library>(
        Environment{.dialogs = &dialogs, .events = &events, .program_dir = "/nonexistent"},
        WatchOptions{.settle = 3s,
                     .fallback_every = 10min,
                     .max_watches = max_watches,
                     .now = [this] { return std::chrono::steady_clock::time_point(clock.load()); },
                     .own_thread = false});
    ASSERT_TRUE(library->ServiceStartup(Context()));
  }
  void Advance(std::chrono::milliseconds by) { clock = clock.load() + by; }

  void Write(const std::string& rel, const std::string& bytes) {
    fs::create_directories(fs::path(photos / rel).parent_path());
    // The temporary stream closes at the end of the statement, so the whole file is written before
    // the test's next step. An existing file is truncated and rewritten in place.
    std::ofstream(photos / rel, std::ios::binary) << bytes;
  }
  // Imports the album folder and returns its source ID.
  std::string AddAlbum() {
    // The answer must be queued before ChooseFolder asks for it.
    dialogs.answers.push_back(std::vector<std::string>{photos / "album"});
    auto job = library->sources().ChooseFolder(Context());
    EXPECT_TRUE(job && *job);
    library->runner()->Wait((**job).id).value();
    auto sources = library->sources().Sources(Context()).value();
    EXPECT_EQ(sources.size(), 1u);
    return sources.at(0).id;
  }
  size_t JobCount() { return library->sources().Jobs(Context())->size(); }
  // One step that reads every change already made; the rescan job it
  // started, finished, or nothing.
  std::optional<catalog::Job> StepAndFinish() {
    // A rescan is recognized by the job list growing during the step. It is then read from index
    // 0, which relies on Jobs listing the newest job first, as the album's import is already
    // there.
    size_t before = JobCount();
    EXPECT_TRUE(library->watches().Step(0ms));
    auto jobs = library->sources().Jobs(Context()).value();
    if (jobs.size() == before) return std::nullopt;
    return library->runner()->Wait(jobs[0].id).value();
  }
  // Present photos by name (sorted), with "-" before those that are missing.
  std::vector<std::string> Photos() {
    // One page of at most 100 photos, so larger imports are checked with Total instead. The sort
    // uses the bare name; the "-" is added afterwards.
    auto page = library->sources().Browse(Context(), {.sort = "name", .limit = 100}).value();
    std::vector<std::string> names;
    for (const auto& p : page.photos) names.push_back((p.present ? "" : "-") + p.name);
    return names;
  }
  int64_t Total() { return library->sources().Browse(Context(), {.limit = 1})->total; }
  WatchState State(const std::string& id) {
    auto states = library->watches().WatchedSources(Context());
    EXPECT_TRUE(states);
    for (const auto& s : states ? *states : std::vector<WatchState>{}) {
      if (s.id == id) return s;
    }
    // The default state returned below reads as switched off, which could satisfy a caller's
    // check, so the failure is recorded here.
    ADD_FAILURE() << "no watch state for " << id;
    return {};
  }

  TestDir data, photos, outside;
  FakeDialogs dialogs;
  RecordedEvents events;
  std::atomic<std::chrono::steady_clock::duration> clock{std::chrono::hours(1)};
  // Declared last so that it is destroyed first, while the dialogs, events and clock it points to
  // still exist.
  std::unique_ptr<Library> library;
};

TEST_F(WatchTest, SwitchedOffNothingIsWatched) {
  Start();
  std::string id = AddAlbum();
  EXPECT_FALSE(State(id).watching);
  Write("album/new.jpg", Jpeg(24, 10));
  // Far beyond both the settle time and the fallback period, so neither can be what holds a rescan
  // back.
  Advance(1h);
  EXPECT_FALSE(StepAndFinish());
  EXPECT_EQ(catalog::Get(*library->db(), Context(), kWatchedSourcesSetting).value(), "");
}

TEST_F(WatchTest, WrittenChangedMovedAndDeletedFilesAfterTheySettle) {
  Start();
  std::string id = AddAlbum();
  ASSERT_TRUE(library->watches().SetWatch(Context(), id, true));
  EXPECT_TRUE(State(id).watching);
  EXPECT_EQ(State(id).note, "");

  Write("album/sub/c.jpg", Jpeg(24, 10));
  Write("album/a.jpg", Jpeg(32, 40));  // changed in place
  EXPECT_FALSE(StepAndFinish()) << "nothing starts before the folder settles";
  // The step above timed both changes at the current clock, so 2999 ms falls one short of the
  // settle time and the next 1 ms reaches exactly 3000, which is enough.
  Advance(2999ms);
  EXPECT_FALSE(StepAndFinish());
  Advance(1ms);
  auto job = StepAndFinish();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->kind, "import");
  EXPECT_EQ(job->state, "completed");
  EXPECT_THAT(Photos(), ::testing::ElementsAre("a.jpg", "b.jpg", "c.jpg"));
  auto page = library->sources().Browse(Context(), {.name = "a.jpg"}).value();
  // The catalog must hold the size of the rewritten file, so a known photo changed in place was
  // read again.
  EXPECT_EQ(page.photos.at(0).size, int64_t(fs::file_size(photos / "album/a.jpg")));
  Advance(1h);
  EXPECT_FALSE(StepAndFinish()) << "one rescan per settled change";

  // Moved out, deleted, and moved in from elsewhere.
  fs::rename(photos / "album/sub/b.jpg", outside / "b.jpg");
  fs::remove(photos / "album/a.jpg");
  // Written in full outside the album first, so the watch sees only the move into it.
  std::ofstream(outside / "d.jpg", std::ios::binary) << Jpeg(40, 200);
  fs::rename(outside / "d.jpg", photos / "album/d.jpg");
  // A change is timed when a step reads it, not when the file changed. This advance comes before
  // that step, so a second one is needed.
  Advance(3s);
  EXPECT_FALSE(StepAndFinish());
  Advance(3s);
  ASSERT_TRUE(StepAndFinish());
  EXPECT_THAT(Photos(), ::testing::ElementsAre("-a.jpg", "-b.jpg", "c.jpg", "d.jpg"));

  // Switched off again: the setting is cleared and changes start nothing.
  ASSERT_TRUE(library->watches().SetWatch(Context(), id, false));
  Write("album/e.jpg", Jpeg(8, 1));
  Advance(1h);
  EXPECT_FALSE(StepAndFinish());
  EXPECT_EQ(catalog::Get(*library->db(), Context(), kWatchedSourcesSetting).value(), "");
}

TEST_F(WatchTest, ABurstOfFilesAndACardFolderCopiedIn) {
  Start();
  std::string id = AddAlbum();
  ASSERT_TRUE(library->watches().SetWatch(Context(), id, true));
  std::string tiny = Jpeg(8, 120);
  // All the burst and card files land before the first step, so one settle time and one rescan
  // must cover them.
  for (int i = 0; i < 5000; ++i) Write("album/burst/" + std::to_string(i) + ".jpg", tiny);
  // A camera card's folders, copied in whole.
  TestDir card;
  for (const char* rel :
       {"DCIM/100CANON/IMG_0001.JPG", "DCIM/100CANON/IMG_0002.JPG", "DCIM/101CANON/IMG_0101.JPG"}) {
    fs::create_directories(fs::path(card / rel).parent_path());
    std::ofstream(card / rel, std::ios::binary) << Jpeg(16, 60);
  }
  fs::copy(card.path(), photos / "album/card", fs::copy_options::recursive);
  EXPECT_FALSE(StepAndFinish());
  Advance(3s);
  auto job = StepAndFinish();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->state, "completed");
  EXPECT_EQ(Total(), 2 + 5000 + 3);

  // The copied folders are watched too.
  Write("album/card/DCIM/101CANON/IMG_0102.JPG", Jpeg(16, 61));
  // The clock moves only 9 s in this whole test, well short of the 10 minute fallback, so this
  // rescan must come from a watch on a folder that did not exist when the switch was turned on.
  Advance(3s);
  EXPECT_FALSE(StepAndFinish());
  Advance(3s);
  ASSERT_TRUE(StepAndFinish());
  EXPECT_EQ(Total(), 2 + 5000 + 4);
}

TEST_F(WatchTest, BeyondTheWatchLimitTheSourceIsRescannedPeriodically) {
  Start(/*max_watches=*/1);  // the album has two folders
  std::string id = AddAlbum();
  ASSERT_TRUE(library->watches().SetWatch(Context(), id, true));
  EXPECT_EQ(State(id).note, kWatchFallbackNote);
  Write("album/new.jpg", Jpeg(24, 10));
  // The period runs from switching on: 9 minutes is too early, and 1 more makes exactly 10. It
  // then starts again from that rescan.
  Advance(9min);
  EXPECT_FALSE(StepAndFinish());
  Advance(1min);
  ASSERT_TRUE(StepAndFinish());
  EXPECT_EQ(Total(), 3);
  Advance(9min);
  EXPECT_FALSE(StepAndFinish());
  Advance(1min);
  // No file changed since the previous rescan; the elapsed period alone starts this one.
  EXPECT_TRUE(StepAndFinish());
}

TEST_F(WatchTest, ARescanRefusedByARunningJobIsTriedAgainAndWatchingSurvivesARestart) {
  Start();
  std::string id = AddAlbum();
  ASSERT_TRUE(library->watches().SetWatch(Context(), id, true));
  Write("album/new.jpg", Jpeg(24, 10));
  std::promise<void> release;
  // Occupies the runner until release is set. The job refers to the local promise, so the test
  // waits for it to end before going on.
  auto blocker = library->runner()->Start(
      "export", nullptr, [&](const Context&, catalog::Job&, const library::Progress&) -> Status {
        release.get_future().wait();
        return Ok();
      });
  ASSERT_TRUE(blocker);
  ASSERT_TRUE(library->watches().Step(0ms));
  Advance(3s);
  // A refusal is not an error of the step, which still succeeds and leaves the source pending.
  ASSERT_TRUE(library->watches().Step(0ms));  // due, but refused while the job runs
  release.set_value();
  library->runner()->Wait(blocker->id).value();
  EXPECT_EQ(Total(), 2);
  // The clock has not moved since the refusal, so the retry needs no new settle time.
  ASSERT_TRUE(StepAndFinish()) << "due again once the job ended";
  EXPECT_EQ(Total(), 3);

  // After a restart the switch is still on and a first rescan finds what
  // changed meanwhile.
  ASSERT_TRUE(library->ServiceShutdown());
  // Written while no library is running, so no watch can report it.
  Write("album/while-closed.jpg", Jpeg(24, 30));
  Start();
  EXPECT_TRUE(State(id).watching);
  // One step is enough here, unlike after a file change: starting up already marked the source as
  // changed at the current clock.
  Advance(3s);
  ASSERT_TRUE(StepAndFinish());
  EXPECT_EQ(Total(), 4);
  EXPECT_EQ(library->watches().SetWatch(Context(), "no-such-source", true).error().message(),
            "source was removed");
}

}  // namespace
}  // namespace vellora::desktop
