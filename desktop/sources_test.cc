/*
 * Exercises the source commands through a whole Library, with scripted dialogs, recorded events
 * and image files written to a temporary folder. A test queues dialog answers, calls a command,
 * waits for the background job with Finish and then reads the catalog back through Sources, Browse
 * or the store itself. Waiting matters, because a command returns as soon as its job has started.
 * The last tests use the same imported photos to check image responses, photo details and albums.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "desktop/library.h"
#include "desktop/page.h"
#include "desktop/test_environment.h"
#include "internal/base/test_dir.h"
#include "internal/media/test_images.h"
#include "internal/media/testing/dng_writer.h"

namespace vellora::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Fills the whole picture with one value, so equal arguments give equal bytes and another shade
// gives another digest. The relink and locate tests depend on both.
std::string Jpeg(int width, int height, uint8_t shade) {
  return media::testing::EncodeJpeg(width, height,
                                    std::vector<uint8_t>(size_t(width) * height * 3, shade));
}

class SourcesTest : public ::testing::Test {
 protected:
  // The data directory variable is set before the library is built and started, which gives each
  // test a catalog of its own inside its temporary folder.
  void SetUp() override {
    ::setenv("VELLORA_DATA_DIR", (data / "data").c_str(), 1);
    library = std::make_unique<Library>(
        Environment{.dialogs = &dialogs,
                    .events = &events,
                    .program_dir = "/nonexistent",
                    .reveal =
                        [this](const std::string& path) {
                          // Records the path instead of starting a file manager, so a test can
                          // count the attempts.
                          revealed.push_back(path);
                          return Ok();
                        },
                    .pictures_folder = [] { return std::string("/home/ann/Pictures"); },
                    .home_folder = nullptr});
    ASSERT_TRUE(library->ServiceStartup(Context()));
    // Two photos and a text file: importing this album yields 2, the figure the counts below build
    // on. The second photo is wider than a preview, so that scaling can be seen.
    Write("album/a.jpg", Jpeg(64, 48, 40));
    Write("album/sub/b.jpg", Jpeg(2400, 1600, 90));
    Write("album/notes.txt", "text");
  }
  void TearDown() override { EXPECT_TRUE(library->ServiceShutdown()); }

  void Write(const std::string& rel, const std::string& bytes) {
    fs::create_directories(fs::path(photos / rel).parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are written out before
    // a following import reads the file.
    std::ofstream(photos / rel, std::ios::binary) << bytes;
  }
  // Waits for the running job to end and returns its final record.
  catalog::Job Finish(const catalog::Job& job) { return library->runner()->Wait(job.id).value(); }
  catalog::Job Import(const std::vector<std::string>& paths) {
    // The answer must be queued before the command runs, since the command opens the dialog
    // itself. A single existing folder goes through ChooseFolder; a single file or several paths,
    // even with a folder among them, go through ChooseFiles.
    dialogs.answers.push_back(paths);
    auto job = paths.size() == 1 && fs::is_directory(paths[0])
                   ? library->sources().ChooseFolder(Context())
                   : library->sources().ChooseFiles(Context());
    // An EXPECT because the ASSERT macros return nothing and cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(job && *job) << (job ? "cancelled" : job.error().message());
    return Finish(**job);
  }
  shell::Response Get(const std::string& path) {
    shell::Response res;
    library->asset(Context(), {.method = "GET", .path = path}, res);
    return res;
  }
  std::string Message(const Status& s) { return s ? "ok" : s.error().message(); }

  // Order matters here: members are destroyed in reverse, so library goes first, while the dialogs
  // and events it points to and the folders it uses still exist.
  TestDir data, photos;
  FakeDialogs dialogs;
  RecordedEvents events;
  std::vector<std::string> revealed;
  std::unique_ptr<Library> library;
};

// The RAW switch is on for this new library and decides each scan: off,
// the next rescan leaves the RAW photo out and its JPEG's companion goes.
TEST_F(SourcesTest, TheRawSwitchDecidesEachScan) {
  media::testing::DngPicture dng{.width = 32, .height = 24, .rgb = {}, .orientation = 1};
  // One value for each color of each pixel: 32 * 24 * 3 = 2304.
  dng.rgb.assign(size_t(dng.width) * dng.height * 3, 70);
  // The first RAW file shares its base name with a.jpg and should become its companion; the second
  // has no partner and should stand as a photo of its own.
  Write("album/a.dng", media::testing::WriteDng(dng));
  Write("album/c.nef", media::testing::WriteDng(dng));
  EXPECT_EQ(library->sources().IncludeRaw(Context()).value(), true);
  auto job = Import({photos / "album"});
  // The folder holds four images, but a.jpg and a.dng count as one photo: a, b and c make 3.
  EXPECT_EQ(job.processed, 3) << job.detail;
  auto page = library->sources().Browse(Context(), {.sort = "name"});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->total, 3);
  EXPECT_EQ(page->photos[0].name, "a.jpg");
  EXPECT_EQ(page->photos[0].companion, "a.dng");
  EXPECT_EQ(page->photos[2].name, "c.nef");

  ASSERT_TRUE(library->sources().SetIncludeRaw(Context(), false));
  EXPECT_EQ(library->sources().IncludeRaw(Context()).value(), false);
  // The album is the sole source, so the first entry is the one to rescan.
  auto source = library->sources().Sources(Context()).value().at(0);
  auto rescan = library->sources().Rescan(Context(), source.id);
  ASSERT_TRUE(rescan) << rescan.error().message();
  // With RAW files left out, a.jpg and b.jpg remain.
  EXPECT_EQ(Finish(*rescan).processed, 2);
  auto after = library->sources().Browse(Context(), {.sort = "name"});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->photos[0].companion, "");
}

// A single RAW file can be chosen, and is taken, only while the switch is on.
TEST_F(SourcesTest, ASingleRawFileIsChosenOnlyWhileRawFilesAreIncluded) {
  media::testing::DngPicture dng{.width = 32, .height = 24, .rgb = {}, .orientation = 1};
  dng.rgb.assign(size_t(dng.width) * dng.height * 3, 70);
  Write("single/d.dng", media::testing::WriteDng(dng));
  const std::string file = photos / "single/d.dng";
  // Looks at the dialog shown last at the time of the call, so it must be called after the command
  // whose dialog is meant.
  const auto patterns = [&] { return dialogs.shown.back().filters.at(0).patterns; };

  ASSERT_TRUE(library->sources().SetIncludeRaw(Context(), false));
  // The scripted answer returns the RAW file although the filter does not offer it, so the refusal
  // comes from the check on the paths and not from the dialog.
  dialogs.answers.push_back(std::vector<std::string>{file});
  auto refused = library->sources().ChooseFiles(Context());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no folders or supported photos were selected");
  EXPECT_THAT(patterns(), ::testing::Not(::testing::Contains("*.dng")));

  ASSERT_TRUE(library->sources().SetIncludeRaw(Context(), true));
  auto job = Import({file});
  EXPECT_EQ(job.state, "completed") << job.detail;
  EXPECT_EQ(job.processed, 1);
  // Tests for a superset, so further image or RAW extensions can be added without breaking this.
  EXPECT_THAT(patterns(), ::testing::IsSupersetOf({"*.jpg", "*.dng", "*.cr3", "*.nef"}));
  auto page = library->sources().Browse(Context(), {});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->total, 1);
  EXPECT_EQ(page->photos[0].name, "d.dng");
}

TEST_F(SourcesTest, ChoosingAFolderImportsItAndBrowsing) {
  auto job = Import({photos / "album"});
  EXPECT_EQ(job.kind, "import");
  EXPECT_EQ(job.state, "completed");
  EXPECT_EQ(job.processed, 2);
  EXPECT_EQ(job.detail, "Photo inventory updated");
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].title, "Choose a photo folder");
  EXPECT_EQ(dialogs.shown[0].kind, shell::Dialog::Kind::kFolder);
  // The start folder is the one that pictures_folder returns in SetUp.
  EXPECT_EQ(dialogs.shown[0].start_folder, "/home/ann/Pictures");

  auto sources = library->sources().Sources(Context());
  ASSERT_TRUE(sources);
  ASSERT_EQ(sources->size(), 1u);
  EXPECT_TRUE((*sources)[0].available);
  auto page = library->sources().Browse(Context(), {.sort = "name"});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 2);
  EXPECT_EQ(page->photos[0].name, "a.jpg");
  auto jobs = library->sources().Jobs(Context());
  EXPECT_EQ(jobs->size(), 1u);

  // An empty answer plays a cancelled dialog. The call itself succeeds, so the result is true
  // while the optional inside it holds no job.
  dialogs.answers.push_back(std::nullopt);
  auto cancelled = library->sources().ChooseFolder(Context());
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
}

TEST_F(SourcesTest, PickingAFolderAndAFileInsideRegistersTwoSources) {
  // Two paths take the ChooseFiles route although the first is a folder. The file is kept as a
  // source of its own even though the folder already contains it.
  Import({photos / "album", photos / "album/a.jpg"});
  auto sources = library->sources().Sources(Context()).value();
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_FALSE(sources[0].individual);
  EXPECT_TRUE(sources[1].individual);
  EXPECT_EQ(dialogs.shown[0].title, "Choose photos");
  EXPECT_EQ(dialogs.shown[0].kind, shell::Dialog::Kind::kOpenFiles);
  ASSERT_EQ(dialogs.shown[0].filters.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].filters[0].name, "Images");
}

TEST_F(SourcesTest, PicksThatImportNothingAreRefused) {
  // One path has an unsupported type and the other does not exist; both are left out, which leaves
  // no source to import.
  std::vector<std::string> nothing = {photos / "album/notes.txt", photos / "missing.jpg"};
  dialogs.answers.push_back(nothing);
  auto r = library->sources().ChooseFiles(Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no folders or supported photos were selected");

  // Exactly 5,000 dropped paths are examined; 5,001 are refused at once.
  std::vector<std::string> many(5000, photos / "missing.jpg");
  // Drop reports its failure as an event rather than a return value, so the outcome is read from
  // events below. The messages arrive as JSON strings, hence the inner quotes.
  library->Drop(many, kQuickAddTarget);
  many.push_back(photos / "missing.jpg");
  library->Drop(many, kQuickAddTarget);
  auto got = events.Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].second, "\"no folders or supported photos were selected\"");
  EXPECT_EQ(got[1].second, "\"select a folder to import more than 5,000 files\"");
  // Refused picks must not leave sources behind.
  EXPECT_TRUE(library->sources().Sources(Context())->empty());
}

TEST_F(SourcesTest, JobsRefuseEachOther) {
  // The blocking job waits on this promise and so keeps the runner busy for as long as the test
  // needs. It has to be released before Finish, or the wait would not end.
  std::promise<void> release;
  auto blocker = library->runner()->Start(
      "export", nullptr, [&](const Context&, catalog::Job&, const library::Progress&) -> Status {
        release.get_future().wait();
        return Ok();
      });
  ASSERT_TRUE(blocker);
  dialogs.answers.push_back(std::vector<std::string>{photos / "album"});
  auto refused = library->sources().ChooseFolder(Context());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "another library job is running");
  // No source has this ID, yet the message is about the running job, which shows that the idle
  // check comes before the lookup.
  EXPECT_EQ(Message(library->sources().ForgetSource(Context(), "x")),
            "finish or cancel the current job first");
  release.set_value();
  Finish(*blocker);
  EXPECT_TRUE(library->sources().Sources(Context())->empty())
      << "registration happens inside the job";
}

TEST_F(SourcesTest, RescanResumeAndForget) {
  EXPECT_EQ(library->sources().Rescan(Context(), "").error().message(), "add a source first");
  Write("two/c.jpg", Jpeg(20, 20, 1));
  Write("three/d.jpg", Jpeg(20, 20, 2));
  Import({photos / "album"});
  Import({photos / "two"});
  Import({photos / "three"});
  auto all = library->sources().Rescan(Context(), "");
  ASSERT_TRUE(all);
  // The saved target lists all three roots, which is what a later resume would start from.
  EXPECT_EQ(ParseJson(catalog::GetJob(*library->db(), all->id)->target)->size(), 3u);
  auto done = Finish(*all);
  // Two photos from the album and one from each of the other folders: 2 + 1 + 1 = 4.
  EXPECT_EQ(done.total, 4);
  EXPECT_EQ(library->sources()
                .Rescan(Context(), "0b6f3c1e-8a52-4d3e-9f10-2c7a5e4b9d01")
                .error()
                .message(),
            "source was removed");
  EXPECT_EQ(library->sources().Resume(Context(), done.id).error().message(),
            "job is not resumable");

  // An interrupted import whose source was forgotten registers it again.
  auto sources = library->sources().Sources(Context()).value();
  std::string two = sources[2].id;
  ASSERT_EQ(sources[2].path, photos / "two");
  // Makes a job whose target holds this one source. Once the source is forgotten, that target is
  // where resuming finds its path and ID.
  auto one = library->sources().Rescan(Context(), two);
  Finish(*one);
  ASSERT_TRUE(library->sources().ForgetSource(Context(), two));
  EXPECT_EQ(library->sources().Sources(Context())->size(), 2u);
  {
    // The finished job is marked as interrupted directly in the table, since a completed one is
    // refused. The inner block ends the lease before Resume needs the store.
    auto lease = library->db()->Acquire();
    ASSERT_TRUE(lease->Run("UPDATE jobs SET state = 'interrupted' WHERE id = ?", {one->id}));
  }
  auto resumed = library->sources().Resume(Context(), one->id);
  ASSERT_TRUE(resumed) << resumed.error().message();
  // Resuming starts a new job instead of reopening the old record.
  EXPECT_NE(resumed->id, one->id);
  Finish(*resumed);
  auto back = library->sources().Sources(Context()).value();
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[2].id, two) << "the forgotten source comes back with its ID";

  auto relinked = library->sources().Relink(Context(), "0b6f3c1e-8a52-4d3e-9f10-2c7a5e4b9d01");
  ASSERT_TRUE(relinked);
  EXPECT_FALSE(*relinked);
  // The three dialogs are those of the three imports; rescanning and resuming open none.
  EXPECT_EQ(dialogs.shown.size(), 3u) << "no dialog for an unknown source";
}

TEST_F(SourcesTest, RelinkMovesAFolderSourceAsAJob) {
  Import({photos / "album"});
  // A copy has the same bytes, which the relink job's hash check needs. The old folder stays in
  // place, so the new path below cannot come from the old one being gone.
  fs::copy(photos / "album", photos / "moved", fs::copy_options::recursive);
  auto id = library->sources().Sources(Context())->at(0).id;
  dialogs.answers.push_back(std::vector<std::string>{photos / "moved"});
  auto job = library->sources().Relink(Context(), id);
  ASSERT_TRUE(job && *job);
  auto done = Finish(**job);
  EXPECT_EQ(done.state, "completed");
  EXPECT_EQ(done.detail, "Source relinked");
  EXPECT_EQ(dialogs.shown.back().title, "Locate the photo folder");
  // The source found under the first entry now has the new path; no second source has to be
  // imported for this.
  EXPECT_EQ(library->sources().Sources(Context())->at(0).path, photos / "moved");
}

TEST_F(SourcesTest, LocateOriginalAcceptsOnlyTheSameBytes) {
  Import({photos / "album"});
  auto photo = library->sources().Browse(Context(), {.name = "a.jpg"})->photos.at(0);
  // Same size and shade as a.jpg in SetUp, so the bytes match under another name. The next file
  // differs by one step of shade, enough to change the digest.
  Write("elsewhere/renamed.jpg", Jpeg(64, 48, 40));
  Write("elsewhere/edited.jpg", Jpeg(64, 48, 41));
  // Used up in this order by the four calls below: wrong bytes, a folder, the matching file and a
  // cancelled dialog.
  dialogs.answers = {std::vector<std::string>{photos / "elsewhere/edited.jpg"},
                     std::vector<std::string>{photos / "elsewhere"},
                     std::vector<std::string>{photos / "elsewhere/renamed.jpg"}, std::nullopt};
  EXPECT_EQ(Message(library->sources().LocateOriginal(Context(), photo.id)),
            "the file does not match the original checksum");
  EXPECT_EQ(Message(library->sources().LocateOriginal(Context(), photo.id)),
            "select the original image");
  EXPECT_TRUE(library->sources().LocateOriginal(Context(), photo.id));
  EXPECT_EQ(dialogs.shown.back().title, "Choose the original photo or its exported copy");
  auto moved = catalog::GetPhoto(*library->db(), photo.id, Context()).value();
  // Path and name both follow the chosen file, while the photo keeps its ID.
  EXPECT_EQ(moved.path, photos / "elsewhere/renamed.jpg");
  EXPECT_EQ(moved.name, "renamed.jpg");
  EXPECT_TRUE(library->sources().LocateOriginal(Context(), photo.id)) << "cancelled";
}

TEST_F(SourcesTest, PhotoImagesLinksAndReveal) {
  Import({photos / "album"});
  auto big = library->sources().Browse(Context(), {.name = "b.jpg"})->photos.at(0);
  auto thumb = Get("/media/thumb/" + big.id);
  EXPECT_EQ(thumb.status, 200);
  EXPECT_EQ(*thumb.Header("Content-Type"), "image/jpeg");
  EXPECT_EQ(*thumb.Header("Cache-Control"), "no-store");
  EXPECT_EQ(*thumb.Header("Cross-Origin-Resource-Policy"), "same-origin");
  auto preview = Get("/media/preview/" + big.id);
  EXPECT_EQ(preview.status, 200);
  int w = 0, h = 0;
  media::testing::DecodeJpegRgb(preview.body, w, h);
  // The original is 2400 pixels wide, so this shows that the preview is scaled down and not passed
  // through.
  EXPECT_EQ(w, 1600);

  EXPECT_EQ(library->photos().CheckOriginal(Context(), big.id).value(),
            "vellora://asset/" + big.id);
  EXPECT_TRUE(library->photos().Reveal(Context(), big.id));
  EXPECT_THAT(revealed, ElementsAre(photos / "album/sub/b.jpg"));

  // Only the file goes; the catalog still knows the photo. That is why the preview below can fall
  // back, whereas an unknown ID gives not found.
  fs::remove(photos / "album/sub/b.jpg");
  auto fallback = Get("/media/preview/" + big.id);
  EXPECT_EQ(fallback.status, 200);
  EXPECT_EQ(fallback.body, thumb.body) << "the stored thumbnail stands in";
  EXPECT_FALSE(library->photos().Reveal(Context(), big.id));
  EXPECT_EQ(revealed.size(), 1u) << "the file manager is not started";
  EXPECT_TRUE(library->photos()
                  .CheckOriginal(Context(), "0b6f3c1e-8a52-4d3e-9f10-2c7a5e4b9d01")
                  .error()
                  .IsNotFound());
  EXPECT_EQ(Get("/media/thumb/0b6f3c1e-8a52-4d3e-9f10-2c7a5e4b9d01").status, 404);
}

// Detail checks the original on disk each time and reads the tags; a tag
// whose stored box does not decode fails the call instead of vanishing.
TEST_F(SourcesTest, DetailChecksTheOriginalAndReadsTheTags) {
  Import({photos / "album"});
  auto photo = library->sources().Browse(Context(), {.name = "a.jpg"})->photos.at(0);
  // Writes rows straight into the table, so a test can store a box that does not decode. A failing
  // ASSERT in here leaves only the lambda, and the test goes on, marked as failed.
  auto tag = [&](std::string_view name, double confidence, std::string_view box) {
    auto lease = library->db()->Acquire();
    ASSERT_TRUE(lease);
    ASSERT_TRUE(
        lease->Run("INSERT INTO tags (photo_id, source, name, confidence, text, box) VALUES (?, "
                   "'scene', ?, ?, '', ?)",
                   {photo.id, name, confidence, box}));
  };
  // Inserted with the lower confidence first, so the order checked below, 0.9 before 0.4, cannot
  // be mere insertion order. A stored null box reads back as an empty one.
  tag("beach", 0.4, "null");
  tag("sunset", 0.9, "[1, 2, 3, 4]");
  auto detail = library->photos().Detail(Context(), photo.id);
  ASSERT_TRUE(detail) << detail.error().message();
  EXPECT_TRUE(detail->photo.present);
  ASSERT_EQ(detail->tags.size(), 2u);
  EXPECT_EQ(detail->tags[0].name, "sunset");
  EXPECT_THAT(detail->tags[0].box, ElementsAre(1, 2, 3, 4));
  EXPECT_TRUE(detail->tags[1].box.empty());

  fs::remove(photos / "album/a.jpg");
  EXPECT_FALSE(library->photos().Detail(Context(), photo.id)->photo.present);
  // Valid JSON, but an object where a list of numbers is expected. The missing original alone did
  // not fail the call above, so this failure is due to the tag.
  tag("broken", 0.1, "{\"x\": 1}");
  auto broken = library->photos().Detail(Context(), photo.id);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "invalid tag box");
  EXPECT_TRUE(library->photos()
                  .Detail(Context(), "0b6f3c1e-8a52-4d3e-9f10-2c7a5e4b9d01")
                  .error()
                  .IsNotFound());
}

// Albums through the bridge: a null list of IDs takes every photo of the
// filter, an empty list none.
TEST_F(SourcesTest, AlbumsTakeTheFilterOrTheListedPhotos) {
  Import({photos / "album"});
  bridge::Commands commands;
  library->Bind(commands);
  // Goes through the command table by name with a JSON array of arguments, as opposed to calling
  // methods directly, so argument decoding and result encoding are tested too.
  auto call = [&](std::string_view name, std::string args) {
    auto result = commands.Call(Context(), name, ParseJson(args).value());
    return result ? *result : "error: " + result.error().message();
  };
  // The null list makes the filter decide, and an empty name matches both imported photos.
  std::string all = call("SaveAlbum", R"(["Trip", {"name": ""}, null])");
  // An ID has 36 characters; with its two quotes that makes 38. An error text of another length
  // fails here and is printed.
  ASSERT_EQ(all.size(), 38u) << all;  // a quoted ID
  EXPECT_EQ(call("SaveAlbum", R"(["Empty", {}, []])").size(), 38u);
  EXPECT_EQ(call("SaveAlbum", R"(["trip", {"name": ""}, []])"), all)
      << "the same album in any letter case";
  EXPECT_EQ(call("SaveAlbum", R"(["a/b", {}, []])"),
            "error: enter a valid album name (the name may not contain \"/\")");
  std::string listed = call("Albums", "[]");
  EXPECT_THAT(listed, ::testing::HasSubstr(R"("name":"Empty","count":0)"));
  // Still 2 and still "Trip": saving again as "trip" with an empty list added no photo, removed
  // none and kept the first spelling.
  EXPECT_THAT(listed, ::testing::HasSubstr(R"("name":"Trip","count":2)"));

  // Skips the opening quote and takes the 36 characters of the ID, which leaves out the closing
  // one.
  std::string album = all.substr(1, 36);
  auto photo = library->sources().Browse(Context(), {.name = "a.jpg"})->photos.at(0);
  EXPECT_EQ(call("RemoveAlbumPhoto", "[\"" + album + "\", \"" + photo.id + "\"]"), "null");
  EXPECT_EQ(call("RemoveAlbumPhoto", "[\"" + album + "\", \"" + photo.id + "\"]"), "null")
      << "no error when gone";
  // Two photos less the one removed.
  EXPECT_EQ(library->sources().Browse(Context(), {.album = album})->total, 1);
  EXPECT_EQ(call("DeleteAlbum", "[\"" + album + "\"]"), "null");
  EXPECT_THAT(call("Albums", "[]"), ::testing::Not(::testing::HasSubstr("Trip")));
  // Deleting the album leaves its photos in the library, so the total is still 2.
  EXPECT_THAT(call("Stats", "[]"), ::testing::StartsWith(R"({"total":2,)"));
}

}  // namespace
}  // namespace vellora::desktop
