/*
 * Runs the archive commands against real library instances, with scripted dialogs in place of the
 * user. A test fills the dialog answers in the order in which the command will ask, with nullopt
 * for a cancelled dialog, then compares the returned text and the catalog. The transfer tests stop
 * the library, point the data folder elsewhere and start again to play the second computer. The
 * others cover refused files, a running job, backups, clearing and the desktop search switch, the
 * last of these also on a library built without the fixture.
 */
#include "desktop/archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <future>

#include "desktop/test_library.h"
#include "internal/catalog/albums.h"
#include "internal/catalog/embeddings.h"
#include "internal/catalog/job.h"
#include "internal/catalog/statistics.h"

namespace vellora::desktop {
namespace {

namespace fs = std::filesystem;

class ArchiveTest : public LibraryFixture {
 protected:
  // Looked up on each call and not kept in a test, so that it refers to the current library after
  // a Stop and Start.
  ArchiveCommands& archive() { return library_->archive(); }
  std::string Message(const Status& s) { return s ? "ok" : s.error().message(); }
  // A command that answers with the file it wrote: its path, or the failure.
  std::string Message(const Result<std::string>& r) {
    // An empty path is success with nothing written, so it gets its own word and cannot be
    // mistaken for a file name or a failure.
    return r ? (r->empty() ? "cancelled" : *r) : r.error().message();
  }
};

// The archive written by one library restores into a fresh one, where the
// same photos lie below another folder.
TEST_F(ArchiveTest, AnArchiveCarriesTheOrganisationToAnotherLibrary) {
  // Red is filed by hand and blue is put into an album, so the archive has two kinds of
  // organisation to carry.
  auto ids = ColourCategories({"red"});
  ImportPhotos({{"red.jpg", {230, 20, 30}}, {"blue.jpg", {20, 30, 240}}});
  ASSERT_TRUE(library_->categories().Assign(Context(), PhotoNamed("red.jpg").id, ids["red"]));
  ASSERT_TRUE(catalog::AddToAlbum(*library_->db(), "Picks", {PhotoNamed("blue.jpg").id}));
  TestDir out;
  // One answer is enough: a photo is not a parent folder, so the command fails before it would
  // open the save dialog.
  dialogs_.answers = {std::vector<std::string>{photos_ / "red.jpg"}};
  EXPECT_EQ(Message(archive().ExportLibrary(Context())), "choose a parent folder");
  // The folder is accepted and the save dialog is cancelled.
  dialogs_.answers = {std::vector<std::string>{photos_.path()}, std::nullopt};
  EXPECT_EQ(Message(archive().ExportLibrary(Context())), "cancelled")
      << "a cancelled save writes nothing";
  dialogs_.answers = {std::vector<std::string>{photos_.path()},
                      std::vector<std::string>{out / "library.json"}};
  ASSERT_EQ(Message(archive().ExportLibrary(Context())), out / "library.json");
  EXPECT_EQ(dialogs_.shown.back().title, "Save Vellora library archive");
  EXPECT_EQ(dialogs_.shown.back().file_name, "vellora-library.json");
  // The same answers as before now meet the file that the first export made. An export creates a
  // new file and does not replace one.
  dialogs_.answers = {std::vector<std::string>{photos_.path()},
                      std::vector<std::string>{out / "library.json"}};
  EXPECT_EQ(Message(archive().ExportLibrary(Context())),
            "library.json already exists: choose another name (open " + (out / "library.json") +
                ": file exists)");

  // Another computer: a fresh data folder, the photos moved.
  Stop();
  // The data folder is switched between Stop and Start, so the library that starts next opens a
  // new catalog, and the photos exist for it only under the moved folder.
  TestDir moved, fresh;
  for (const char* name : {"red.jpg", "blue.jpg"}) fs::copy(photos_ / name, moved / name);
  ::setenv("VELLORA_DATA_DIR", (fresh / "data").c_str(), 1);
  Start();
  // Import asks in the opposite order to export: the archive first, then the parent folder.
  dialogs_.answers = {std::vector<std::string>{out / "library.json"},
                      std::vector<std::string>{moved.path()}};
  auto result = archive().ImportLibrary(Context());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->photos, 2);
  // Both photos must have been found below the new parent, although the archive was written with
  // another one.
  EXPECT_EQ(result->missing, 0);
  EXPECT_EQ(PhotoNamed("red.jpg").category_name, "red");
  EXPECT_TRUE(PhotoNamed("red.jpg").manual);
  EXPECT_EQ(catalog::Albums(*library_->db())->at(0).count, 1);
  // The folder dialog came last, so the archive dialog is the second from the end.
  EXPECT_EQ(dialogs_.shown[dialogs_.shown.size() - 2].title, "Choose an Vellora library archive");
}

// Automatic assignments travel too: restored on a new computer whose pack
// was just installed, they are still there after a restart (whose pack load
// switches the catalog to the pack's space) and after a switch to another
// model's space.
TEST_F(ArchiveTest, RestoredAutomaticCategoriesSurviveARestartAndAModelSwitch) {
  InstallPack();
  ColourCategories({"red", "blue"});
  ImportPhotos({{"red.jpg", {230, 20, 30}}, {"blue.jpg", {20, 30, 240}}});
  // These two checks secure the starting point: the category has to come from the model, since a
  // manual one would not test what happens to automatic assignments.
  ASSERT_EQ(PhotoNamed("red.jpg").category_name, "red");
  ASSERT_FALSE(PhotoNamed("red.jpg").manual) << "filed by the model";
  TestDir out;
  dialogs_.answers = {std::vector<std::string>{photos_.path()},
                      std::vector<std::string>{out / "library.json"}};
  ASSERT_EQ(Message(archive().ExportLibrary(Context())), out / "library.json");

  Stop();
  TestDir moved, fresh;
  for (const char* name : {"red.jpg", "blue.jpg"}) fs::copy(photos_ / name, moved / name);
  ::setenv("VELLORA_DATA_DIR", (fresh / "data").c_str(), 1);
  Start();
  // The fresh data folder has no pack, so it is installed again before the import.
  InstallPack();
  dialogs_.answers = {std::vector<std::string>{out / "library.json"},
                      std::vector<std::string>{moved.path()}};
  auto result = archive().ImportLibrary(Context());
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(result->photos, 2);
  EXPECT_EQ(catalog::Stats(*library_->db(), Context())->categorized, 2);

  // Quit and start again: the saved pack loads and becomes active once more.
  Stop();
  Start();
  // Loading the saved pack is recorded as a "model" job. The test waits for it, because a count
  // taken earlier could show the catalog before the load had touched it.
  auto loads = catalog::Jobs(*library_->db(), 1, "model");
  ASSERT_TRUE(loads && loads->size() == 1u);
  EXPECT_EQ(library_->runner()->Wait(loads->front().id)->state, "completed");
  EXPECT_EQ(catalog::Stats(*library_->db(), Context())->categorized, 2);
  EXPECT_EQ(PhotoNamed("red.jpg").category_name, "red");
  EXPECT_EQ(PhotoNamed("blue.jpg").category_name, "blue");
  EXPECT_FALSE(PhotoNamed("blue.jpg").manual);

  // Another model's space keeps them as well; indexing in it refiles them.
  ASSERT_TRUE(catalog::SwitchSpace(*library_->db(), "other", "other-space"));
  EXPECT_EQ(catalog::Stats(*library_->db(), Context())->categorized, 2);
}

TEST_F(ArchiveTest, AnOversizedArchiveIsRefusedBeforeItIsRead) {
  TestDir files;
  std::string big = files / "big.json";
  { std::ofstream(big) << "{"; }
  // This gives 537,919,488 bytes, one MiB above the limit of 536,870,912, without writing that
  // much data.
  ASSERT_EQ(::truncate(big.c_str(), (int64_t(513) << 20)), 0);  // sparse
  // The parent folder needs an answer as well, since the file is opened and measured only after
  // both dialogs.
  dialogs_.answers = {std::vector<std::string>{big}, std::vector<std::string>{photos_.path()}};
  auto refused = archive().ImportLibrary(Context());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "big.json: unsupported archive file (larger than 512 MiB)");
  // Cancelling the first dialog gives a successful result with zero counts, so it can be
  // dereferenced here.
  dialogs_.answers = {std::nullopt};
  EXPECT_EQ(archive().ImportLibrary(Context())->photos, 0) << "a cancelled dialog";
}

// While a job runs an import is refused before the archive is read: the
// file is only opened and its size checked. A watch on the file sees reads.
TEST_F(ArchiveTest, AnImportWhileAJobRunsIsRefusedBeforeTheArchiveIsRead) {
  TestDir files;
  const std::string path = files / "library.json";
  { std::ofstream(path) << R"({"schema": 1})"; }
  // The non-blocking descriptor lets the reading loop below end when no events are left, where it
  // would otherwise wait.
  UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch.valid());
  // IN_ACCESS reports reads but not opens or fstat, so the permitted checks leave the watch
  // silent. It is added after the file has been written.
  ASSERT_GE(::inotify_add_watch(watch.get(), path.c_str(), IN_ACCESS), 0);
  // Each call empties the event queue, so it answers for the time since the previous call.
  auto read_since = [&] {
    char events[4096];
    bool any = false;
    while (::read(watch.get(), events, sizeof events) > 0) any = true;
    return any;
  };

  std::promise<void> release;
  // The job waits on the promise and so keeps the runner busy until set_value is called below. It
  // uses a local variable by reference, which is why the test waits for it to finish before going
  // on.
  auto blocker = library_->runner()->Start(
      "export", nullptr, [&](const Context&, catalog::Job&, const library::Progress&) -> Status {
        release.get_future().wait();
        return Ok();
      });
  ASSERT_TRUE(blocker);
  dialogs_.answers = {std::vector<std::string>{path}, std::vector<std::string>{photos_.path()}};
  // Both dialogs are answered and the file passes its checks, so the refusal comes from the idle
  // change.
  auto refused = archive().ImportLibrary(Context());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "finish or cancel the current job first");
  EXPECT_FALSE(read_since()) << "the archive was read";
  release.set_value();
  Finish(blocker);

  // The same answers succeed once the job is over. The archive holds no photos, hence the count of
  // zero, but it must be read, which also proves that the watch does notice a read.
  dialogs_.answers = {std::vector<std::string>{path}, std::vector<std::string>{photos_.path()}};
  auto imported = archive().ImportLibrary(Context());
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(imported->photos, 0);
  EXPECT_TRUE(read_since()) << "the restore reads it";

  dialogs_.answers = {std::vector<std::string>{files / "absent.json"},
                      std::vector<std::string>{photos_.path()}};
  auto absent = archive().ImportLibrary(Context());
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "absent.json no longer exists (open " +
                                          (files / "absent.json") + ": no such file or directory)");
  // The link leads to the archive that was just imported, so being a link is the only reason to
  // refuse it. The folder gets past the open and is stopped by the file type check.
  fs::create_symlink(path, files / "link.json");
  fs::create_directory(files / "folder.json");
  struct Case {
    std::string chosen, message;
  } refusals[] = {
      {files / "link.json", "link.json is a link: choose the file it leads to (open " +
                                (files / "link.json") + ": too many levels of symbolic links)"},
      {files / "folder.json", "folder.json: unsupported archive file (not a regular file)"},
  };
  for (const Case& c : refusals) {
    // The answers are set anew for each case, with the parent folder second, because the chosen
    // file is examined after both dialogs.
    dialogs_.answers = {std::vector<std::string>{c.chosen},
                        std::vector<std::string>{photos_.path()}};
    auto refused_file = archive().ImportLibrary(Context());
    ASSERT_FALSE(refused_file) << c.chosen;
    EXPECT_EQ(refused_file.error().message(), c.message);
  }
}

TEST_F(ArchiveTest, BackupClearAndDesktopSearch) {
  ImportPhotos({{"red.jpg", {230, 20, 30}}});
  TestDir out;
  dialogs_.answers = {std::vector<std::string>{out / "copy.sqlite3"}};
  ASSERT_EQ(Message(archive().Backup(Context())), out / "copy.sqlite3");
  dialogs_.answers = {std::nullopt};
  EXPECT_EQ(Message(archive().Backup(Context())), "cancelled");
  EXPECT_EQ(dialogs_.shown.back().title, "Back up your catalog");
  EXPECT_GT(fs::file_size(out / "copy.sqlite3"), 0u);
  // The first backup is still there, so choosing its name again must fail and not overwrite it.
  dialogs_.answers = {std::vector<std::string>{out / "copy.sqlite3"}};
  EXPECT_EQ(Message(archive().Backup(Context())),
            "copy.sqlite3 already exists: choose another name (open " + (out / "copy.sqlite3") +
                ": file exists)");
  // A folder the save dialog handed over is said to be one, and stays as it was.
  fs::create_directory(out / "Backups");
  dialogs_.answers = {std::vector<std::string>{out / "Backups"}};
  EXPECT_EQ(Message(archive().Backup(Context())),
            "Backups is a folder: choose a name for a new file in it (open " + (out / "Backups") +
                ": file exists)");
  EXPECT_TRUE(fs::is_empty(out / "Backups"));

  ASSERT_EQ(Message(archive().ClearLibrary(Context())), "ok");
  // Clearing has to remove the sources along with the photos.
  EXPECT_EQ(library_->sources().Browse(Context(), {})->total, 0);
  EXPECT_TRUE(library_->sources().Sources(Context())->empty());

  // The value is written straight to the catalog, because the command cannot store it where the
  // provider is unavailable.
  ASSERT_TRUE(catalog::Set(*library_->db(), Context(), "desktop-search", "enabled"));
  EXPECT_TRUE(archive().DesktopSearch(Context())->enabled);
  EXPECT_FALSE(archive().DesktopSearch(Context())->available);
  EXPECT_EQ(Message(archive().SetDesktopSearch(Context(), true)),
            "desktop search service is available on Linux");
  EXPECT_TRUE(archive().DesktopSearch(Context())->enabled) << "switching on is never stored";
  // Switching off gives the same message as switching on, yet it does clear the value, as the next
  // check shows.
  EXPECT_EQ(Message(archive().SetDesktopSearch(Context(), false)),
            "desktop search service is available on Linux");
  EXPECT_FALSE(archive().DesktopSearch(Context())->enabled);
}

// Where the desktop's search can use the provider, the switch is stored both ways.
TEST(DesktopSearchTest, AvailableSwitchIsStored) {
  TestDir data;
  ::setenv("VELLORA_DATA_DIR", (data / "data").c_str(), 1);
  // The library is given pointers to these two objects, so they are declared before it and outlive
  // it.
  FakeDialogs dialogs;
  RecordedEvents events;
  // The library is built by hand to pass in a callback that reports the provider as available, so
  // the test also has to start it and shut it down itself.
  Library library(
      {.dialogs = &dialogs, .events = &events, .desktop_search_available = [] { return true; }});
  ASSERT_TRUE(library.ServiceStartup(Context()));
  EXPECT_TRUE(library.archive().DesktopSearch(Context())->available);
  EXPECT_FALSE(library.archive().DesktopSearch(Context())->enabled);
  ASSERT_TRUE(library.archive().SetDesktopSearch(Context(), true));
  EXPECT_TRUE(library.archive().DesktopSearch(Context())->enabled);
  // Reading the setting itself shows the stored form: the word "enabled" when on, and empty text
  // when off.
  EXPECT_EQ(catalog::Get(*library.db(), Context(), "desktop-search").value(), "enabled");
  ASSERT_TRUE(library.archive().SetDesktopSearch(Context(), false));
  EXPECT_EQ(catalog::Get(*library.db(), Context(), "desktop-search").value(), "");
  EXPECT_TRUE(library.ServiceShutdown());
}

}  // namespace
}  // namespace vellora::desktop
