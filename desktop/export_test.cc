/*
 * Tests exporting from the folder dialog to the files on disk, with a scripted dialog and a
 * temporary destination. A test queues the folder, previews, runs CopyExport and then compares the
 * directory tree, the job record or both. Order matters: the answer must be queued before the
 * preview, and a preview must precede the copy. Further cases cover cancelling and resuming, an
 * empty selection, and later imports that meet the copies.
 */
#include "desktop/export.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "desktop/records.h"
#include "desktop/test_library.h"
#include "internal/media/digest.h"

namespace vellora::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Pair;

TEST(ExportRecordsTest, ThePreviewEncodesAsTheGoldenExample) {
  // Both sides are compared as parsed JSON, so the layout of the golden file does not matter.
  auto golden = ParseJson(
      ReadFileForTest(std::string(VELLORA_SOURCE_DIR) + "/desktop/contract/export_preview.json"));
  ASSERT_TRUE(golden);
  library::ExportPreview preview{.destination = "/home/ann/Exports/Vellora Export",
                                 .total = 3,
                                 .skipped = 1,
                                 .bytes = 9437184,
                                 .folders = {{"uncategorized", 1}, {"Beach", 2}}};
  JsonWriter w;
  // Encoded as an optional because that is what PreviewExport returns; a cancelled dialog uses the
  // empty case.
  bridge::ToJson(w, std::optional<library::ExportPreview>(preview));
  EXPECT_EQ(ParseJson(std::move(w).Finish().value()).value(), *golden);
}

class ExportCommandsTest : public LibraryFixture {
 protected:
  ExportCommands& commands() { return library_->exports(); }
  template <typename T>
  std::string Message(const Result<T>& r) {
    return r ? "ok" : r.error().message();
  }
  // Previews the export into the folder through the scripted dialog.
  library::ExportPreview Preview(const std::string& folder,
                                 const std::optional<std::vector<std::string>>& ids, bool group) {
    dialogs_.answers.push_back(std::vector<std::string>{folder});
    auto preview = commands().PreviewExport(Context(), {}, ids, group, false);
    EXPECT_TRUE(preview && *preview) << (preview ? "cancelled" : preview.error().message());
    // After a failed expectation an empty preview is returned, so the test goes on without reading
    // a missing value.
    return preview && *preview ? **preview : library::ExportPreview{};
  }
  std::vector<std::string> Tree(const std::string& folder) {
    std::vector<std::string> out;
    // Lists regular files below the folder by relative path, such as "red/red.jpg". Directories
    // are left out, so an empty category folder would not show up.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) out.push_back(fs::relative(entry.path(), folder).string());
    }
    // Directory iteration has no defined order, so the paths are sorted for ElementsAre.
    std::sort(out.begin(), out.end());
    return out;
  }

  TestDir destination_;
};

TEST_F(ExportCommandsTest, TheDestinationComesFromTheFolderDialog) {
  // With no answer queued the scripted dialog acts as cancelled: the call succeeds but holds no
  // preview.
  auto cancelled = commands().PreviewExport(Context(), {}, std::nullopt, false, false);
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  ASSERT_EQ(dialogs_.shown.size(), 1u);
  EXPECT_EQ(dialogs_.shown[0].title, "Choose where to place organized copies");
  EXPECT_EQ(dialogs_.shown[0].kind, shell::Dialog::Kind::kFolder);

  ImportPhotos({{"a.jpg", {230, 20, 30}}});
  // One path is a file and the other does not exist; both must be refused with the same message.
  for (const std::string& wrong : {photos_ / "a.jpg", destination_ / "missing"}) {
    dialogs_.answers.push_back(std::vector<std::string>{wrong});
    EXPECT_EQ(Message(commands().PreviewExport(Context(), {}, std::nullopt, false, false)),
              "choose an existing folder");
  }
  // Neither the cancelled dialog nor the refused folders may leave a plan behind to copy.
  EXPECT_EQ(Message(commands().CopyExport()), "preview the export first");
}

TEST_F(ExportCommandsTest, CopiesTheLastPreviewOnceIntoCategoryFolders) {
  auto ids = ColourCategories({"red", "blue"});
  ImportPhotos(
      {{"red.jpg", {230, 20, 30}}, {"blue.jpg", {20, 30, 240}}, {"grey.jpg", {90, 90, 90}}});
  // Only the red photo is assigned. The blue one counts as uncategorized although a "blue"
  // category exists, which gives the counts 1 and 2.
  ASSERT_TRUE(catalog::Assign(*library_->db(), PhotoNamed("red.jpg").id,
                              {.category = ids["red"], .manual = true}, false));
  // The destination is reported with symbolic links resolved, so the expected path must be
  // canonical as well.
  const std::string folder = fs::canonical(destination_.path()).string();
  Preview(folder, std::vector<std::string>{}, true);  // replaced by the next preview
  auto preview = Preview(folder, std::nullopt, true);
  EXPECT_EQ(preview.destination, folder + "/Vellora Export");
  EXPECT_EQ(preview.total, 3);
  EXPECT_THAT(preview.folders, ElementsAre(Pair("red", 1), Pair("uncategorized", 2)));

  auto job = Finish(commands().CopyExport());
  EXPECT_EQ(job.kind, "export");
  EXPECT_EQ(job.state, "completed") << job.detail;
  EXPECT_EQ(job.detail, "Copies ready in " + folder + "/Vellora Export");
  // Read back from the catalog, since this stored target is what a later resume works from.
  auto target = ParseJson(catalog::GetJob(*library_->db(), job.id).value().target).value();
  EXPECT_EQ(target["folder"], folder);
  EXPECT_EQ(target["group"], true);
  EXPECT_TRUE(target["photos"].is_null()) << "every photo of the filter";
  EXPECT_EQ(target["filter"]["category"], "");
  EXPECT_THAT(Tree(preview.destination),
              ElementsAre("red/red.jpg", "uncategorized/blue.jpg", "uncategorized/grey.jpg"));
  // Equal digests show that the copy has the same bytes as the imported original.
  EXPECT_EQ(media::SHA(ReadFileForTest(preview.destination + "/red/red.jpg")),
            PhotoNamed("red.jpg").digest);
  EXPECT_EQ(Message(commands().CopyExport()), "preview the export first") << "a preview runs once";
}

// A cancelled export says "Resume to continue", and Resume continues it:
// the same photos into the same folder, the copies already made kept.
TEST_F(ExportCommandsTest, ACancelledExportResumesWithTheSameSelection) {
  ImportPhotos(
      {{"red.jpg", {230, 20, 30}}, {"blue.jpg", {20, 30, 240}}, {"grey.jpg", {90, 90, 90}}});
  const std::string folder = fs::canonical(destination_.path()).string();
  // Grey is left out on purpose: if the resumed job lost the list and fell back to the filter, a
  // third file would appear.
  std::vector<std::string> chosen = {PhotoNamed("red.jpg").id, PhotoNamed("blue.jpg").id};
  Preview(folder, chosen, false);
  // The hook asks for the cancel and then still makes the link, so the copy in progress is
  // published before the job stops. That leaves one of the two files in place.
  commands().SetOptions(
      {.link = [this](int from_dir, const char* from, int to_dir, const char* to) {
        library_->sources().Cancel();  // right after the first copy
        return ::linkat(from_dir, from, to_dir, to, 0);
      }});
  auto cancelled = Finish(commands().CopyExport());
  ASSERT_EQ(cancelled.state, "cancelled");
  EXPECT_EQ(cancelled.detail, "Completed items have been kept. Resume to continue.");
  EXPECT_EQ(Tree(folder + "/Vellora Export").size(), 1u);

  // The job takes its options when it starts, so the hook must be removed before Resume or it
  // would cancel the new run too.
  commands().SetOptions({});
  auto resumed = Finish(library_->sources().Resume(Context(), cancelled.id));
  EXPECT_EQ(resumed.kind, "export");
  EXPECT_EQ(resumed.state, "completed") << resumed.detail;
  // The count covers both chosen photos, including the one copied before the cancel.
  EXPECT_EQ(resumed.processed, 2);
  EXPECT_THAT(Tree(folder + "/Vellora Export"), ElementsAre("blue.jpg", "red.jpg"));

  // An export recorded without its selection starts again from its screen.
  catalog::Job old{.id = "0f8fad5b-d9cb-469f-a165-70867728950e",
                   .kind = "export",
                   .target = JsonValue({{"folder", folder}, {"group", false}}).dump(),
                   .state = "running"};
  // This target has a folder and a grouping but neither "filter" nor "photos", so the resume stops
  // before it prepares an export.
  ASSERT_TRUE(catalog::StartJob(*library_->db(), old));
  old.state = "cancelled";
  ASSERT_TRUE(catalog::UpdateJob(*library_->db(), old));
  EXPECT_EQ(Message(library_->sources().Resume(Context(), old.id)),
            "start this operation again from its screen");
}

TEST_F(ExportCommandsTest, AnEmptyListCopiesNothing) {
  ImportPhotos({{"a.jpg", {230, 20, 30}}});
  // An empty list differs from std::nullopt, which would take the one imported photo.
  auto preview = Preview(destination_.path(), std::vector<std::string>{}, false);
  EXPECT_EQ(preview.total, 0);
  auto job = Finish(commands().CopyExport());
  // The preview of nothing succeeds with a total of 0; the failure comes from the job when it
  // runs.
  EXPECT_EQ(job.state, "failed");
  EXPECT_EQ(job.detail, "no readable originals in this selection");
}

// Copies placed inside the source folder, or in a folder below it, are
// never imported as photos.
TEST_F(ExportCommandsTest, LaterImportsSkipTheCopies) {
  ImportPhotos({{"a.jpg", {230, 20, 30}}, {"b.jpg", {20, 30, 240}}});
  const std::string source = fs::canonical(photos_.path()).string();
  fs::create_directories(source + "/trips/2024");
  // The first round exports into the source folder itself, the second two levels below it.
  for (const std::string& folder : {source, source + "/trips/2024"}) {
    Preview(folder, std::nullopt, false);
    ASSERT_EQ(Finish(commands().CopyExport()).state, "completed") << folder;
    // Two files in the second round as well: had the first rescan imported the copies, this export
    // would hold more.
    EXPECT_THAT(Tree(folder + "/Vellora Export"), ElementsAre("a.jpg", "b.jpg")) << folder;
    const std::string id = library_->sources().Sources(Context()).value().at(0).id;
    ASSERT_EQ(Finish(library_->sources().Rescan(Context(), id)).state, "completed") << folder;
    // After the second round the source tree holds two originals and four copies, and the library
    // must still count 2.
    EXPECT_EQ(library_->sources().Browse(Context(), {}).value().total, 2) << folder;
  }
}

}  // namespace
}  // namespace vellora::desktop
