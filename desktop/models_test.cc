/*
 * Drives the model commands through a real library fixture, with small colour packs, scripted file
 * dialogs and a local HTTPS server that serves the first pack's ZIP. Commands start jobs, Finish
 * waits for them, and the tests then compare the job's outcome with Models, the catalog settings
 * and the files on disk. Several tests call Stop and Start around a change to the data folder or
 * the settings, because the saved pack is loaded and leftovers are cleared at start.
 */
#include "desktop/models.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "desktop/test_library.h"
#include "internal/catalog/embeddings.h"
#include "internal/vision/testing/https_server.h"

namespace vellora::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The library fixture with a second colour pack (another pack ID) and the
// first one also served by a loopback download server.
class ModelsTest : public LibraryFixture {
 protected:
  // The base suite goes first because the pack folder and the signing key used for the second pack
  // belong to it.
  static void SetUpTestSuite() {
    LibraryFixture::SetUpTestSuite();
    other_ = new std::string(vision::testing::WriteColourPack(pack_files_->path(), *pack_key_,
                                                              "clip", "image", "other"));
  }
  static void TearDownTestSuite() {
    // Released before the base tears down what it was built from.
    delete other_;
    LibraryFixture::TearDownTestSuite();
  }

  // The handler captures this and runs on requests that come later, by which time SetUp has filled
  // archive_.
  ModelsTest() : server_([this](const vision::testing::Request& r) { return Serve(r); }) {}

  // The ZIP is read before the base sets up, because Packs() needs its digest and size for the
  // release table.
  void SetUp() override {
    archive_ = ReadFileForTest(*pack_zip_);
    LibraryFixture::SetUp();
  }
  // Replaces the built-in table with one that points at the local server. The clip entry carries
  // the archive's true digest and size, so its download can be verified.
  PackSettings Packs() override {
    PackSettings packs = LibraryFixture::Packs();
    packs.download_base = "https://127.0.0.1:" + std::to_string(server_.port());
    packs.releases["clip"] = {"clip.zip", vision::testing::Sha256Hex(archive_),
                              int64_t(archive_.size()), 1 << 20};
    // Has an invented digest and size; no test downloads it. It is there so that listings cover a
    // second family.
    packs.releases["siglip2"] = {"siglip2.zip", std::string(64, 'a'), 1000, 1000};
    // Lets the download client accept the certificate of the local server.
    packs.client.ca_file = server_.ca_file();
    if (untrusted_) packs.public_key = "";
    return packs;
  }
  // Answers each path with the same archive, whole or from an offset. For "bytes=100-" the first
  // six characters are skipped and stoul stops at the dash, giving 100; with a 1000-byte archive
  // the reply is 206 with "bytes 100-999/1000".
  vision::testing::Response Serve(const vision::testing::Request& r) {
    std::string range = r.Header("range");
    if (range.empty()) return vision::testing::Plain(200, archive_);
    size_t from = std::stoul(range.substr(6));
    return vision::testing::Plain(
        206, archive_.substr(from),
        {"Content-Range: bytes " + std::to_string(from) + "-" +
         std::to_string(archive_.size() - 1) + "/" + std::to_string(archive_.size())});
  }

  static std::string* other_;
  std::string archive_;
  // Read by Packs(), so a test has to stop the library, set this and start it again for it to
  // count.
  bool untrusted_ = false;
  // Declared last so that it is built after archive_ and destroyed before it: the handler reads
  // that member.
  vision::testing::HttpsServer server_;
};
std::string* ModelsTest::other_ = nullptr;

TEST_F(ModelsTest, AnEmptyModelFolderListsWhatCanBeDownloaded) {
  auto status = library_->models().Models(Context());
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->active, "");
  EXPECT_EQ(status->pack, "");
  EXPECT_EQ(status->error, "");
  EXPECT_TRUE(status->configured);
  EXPECT_THAT(status->installed, IsEmpty());
  EXPECT_THAT(status->downloadable, ElementsAre("clip", "siglip2"));
  // Both table entries match their own address, so each has a progress record even though nothing
  // has been fetched.
  ASSERT_EQ(status->downloads.size(), 2u);
  EXPECT_EQ(status->downloads.at("clip").received, 0);
  EXPECT_EQ(status->version, "0.1.14");
  ASSERT_EQ(status->models.size(), 2u);
  EXPECT_EQ(status->models[0]->id, "clip");
}

// A picked ZIP installs and becomes active; indexing files every photo into
// the nearest category; the pack is loaded again at the next start.
TEST_F(ModelsTest, APickedPackIndexesTheLibraryAndComesBackAtStart) {
  // Grey is left without a category of its own, so that one photo tests the distance limit.
  ColourCategories({"red", "blue"});
  ImportPhotos(
      {{"red.jpg", {230, 20, 30}}, {"blue.jpg", {20, 30, 240}}, {"grey.jpg", {128, 128, 128}}});

  // The scripted answer stands in for the user's choice in the file dialog.
  dialogs_.answers = {std::vector<std::string>{*pack_zip_}};
  auto installed = Finish(library_->models().ImportModel());
  EXPECT_EQ(installed.kind, "model");
  EXPECT_EQ(installed.state, "completed") << installed.detail;
  // The outcome says what the job did: one pack made ready, by name.
  EXPECT_EQ(installed.detail, "Model ready: CLIP ViT-L/14 DataComp.XL");
  EXPECT_EQ(installed.processed, 1);
  EXPECT_EQ(installed.total, 1);
  EXPECT_EQ(dialogs_.shown.back().title, "Install a Vellora model ZIP");
  EXPECT_EQ(dialogs_.shown.back().filters.at(0).name, "Model packs");
  auto status = library_->models().Models(Context()).value();
  EXPECT_EQ(status.active, "clip");
  ASSERT_EQ(status.installed.size(), 1u);
  EXPECT_EQ(status.installed[0].id, status.pack);
  EXPECT_EQ(status.installed[0].kind, "clip");
  EXPECT_GT(status.installed[0].bytes, 0);
  // Three photos can be indexed and none is yet: installing a pack does not index by itself.
  EXPECT_EQ(status.ready, 3);
  EXPECT_EQ(status.indexed, 0);
  // The saved setting must name the active pack, since LoadSavedPack reads it at the next start.
  EXPECT_EQ(catalog::Get(*library_->db(), Context(), "model").value(), status.pack);

  auto indexed = Finish(library_->models().Reindex());
  EXPECT_EQ(indexed.state, "completed");
  EXPECT_EQ(indexed.detail, "Semantic index is up to date");
  EXPECT_EQ(indexed.processed, 3);
  EXPECT_EQ(PhotoNamed("red.jpg").category_name, "red");
  EXPECT_EQ(PhotoNamed("blue.jpg").category_name, "blue");
  EXPECT_EQ(PhotoNamed("grey.jpg").category_name, "") << "no rule is within its limit";
  EXPECT_EQ(library_->models().Models(Context())->indexed, 3);

  // With a model active, an import files new photos as it saves them.
  std::ofstream(photos_ / "scarlet.jpg", std::ios::binary) << FlatJpeg(250, 10, 10);
  // The new photo, a strong red, gets its category during the rescan, without a call to Reindex.
  auto rescan = Finish(library_->sources().Rescan(Context(), ""));
  EXPECT_EQ(rescan.state, "completed") << rescan.detail;
  EXPECT_EQ(PhotoNamed("scarlet.jpg").category_name, "red");
  EXPECT_EQ(library_->models().Models(Context())->indexed, 4);

  Stop();
  Start();
  // Start launched this job, not the test, so it is looked up in the catalog by its kind before
  // Finish can wait for it.
  auto loaded =
      Finish(Result<catalog::Job>(catalog::Jobs(*library_->db(), 1, "model").value().at(0)));
  EXPECT_EQ(loaded.state, "completed");
  // The texts agree because the import and the load at start both end in activate, which writes
  // the detail.
  EXPECT_EQ(loaded.detail, installed.detail);
  EXPECT_EQ(loaded.processed, 1);
  EXPECT_EQ(library_->models().Models(Context())->pack, status.pack);
}

// What an install or a download that the program did not live to finish
// left in the models folder is gone after the next start; packs stay.
TEST_F(ModelsTest, AStartClearsWhatKilledInstallsLeft) {
  // A real pack is needed beside the leftovers, to show that clearing tells them apart.
  InstallPack();
  std::string pack = library_->models().Models(Context())->pack;
  // The leftovers are planted while the library is stopped, as clearing happens at start.
  Stop();
  const std::string models = data_ / "data/models";
  // One unfinished install folder and one cut-off download, each under the dotted name that marks
  // work in progress.
  std::filesystem::create_directory(models + "/.install-Q7rT2x");
  std::ofstream(models + "/.install-Q7rT2x/image.onnx") << std::string(1 << 16, 'x');
  std::ofstream(models + "/.download-p0O9i8.zip") << "cut short";
  Start();
  EXPECT_FALSE(std::filesystem::exists(models + "/.install-Q7rT2x"));
  EXPECT_FALSE(std::filesystem::exists(models + "/.download-p0O9i8.zip"));
  EXPECT_TRUE(std::filesystem::exists(models + "/" + pack + "/manifest.json"));
}

TEST_F(ModelsTest, ASavedPackThatFailsToLoadIsReported) {
  dialogs_.answers = {std::vector<std::string>{*pack_zip_}};
  ASSERT_EQ(Finish(library_->models().ImportModel()).state, "completed");
  std::string pack = library_->models().Models(Context())->pack;
  Stop();
  // Appending changes the size as well as the content, so the manifest's record of the file no
  // longer fits.
  std::ofstream(data_ / ("data/models/" + pack + "/text.onnx"), std::ios::app) << "tampered";
  Start();
  auto load =
      Finish(Result<catalog::Job>(catalog::Jobs(*library_->db(), 1, "model").value().at(0)));
  EXPECT_EQ(load.state, "failed");
  auto status = library_->models().Models(Context()).value();
  // The load fails before activate, so no model becomes active even though the pack's ID is still
  // saved.
  EXPECT_EQ(status.pack, "");
  EXPECT_NE(status.error, "");
  // One failure reaches two places: the job's detail and the error the service keeps for Models.
  EXPECT_EQ(status.error, load.detail);
}

// A start trusts what the install saw of the pack's files, but only of
// unchanged ones: a same-sized rewrite with its old modification time put
// back is still caught.
TEST_F(ModelsTest, AStartChecksEveryChangedFileOfTheSavedPack) {
  dialogs_.answers = {std::vector<std::string>{*pack_zip_}};
  ASSERT_EQ(Finish(library_->models().ImportModel()).state, "completed");
  std::string pack = library_->models().Models(Context())->pack;
  // activate stored this record when the pack was installed; the next start passes it to the
  // validation.
  EXPECT_NE(catalog::Get(*library_->db(), Context(), "model-verified").value(), "");
  Stop();
  // The first restart changes nothing on disk and must succeed, so the later failure can be put
  // down to the rewrite.
  Start();
  auto trusted =
      Finish(Result<catalog::Job>(catalog::Jobs(*library_->db(), 1, "model").value().at(0)));
  EXPECT_EQ(trusted.state, "completed") << trusted.detail;

  Stop();
  const std::string text = data_ / ("data/models/" + pack + "/text.onnx");
  struct stat before;
  ASSERT_EQ(stat(text.c_str(), &before), 0);
  // Overwrites the first byte in place, leaving the size alone. The temporary stream is flushed
  // and closed at the end of this statement, before the times are put back; a later write would
  // move them again.
  std::fstream(text, std::ios::in | std::ios::out | std::ios::binary).write("X", 1);
  // Access and modification times are restored, but the file's change time cannot be set by
  // utimensat, so it still moves.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, text.c_str(), times, 0), 0);
  Start();
  auto load =
      Finish(Result<catalog::Job>(catalog::Jobs(*library_->db(), 1, "model").value().at(0)));
  EXPECT_EQ(load.state, "failed");
  // The message names the file, which shows that its content was read and compared again.
  EXPECT_EQ(load.detail, "text.onnx: model checksum or size does not match");
}

TEST_F(ModelsTest, SwitchingAndRemovingPacks) {
  // Two answers for the two imports below, used in this order.
  dialogs_.answers = {std::vector<std::string>{*pack_zip_}, std::vector<std::string>{*other_}};
  ASSERT_EQ(Finish(library_->models().ImportModel()).state, "completed");
  std::string first = library_->models().Models(Context())->pack;
  ASSERT_EQ(Finish(library_->models().ImportModel()).state, "completed");
  std::string second = library_->models().Models(Context())->pack;
  // The rest of the test means nothing unless the two packs have different IDs.
  ASSERT_NE(first, second);

  // UseModel starts a job even for a malformed ID; the refusal comes from loadPack and appears in
  // the job's detail.
  auto invalid = Finish(library_->models().UseModel("not-a-pack"));
  EXPECT_EQ(invalid.state, "failed");
  EXPECT_EQ(invalid.detail, "invalid pack ID");
  EXPECT_EQ(library_->models().Models(Context())->pack, second)
      << "a failed switch changes nothing";
  // Switching back needs no ZIP, as the first pack's folder is still in the models folder.
  auto used = Finish(library_->models().UseModel(first));
  EXPECT_EQ(used.state, "completed");
  EXPECT_THAT(used.detail, ::testing::StartsWith("Model ready: "));
  EXPECT_EQ(used.processed, 1);
  EXPECT_EQ(library_->models().Models(Context())->pack, first);

  // Removing another pack leaves the active one; removing the active one
  // leaves none, and indexing is refused.
  ASSERT_TRUE(library_->models().RemoveModel(Context(), second));
  auto status = library_->models().Models(Context()).value();
  EXPECT_EQ(status.pack, first);
  ASSERT_EQ(status.installed.size(), 1u);
  // This one takes the branch that clears the saved setting and the snapshot before the folder is
  // deleted.
  ASSERT_TRUE(library_->models().RemoveModel(Context(), first));
  EXPECT_EQ(library_->models().Models(Context())->pack, "");
  EXPECT_EQ(catalog::Get(*library_->db(), Context(), "model").value(), "");
  EXPECT_FALSE(fs::exists(data_ / ("data/models/" + first)));
  // The request is accepted as a job and fails inside it, because the check for a model is made in
  // the job body.
  auto refused = Finish(library_->models().Reindex());
  EXPECT_EQ(refused.state, "failed");
  EXPECT_EQ(refused.detail, "install a model before indexing");
  // Removal is not a job, so the bad ID comes back directly as the call's error.
  auto bad = library_->models().RemoveModel(Context(), "ABC");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid pack ID");
}

// A pack ID is lower-case hexadecimal: a folder named in capitals is not a
// pack, and neither loading nor removing takes it.
TEST_F(ModelsTest, UpperCasePackIDsAreInvalid) {
  dialogs_.answers = {std::vector<std::string>{*pack_zip_}};
  ASSERT_EQ(Finish(library_->models().ImportModel()).state, "completed");
  const std::string id = library_->models().Models(Context())->pack;
  std::string upper = id;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  // An ID made of digits alone would be unchanged by toupper, and the copy would then have the
  // same name as the original.
  ASSERT_NE(upper, id) << "the digest has letters";
  const fs::path models = data_ / "data/models";
  // The copy has the same files, so the letter case of its name is the one reason left to refuse
  // it. Two such folders can stand side by side just on a file system that tells case apart.
  fs::copy(models / id, models / upper);

  auto status = library_->models().Models(Context()).value();
  ASSERT_EQ(status.installed.size(), 1u);
  EXPECT_EQ(status.installed[0].id, id);
  auto use = Finish(library_->models().UseModel(upper));
  EXPECT_EQ(use.state, "failed");
  EXPECT_EQ(use.detail, "invalid pack ID");
  EXPECT_EQ(library_->models().Models(Context())->pack, id);
  auto removed = library_->models().RemoveModel(Context(), upper);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "invalid pack ID");
  // A refused removal must leave the folder as it was, along with the lower-case original.
  EXPECT_TRUE(fs::exists(models / upper));
  EXPECT_TRUE(fs::exists(models / id));
}

TEST_F(ModelsTest, ADownloadedPackIsVerifiedInstalledAndItsArchiveRemoved) {
  // Refused at the call, before a job or a request to the server exists.
  auto unknown = library_->models().DownloadModel("dall-e");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown model");

  auto job = Finish(library_->models().DownloadModel("clip"));
  EXPECT_EQ(job.kind, "model-download");
  // The target is stored as JSON, hence the quotes; the resume handler parses it back to the bare
  // name.
  EXPECT_EQ(job.target, "\"clip\"");
  EXPECT_EQ(job.state, "completed") << job.detail;
  auto status = library_->models().Models(Context()).value();
  EXPECT_EQ(status.active, "clip");
  EXPECT_EQ(status.downloads.at("clip").received, 0) << "the archive is gone once installed";
  // Nothing but folders may be left, so a stray archive or partial file of any name fails the
  // test.
  for (const auto& entry : fs::directory_iterator(data_ / "data/models")) {
    EXPECT_TRUE(entry.is_directory()) << entry.path();
  }
}

TEST_F(ModelsTest, ABuildWithoutATrustKeyInstallsNothing) {
  // The key is part of the settings given to the library at start, so taking it away needs a
  // restart.
  Stop();
  untrusted_ = true;
  Start();
  EXPECT_FALSE(library_->models().Models(Context())->configured);
  auto refused = library_->models().DownloadModel("clip");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "this build has no model signing trust key");
  // The missing key stops the download before a connection is made, not after the archive has
  // arrived.
  EXPECT_TRUE(server_.requests().empty());
  // An answer is ready, so a dialog opened by mistake would show up in the list checked below.
  dialogs_.answers = {std::vector<std::string>{*pack_zip_}};
  auto picked = library_->models().ImportModel();
  ASSERT_FALSE(picked);
  EXPECT_EQ(picked.error().message(), "this build has no model signing trust key");
  EXPECT_THAT(dialogs_.shown, IsEmpty()) << "no file is asked for that could not be installed";
}

// While a job runs, installing from a ZIP is refused before its dialog opens.
TEST_F(ModelsTest, AZipInstallWhileAJobRunsIsRefusedBeforeItsDialog) {
  // Holds the blocking job open until the test lets it go, so the refusal does not depend on
  // timing.
  std::promise<void> release;
  // The kind has no bearing on models: a running job of another sort is enough to refuse the
  // import. The body refers to the local promise, so the job has to end before this test returns.
  auto blocker = library_->runner()->Start(
      "export", nullptr, [&](const Context&, catalog::Job&, const library::Progress&) -> Status {
        release.get_future().wait();
        return Ok();
      });
  ASSERT_TRUE(blocker);
  dialogs_.answers = {std::vector<std::string>{*pack_zip_}};
  auto refused = library_->models().ImportModel();
  // The job is released and finished before the assertions on refused. A failing ASSERT returns at
  // once and would otherwise leave the job waiting on a promise that is being destroyed.
  release.set_value();
  Finish(blocker);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "another library job is running");
  EXPECT_THAT(dialogs_.shown, IsEmpty());
}

}  // namespace
}  // namespace vellora::desktop
