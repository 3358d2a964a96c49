#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/base/json.h"
#include "internal/base/uuid.h"
#include "internal/catalog/albums.h"
#include "internal/catalog/categories.h"
#include "internal/catalog/companions.h"
#include "internal/catalog/statistics.h"
#include "internal/catalog/test_store.h"
#include "internal/catalog/transfer.h"
#include "internal/library/archive.h"
#include "internal/library/export.h"
#include "internal/library/import.h"
#include "internal/media/digest.h"
#include "internal/media/original.h"
#include "internal/media/test_images.h"
#include "internal/media/testing/dng_writer.h"

namespace vellora::library {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string Dng(uint8_t shade) {
  media::testing::DngPicture p{.width = 64, .height = 48, .rgb = {}, .orientation = 1};
  p.rgb.assign(size_t(p.width) * p.height * 3, shade);
  return media::testing::WriteDng(p);
}

std::string Jpeg(uint8_t shade) {
  return media::testing::EncodeJpeg(32, 24, std::vector<uint8_t>(32 * 24 * 3, shade));
}

TEST(PairedRawTest, SameStemInOneFolder) {
  EXPECT_EQ(PairedRaw({"a.CR3", "a.JPG", "b.dng", "b.jpeg", "b.jpg", "c.jpg", "c.png", "d.nef",
                       "e.tif.dng", "e.tif", "f.jpg", "F.dng", "g.cr2", "g.dng", "g.jpg"}),
            (std::map<std::string, std::string>{
                {"a.JPG", "a.CR3"}, {"b.jpeg", "b.dng"}, {"g.jpg", "g.cr2"}}));
}

// A RAW file beside a JPEG of the same stem is that photo's companion: one
// photo in the library and its statistics, kept up by every rescan, moved
// by a relink, copied by an export that asks for it, and found again by a
// rescan after an archive's restore.
class PairsTest : public catalog::CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    folder_ = fs::weakly_canonical(photos_.path()).string();
    Write(folder_ / "a.jpg", Jpeg(40));
    Write(folder_ / "a.dng", Dng(60));
    Write(folder_ / "b.dng", Dng(80));
    Write(folder_ / "c.jpg", Jpeg(120));
    root_ = *catalog::AddRoot(*store_, *catalog::RecognizePath(folder_.string()));
  }
  catalog::Job Scan(catalog::Store& store, const catalog::Root& root) {
    catalog::Job job{.id = NewUUID(), .kind = "import"};
    Status s = Import(Context(), store, job, [] {}, {root}, {.discover = {.include_raw = true}});
    EXPECT_TRUE(s) << s.error().message();
    return job;
  }
  std::map<std::string, catalog::Photo> Photos(catalog::Store& store) {
    std::map<std::string, catalog::Photo> out;
    auto all = catalog::Selection(store, {});
    EXPECT_TRUE(all);
    for (auto& p : *all) out[p.name] = p;
    return out;
  }
  TestDir photos_;
  fs::path folder_;
  catalog::Root root_;
};

TEST_F(PairsTest, APairIsOnePhotoThroughRescanRelinkExportAndArchive) {
  catalog::Job first = Scan(*store_, root_);
  EXPECT_EQ(first.total, 3);
  EXPECT_EQ(first.failed, 0) << first.detail;
  auto photos = Photos(*store_);
  ASSERT_EQ(photos.size(), 3u);
  EXPECT_EQ(photos.at("a.jpg").companion, "a.dng");
  EXPECT_EQ(photos.at("b.dng").companion, "");
  EXPECT_EQ(catalog::Stats(*store_, Context()).value().total, 3);
  const std::string a = photos.at("a.jpg").id;
  auto companion = catalog::CompanionOf(*store_, Context(), a);
  ASSERT_TRUE(companion);
  EXPECT_EQ(companion->digest, media::SHA(Dng(60)));

  // Rescans follow the RAW file: changed, gone, back.
  Write(folder_ / "a.dng", Dng(61));
  Scan(*store_, root_);
  EXPECT_EQ(catalog::CompanionOf(*store_, Context(), a)->digest, media::SHA(Dng(61)));
  fs::remove(folder_ / "a.dng");
  Scan(*store_, root_);
  EXPECT_EQ(Photos(*store_).at("a.jpg").companion, "");
  Write(folder_ / "a.dng", Dng(62));
  Scan(*store_, root_);
  EXPECT_EQ(Photos(*store_).at("a.jpg").companion, "a.dng");
  EXPECT_EQ(Photos(*store_).size(), 3u);

  // The source moves; the pair moves with it.
  TestDir moved_parent;
  const fs::path moved = fs::weakly_canonical(moved_parent.path()) / "moved";
  fs::copy(folder_, moved);
  ASSERT_TRUE(Relink(Context(), *store_, root_.id, moved.string()));
  const catalog::Photo relinked = catalog::GetPhoto(*store_, a, Context()).value();
  EXPECT_EQ(relinked.path, (moved / "a.jpg").string());
  EXPECT_EQ(relinked.companion, "a.dng");
  // The copies have new modification times: a rescan there takes them in.
  auto moved_roots = catalog::Roots(*store_, Context());
  ASSERT_TRUE(moved_roots);
  ASSERT_EQ(moved_roots->size(), 1u);
  Scan(*store_, moved_roots->front());
  EXPECT_EQ(Photos(*store_).at("a.jpg").companion, "a.dng");
  EXPECT_EQ(catalog::CompanionOf(*store_, Context(), a)->modified,
            media::OpenPhoto((moved / "a.dng").string())->info.modified);

  // An export copies the RAW file beside its photo only when asked.
  for (bool include : {false, true}) {
    SCOPED_TRACE(include);
    TestDir destination;
    const std::string dest = fs::weakly_canonical(destination.path()).string();
    auto prepared = Export{.folder = dest,
                           .filter = {},
                           .photo_ids = std::vector<std::string>{a},
                           .group = false,
                           .include_companions = include}
                        .Prepare(Context(), *store_);
    ASSERT_TRUE(prepared) << prepared.error().message();
    EXPECT_EQ(prepared->preview.bytes, int64_t(Jpeg(40).size() + (include ? Dng(62).size() : 0)));
    catalog::Job job{.id = NewUUID(), .kind = "export"};
    Status ran = prepared->plan.Run(Context(), *store_, job, [] {});
    ASSERT_TRUE(ran) << ran.error().message();
    const fs::path out = fs::path(dest) / kExportFolder;
    EXPECT_EQ(ReadAll(out / "a.jpg"), Jpeg(40));
    EXPECT_EQ(fs::exists(out / "a.dng"), include);
    if (include) {
      EXPECT_EQ(ReadAll(out / "a.dng"), Dng(62));
    }
  }

  // The archive carries the photo; the next scan finds its companion again.
  auto transfer = catalog::BuildTransfer(*store_, moved.string(), Context());
  ASSERT_TRUE(transfer);
  JsonWriter w;
  catalog::WriteTransfer(w, *transfer);
  const std::string archive = std::move(w).Finish().value();
  TestDir other_dir;
  auto other = catalog::Open(other_dir.path());
  ASSERT_TRUE(other);
  const catalog::Root parent = *catalog::RecognizePath(moved.string());
  auto restored = RestoreArchive(Context(), *other, archive, parent);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(restored->photos, 3);
  EXPECT_EQ(restored->missing, 0);
  auto roots = catalog::Roots(*other, Context());
  ASSERT_TRUE(roots);
  ASSERT_EQ(roots->size(), 1u);
  Scan(*other, roots->front());
  auto again = Photos(*other);
  EXPECT_EQ(again.size(), 3u);
  EXPECT_EQ(again.at("a.jpg").id, a);
  EXPECT_EQ(again.at("a.jpg").companion, "a.dng");
  EXPECT_EQ(catalog::Stats(*other, Context()).value().total, 3);
}

// An export with companions makes room for the RAW file and the sidecar
// too, and when the photo's name is taken at the destination its RAW file
// and sidecar take the copy's new name with it.
TEST_F(PairsTest, AnExportKeepsThePairTogetherUnderACollidingName) {
  const std::string corpus = media::testing::CorpusDir();
  ASSERT_FALSE(corpus.empty()) << media::testing::kMissingCorpus;
  fs::copy_file(fs::path(corpus) / "xmp/exiftool-XMP.xmp", folder_ / "a.xmp");
  const std::string sidecar = ReadAll(folder_ / "a.xmp");
  Scan(*store_, root_);
  const std::string a = Photos(*store_).at("a.jpg").id;
  TestDir destination;
  const std::string dest = fs::weakly_canonical(destination.path()).string();
  const fs::path out = fs::path(dest) / kExportFolder;
  const auto run = [&](uint64_t free_bytes) {
    auto prepared = Export{.folder = dest,
                           .filter = {},
                           .photo_ids = std::vector<std::string>{a},
                           .group = false,
                           .include_companions = true}
                        .Prepare(Context(), *store_);
    EXPECT_TRUE(prepared) << prepared.error().message();
    catalog::Job job{.id = NewUUID(), .kind = "export"};
    ExportOptions room{.free = [&](int) -> Result<uint64_t> { return free_bytes; }};
    return prepared->plan.Run(
        Context(), *store_, job, [] {}, room);
  };

  const uint64_t pair = Jpeg(40).size() + Dng(60).size() + sidecar.size();
  Status refused = run(pair - 1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().IsNoSpace()) << refused.error().message();
  EXPECT_FALSE(fs::exists(out / "a.jpg"));
  Status ran = run(pair);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ReadAll(out / "a.jpg"), Jpeg(40));
  EXPECT_EQ(ReadAll(out / "a.dng"), Dng(60));
  EXPECT_EQ(ReadAll(out / "a.xmp"), sidecar);

  // The photo changes: its new copy cannot take "a.jpg", so the pair is
  // published as "a_1".
  Write(folder_ / "a.jpg", Jpeg(41));
  Scan(*store_, root_);
  ASSERT_TRUE(run(pair));
  EXPECT_EQ(ReadAll(out / "a_1.jpg"), Jpeg(41));
  EXPECT_EQ(ReadAll(out / "a_1.dng"), Dng(60));
  EXPECT_EQ(ReadAll(out / "a_1.xmp"), sidecar);
  EXPECT_EQ(ReadAll(out / "a.jpg"), Jpeg(40));
  EXPECT_FALSE(fs::exists(out / "a_2.dng"));
}

// A RAW file that was a photo of its own and later gains a JPEG of its
// stem stays that photo: the pair takes over its record, with what the user
// gave it, and the JPEG shows it from then on; when the JPEG goes again,
// the RAW file takes the record back.
TEST_F(PairsTest, APhotoKeepsItsRecordAsItsRawFileGainsAndLosesAJpeg) {
  Scan(*store_, root_);
  const catalog::Photo raw = Photos(*store_).at("b.dng");
  auto category = catalog::SaveCategory(*store_, {.id = "",
                                                  .name = "Snow",
                                                  .query = "snow",
                                                  .clip = 1,
                                                  .siglip = 1,
                                                  .count = 0,
                                                  .examples = {}});
  ASSERT_TRUE(category);
  ASSERT_TRUE(catalog::Assign(*store_, raw.id, {.category = *category, .manual = true}, false));
  auto album = catalog::AddToAlbum(*store_, "Trip", {raw.id});
  ASSERT_TRUE(album);

  Write(folder_ / "b.jpg", Jpeg(90));
  catalog::Job rescan = Scan(*store_, root_);
  EXPECT_EQ(rescan.failed, 0) << rescan.detail;
  auto photos = Photos(*store_);
  ASSERT_EQ(photos.size(), 3u);
  ASSERT_TRUE(photos.contains("b.jpg"));
  const catalog::Photo pair = photos.at("b.jpg");
  EXPECT_EQ(pair.id, raw.id);
  EXPECT_TRUE(pair.present);
  EXPECT_EQ(pair.status, catalog::kPhotoReady);
  EXPECT_EQ(pair.path, (folder_ / "b.jpg").string());
  EXPECT_EQ(pair.digest, media::SHA(Jpeg(90)));
  EXPECT_EQ(pair.companion, "b.dng");
  EXPECT_EQ(pair.category, *category);
  EXPECT_TRUE(pair.manual);
  auto in_album = catalog::Selection(*store_, {.album = *album});
  ASSERT_TRUE(in_album);
  ASSERT_EQ(in_album->size(), 1u);
  EXPECT_EQ(in_album->front().id, raw.id);
  EXPECT_EQ(catalog::CompanionOf(*store_, Context(), raw.id)->digest, media::SHA(Dng(80)));
  EXPECT_EQ(catalog::Stats(*store_, Context()).value().total, 3);

  // Nothing moves again on the next scan.
  Scan(*store_, root_);
  EXPECT_EQ(Photos(*store_).at("b.jpg").id, raw.id);
  EXPECT_EQ(Photos(*store_).size(), 3u);

  fs::remove(folder_ / "b.jpg");
  catalog::Job alone = Scan(*store_, root_);
  EXPECT_EQ(alone.failed, 0) << alone.detail;
  photos = Photos(*store_);
  ASSERT_EQ(photos.size(), 3u);
  ASSERT_TRUE(photos.contains("b.dng"));
  const catalog::Photo back = photos.at("b.dng");
  EXPECT_EQ(back.id, raw.id);
  EXPECT_TRUE(back.present);
  EXPECT_EQ(back.digest, media::SHA(Dng(80)));
  EXPECT_EQ(back.companion, "");
  EXPECT_EQ(back.category, *category);
  EXPECT_EQ(catalog::Selection(*store_, {.album = *album}).value().size(), 1u);
  EXPECT_TRUE(catalog::CompanionOf(*store_, Context(), raw.id).error().IsNotFound());
}

// A single RAW file chosen as a source follows the setting, as the RAW
// files of a folder do.
TEST_F(PairsTest, ASingleRawFileIsASourceOnlyWhileRawFilesAreIncluded) {
  const std::string file = (folder_ / "b.dng").string();
  auto refused = catalog::RecognizePath(file);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "select a folder or a supported image");
  auto recognized = catalog::RecognizePath(file, true);
  ASSERT_TRUE(recognized) << recognized.error().message();
  EXPECT_TRUE(recognized->individual);
  const catalog::Root single = *catalog::AddRoot(*store_, *recognized);

  catalog::Job included = Scan(*store_, single);
  EXPECT_EQ(included.total, 1);
  EXPECT_EQ(included.failed, 0) << included.detail;
  auto photo = catalog::ByPath(*store_, file);
  ASSERT_TRUE(photo);
  EXPECT_TRUE(photo->present);
  EXPECT_EQ(photo->digest, media::SHA(Dng(80)));

  // Switched off, the file is no longer found: it goes missing as in a folder.
  catalog::Job left_out{.id = NewUUID(), .kind = "import"};
  ASSERT_TRUE(Import(Context(), *store_, left_out, [] {}, {single}, {}));
  EXPECT_EQ(left_out.total, 0);
  EXPECT_FALSE(catalog::ByPath(*store_, file)->present);
}

// With RAW files left out nothing pairs, and a RAW file that cannot be read
// is no companion: the scan's report names it.
TEST_F(PairsTest, OnlyReadableRawFilesPairAndOnlyWhenIncluded) {
  catalog::Job job{.id = NewUUID(), .kind = "import"};
  ASSERT_TRUE(Import(Context(), *store_, job, [] {}, {root_}, {}));
  EXPECT_EQ(job.total, 2);
  EXPECT_EQ(Photos(*store_).at("a.jpg").companion, "");

  // A RAW file larger than any original that is read (sparse: no disk).
  fs::resize_file(folder_ / "a.dng", uintmax_t(media::kReadLimit) + 1);
  catalog::Job scan = Scan(*store_, root_);
  EXPECT_EQ(scan.failed, 1);
  EXPECT_EQ(scan.detail, "a.dng: image exceeds 128 MiB");
  EXPECT_EQ(Photos(*store_).at("a.jpg").companion, "");
}

}  // namespace
}  // namespace vellora::library
