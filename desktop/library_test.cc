/*
 * Exercises Library through its public calls against real temporary folders, with dialogs and
 * events replaced by recording fakes. The tests cover the lock on the catalog, recovery after a
 * full disk, launch links, drops and saving the notices. Tests that need the catalog call
 * ServiceStartup first and shut down at the end; the others use the library unopened.
 */
#include "desktop/library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "desktop/files.h"
#include "desktop/test_environment.h"
#include "internal/base/test_dir.h"
#include "internal/base/test_full_disk.h"
#include "internal/catalog/job.h"

namespace vellora::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Pair;

// Members are built anew for each test, so folders, queued answers and recorded events do not
// carry over.
class LibraryTest : public ::testing::Test {
 protected:
  // The data directory is read from the environment at start-up, so it must be set before
  // ServiceStartup. Setting it here also undoes the relative path one test leaves behind.
  void SetUp() override { ::setenv("VELLORA_DATA_DIR", (data / "data").c_str(), 1); }
  // Hands out pointers to the fixture's fakes, which outlive the libraries made inside a test
  // body. Several libraries may share them.
  Environment Env() {
    return {.dialogs = &dialogs, .events = &events, .program_dir = program.path()};
  }

  TestDir data, program;
  FakeDialogs dialogs;
  RecordedEvents events;
};

// Three libraries on one folder: the second is refused while the first holds the lock, and the
// third succeeds after the first has shut down.
TEST_F(LibraryTest, StartsOpensTheCatalogOnceAndShutsDown) {
  Library library(Env());
  ASSERT_TRUE(library.ServiceStartup(Context()));
  EXPECT_EQ(library.dir(), data / "data");
  catalog::Store* db = library.db();
  ASSERT_TRUE(db != nullptr && db->locked());

  Library second(Env());
  auto refused = second.ServiceStartup(Context());
  ASSERT_FALSE(refused);
  // A refused start leaves no store behind, so db() is still null.
  EXPECT_EQ(second.db(), nullptr);
  EXPECT_TRUE(second.ServiceShutdown());  // an empty service shuts down cleanly

  EXPECT_TRUE(library.ServiceShutdown());
  Library third(Env());
  EXPECT_TRUE(third.ServiceStartup(Context()));  // the lock was released
  EXPECT_TRUE(third.ServiceShutdown());
}

// A relative path is refused with the plain message, without the wording for a full disk.
TEST_F(LibraryTest, StartupFailsWithARelativeDataDirectory) {
  ::setenv("VELLORA_DATA_DIR", "relative/dir", 1);
  Library library(Env());
  auto r = library.ServiceStartup(Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "VELLORA_DATA_DIR must be absolute");
}

// A job whose end the catalog cannot take (its disk filled during the
// job) shows as it ended in every list, and the next start records that
// end instead of calling the job interrupted. A start while the disk is
// still full says what is wrong.
TEST_F(LibraryTest, AJobEndedOnAFullDiskIsShownEverywhereAndRecordedAtTheNextStart) {
  // Held by pointer so that it can be destroyed midway, as a program that ends, before other
  // libraries open the same folder.
  auto library = std::make_unique<Library>(Env());
  ASSERT_TRUE(library->ServiceStartup(Context()));
  const std::string dir = library->dir();
  // Declared outside the job so the limit lasts beyond it, through the shutdown and the refused
  // start. It is set inside the job because the record of the running job must be written first.
  // The smaller of the two file sizes is taken, so neither the database nor its write-ahead log
  // can grow.
  std::optional<FilesCannotGrow> full;
  auto started = library->runner()->Start(
      "import", nullptr, [&](const Context&, catalog::Job& job, const library::Progress&) {
        // The catalog's files are as large as they may get from here on.
        full.emplace(rlim_t(std::min(fs::file_size(dir + "/library.sqlite3"),
                                     fs::file_size(dir + "/library.sqlite3-wal"))));
        // Three of four photos failed, so one succeeded and the job is expected to end as
        // "partial" rather than failed or done.
        job.total = 4, job.processed = 4, job.failed = 3;
        job.detail = "d.jpg: database or disk is full";
        return Ok();
      });
  ASSERT_TRUE(started) << started.error().message();
  const std::string id = started->id;
  // The runner knows the real end from memory, while the catalog row below still says "running".
  ASSERT_EQ(library->runner()->Wait(id)->state, "partial");
  EXPECT_EQ(catalog::GetJob(*library->db(), id)->state, "running") << "the catalog took nothing";
  // The job list must prefer the unrecorded end over the stale row, and say in the detail that it
  // is not recorded yet.
  auto jobs = library->sources().Jobs(Context());
  ASSERT_TRUE(jobs) << jobs.error().message();
  EXPECT_EQ(jobs->at(0).state, "partial");
  EXPECT_THAT(jobs->at(0).detail, ::testing::StartsWith("The end of this job is not recorded yet"));
  // The statistics list recent jobs by a path of their own, so they are checked separately.
  auto stats = library->albums().Stats(Context());
  ASSERT_TRUE(stats) << stats.error().message();
  ASSERT_EQ(stats->recent.size(), 1u);
  EXPECT_EQ(stats->recent[0].state, "partial");
  // Shutdown must succeed although the end of the job could not be stored.
  EXPECT_TRUE(library->ServiceShutdown());
  library.reset();

  // Started again while nothing can grow: the start says why it fails.
  Library refused(Env());
  auto start = refused.ServiceStartup(Context());
  ASSERT_FALSE(start);
  EXPECT_THAT(start.error().message(),
              ::testing::StartsWith("the disk that holds the catalog in " + dir +
                                    " is full; free some space, then start Vellora again: "));
  // Shutting down after a failed start must work too, and must leave the folder free for the next
  // library.
  EXPECT_TRUE(refused.ServiceShutdown());

  // With room again the job is recorded as it ended, cause and all.
  full.reset();
  Library again(Env());
  ASSERT_TRUE(again.ServiceStartup(Context()));
  // Read straight from the catalog, so this proves the end was stored and not merely shown. The
  // detail is the job's own again, without the note that it is unrecorded.
  catalog::Job recorded = *catalog::GetJob(*again.db(), id);
  EXPECT_EQ(recorded.state, "partial");
  EXPECT_EQ(recorded.detail, "d.jpg: database or disk is full");
  EXPECT_EQ(recorded.failed, 3);
  EXPECT_EQ(again.albums().Stats(Context())->recent.at(0).state, "partial");
  EXPECT_TRUE(again.ServiceShutdown());
}

// No start-up is needed here: the link is kept in memory until the page asks for it.
TEST_F(LibraryTest, LaunchLinkOpensThePhotoOnce) {
  Library library(Env());
  const std::string a = "0b6f3c1e-8a52-4d3e-9f10-2c7a5e4b9d01";
  const std::string b = "1b6f3c1e-8a52-4d3e-9f10-2c7a5e4b9d02";
  // The first link has a query and is refused, the second is valid despite its capital letters,
  // and the third is valid but comes later. So the expected photo is a.
  library.ApplyLaunchLink(
      {"--serve", "vellora://asset/" + a + "?q", "VELLORA://asset/" + a, "vellora://asset/" + b});
  EXPECT_EQ(library.photos().LaunchPhoto(), a);
  // Asking takes the photo away, so a reloaded page does not open it again.
  EXPECT_EQ(library.photos().LaunchPhoto(), "");
  library.ApplyLaunchLink({"nothing", "here"});
  EXPECT_EQ(library.photos().LaunchPhoto(), "");
}

TEST_F(LibraryTest, DropsBeyondTheLimitReportAnImportError) {
  Library library(Env());
  // One path more than the 5,000 the messages name. The paths need not exist, as the count alone
  // is refused.
  std::vector<std::string> many(5001, "/nonexistent/photo.jpg");
  library.Drop(many, kQuickAddTarget);
  EXPECT_TRUE(events.Take().empty()) << "before start-up drops are ignored";

  ASSERT_TRUE(library.ServiceStartup(Context()));
  library.Drop(many, kQuickAddTarget);
  library.Drop(many, kCategorizeDropTarget);
  library.Drop(many, "vellora-elsewhere");
  library.Drop(many, "");
  library.Drop({}, kQuickAddTarget);
  // Five drops after start-up give two events: the unknown target, the empty target and the empty
  // list give none. The expected data is JSON, hence the quotes inside the strings.
  EXPECT_THAT(
      events.Take(),
      ElementsAre(Pair("import-error", "\"select a folder to import more than 5,000 files\""),
                  Pair("import-error", "\"choose a folder to categorize more than 5,000 files\"")));
  EXPECT_TRUE(library.ServiceShutdown());
}

TEST_F(LibraryTest, SaveNoticesWritesANewFileWhereTheUserChooses) {
  Library library(Env());
  auto missing = library.SaveNotices();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "software notices accompany packaged builds");
  // The missing file was noticed before any dialog opened.
  EXPECT_TRUE(dialogs.shown.empty());

  std::ofstream(program / "THIRD_PARTY_NOTICES.txt") << "notices";
  TestDir out;
  std::ofstream(out / "taken.txt") << "keep me";
  // One answer for each of the next three calls, in order: a new name, a cancelled dialog and a
  // name already taken.
  dialogs.answers = {std::vector<std::string>{out / "saved.txt"}, std::nullopt,
                     std::vector<std::string>{out / "taken.txt"}};
  ASSERT_TRUE(library.SaveNotices());
  EXPECT_EQ(ReadFileForTest(out / "saved.txt"), "notices");
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].kind, shell::Dialog::Kind::kSave);
  EXPECT_EQ(dialogs.shown[0].file_name, "Vellora-THIRD_PARTY_NOTICES.txt");
  EXPECT_TRUE(dialogs.shown[0].create_folders);

  EXPECT_TRUE(library.SaveNotices());  // cancelled: nothing happens

  // The refusal names the file first and keeps the system's text in brackets; the check below
  // shows the old content survived.
  auto exists = library.SaveNotices();
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().message(), "taken.txt already exists: choose another name (open " +
                                          (out / "taken.txt") + ": file exists)");
  EXPECT_EQ(ReadFileForTest(out / "taken.txt"), "keep me");
}

TEST_F(LibraryTest, SaveNoticesRefusesAnOversizedNoticesFile) {
  Library library(Env());
  // At 33,554,433 bytes the file is one over the limit, so its size is refused before any of it is
  // read.
  std::ofstream(program / "THIRD_PARTY_NOTICES.txt") << std::string(kNoticesLimit + 1, 'x');
  auto r = library.SaveNotices();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "software notices accompany packaged builds");
}

}  // namespace
}  // namespace vellora::desktop
