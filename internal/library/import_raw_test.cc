/*
 * Imports a folder that mixes a JPEG with camera RAW files and checks what the catalog holds
 * afterwards, first with RAW files left out and then with them included. The fixture adds the
 * folder as a source, runs the import on the test's store and keeps its status aside, while the
 * returned job carries the counts. Both runs share one store, so the second also shows what a
 * rescan does to a photo from the first.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/base/uuid.h"
#include "internal/catalog/test_store.h"
#include "internal/library/import.h"
#include "internal/media/digest.h"
#include "internal/media/test_images.h"
#include "internal/media/testing/dng_writer.h"

namespace vellora::library {
namespace {

namespace fs = std::filesystem;

std::string CorpusRaw(const std::string& name) {
  std::ifstream in(media::testing::CorpusDir() + "/raw/" + name, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void Write(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A portrait DNG whose sensor data decodes (no preview).
std::string Dng() {
  // Orientation 6 is a quarter turn, so the stored 300 x 200 is catalogued as 200 wide and 300
  // high. The pixels follow separately because their count, 300 * 200 * 3 = 180000 bytes of grey,
  // needs the dimensions.
  media::testing::DngPicture p{.width = 300, .height = 200, .rgb = {}, .orientation = 6};
  p.rgb.assign(size_t(p.width) * p.height * 3, 128);
  return media::testing::WriteDng(p);
}

class ImportRawTest : public catalog::CatalogTest {
 protected:
  // Adds the same folder on each call, so it relies on AddRoot accepting a path that is already
  // registered. The import's status goes to status_, as the job is returned even when the import
  // fails.
  catalog::Job RunImport(bool include_raw) {
    auto root = catalog::RecognizePath(fs::weakly_canonical(photos_.path()).string());
    EXPECT_TRUE(root);
    auto stored = catalog::AddRoot(*store_, *root);
    EXPECT_TRUE(stored);
    catalog::Job job{.id = NewUUID(), .kind = "import"};
    status_ = Import(Context(), *store_, job, [] {}, {*stored},
                     {.discover = {.include_raw = include_raw}});
    return job;
  }
  // Keyed by bare file name: files of one name in two folders would overwrite each other here, so
  // the test keeps its names distinct.
  std::map<std::string, catalog::Photo> Photos() {
    std::map<std::string, catalog::Photo> out;
    auto all = catalog::Selection(*store_, {});
    EXPECT_TRUE(all);
    for (auto& p : *all) out[p.name] = p;
    return out;
  }
  TestDir photos_;
  Status status_ = Ok();
};

// With the switch off RAW files are not seen at all; on, each imports like
// a photo (the file's digest, the camera's metadata, a thumbnail), and one
// that is damaged or has nothing to show is an unreadable photo whose
// message names it, the others unchanged.
TEST_F(ImportRawTest, RawFilesImportWhenSwitchedOnAndBadOnesSayWhy) {
  ASSERT_FALSE(media::testing::CorpusDir().empty()) << media::testing::kMissingCorpus;
  const std::string jpeg =
      media::testing::EncodeJpeg(16, 12, std::vector<uint8_t>(16 * 12 * 3, 90));
  const std::string dng = Dng(), canon = CorpusRaw("Canon-R6-pruned.CR3");
  Write(photos_ / "a.jpg", jpeg);
  Write(photos_ / "b.dng", dng);
  Write(photos_ / "c.CR3", canon);
  Write(photos_ / "d.nef", CorpusRaw("Nikon.nef"));
  // The first half of a valid file, which gives the truncated case.
  Write(photos_ / "e.cr3", std::string_view(canon).substr(0, canon.size() / 2));

  catalog::Job off = RunImport(false);
  ASSERT_TRUE(status_) << status_.error().message();
  EXPECT_EQ(off.total, 1);
  EXPECT_EQ(off.failed, 0);
  EXPECT_EQ(Photos().size(), 1u);
  const catalog::Photo before = Photos().at("a.jpg");

  catalog::Job on = RunImport(true);
  ASSERT_TRUE(status_) << status_.error().message();
  // All five files are listed because no RAW file here shares the stem of a.jpg; one that did
  // would be its companion and not be counted.
  EXPECT_EQ(on.total, 5);
  EXPECT_EQ(on.failed, 2);
  auto photos = Photos();
  ASSERT_EQ(photos.size(), 5u);
  EXPECT_EQ(photos.at("a.jpg").id, before.id);
  EXPECT_EQ(photos.at("a.jpg").modified, before.modified);

  const catalog::Photo& b = photos.at("b.dng");
  EXPECT_EQ(b.status, catalog::kPhotoReady);
  EXPECT_EQ(b.digest, media::SHA(dng));
  EXPECT_EQ(b.metadata.camera, "Test Camera");
  EXPECT_EQ(b.metadata.orientation, 6);
  EXPECT_EQ(b.metadata.width, 200);
  EXPECT_EQ(b.metadata.height, 300);
  const catalog::Photo& c = photos.at("c.CR3");
  EXPECT_EQ(c.status, catalog::kPhotoReady);
  EXPECT_EQ(c.digest, media::SHA(canon));
  EXPECT_EQ(c.metadata.camera, "Canon EOS R6");
  for (const char* name : {"b.dng", "c.CR3"}) {
    auto thumb = catalog::Thumbnail(*store_, photos.at(name).id, Context());
    ASSERT_TRUE(thumb) << name;
    auto decoded = media::Decode(*thumb, "t.jpg");
    ASSERT_TRUE(decoded) << name;
    EXPECT_EQ(std::max(decoded->image.Width(), decoded->image.Height()), media::kThumbnailEdge);
  }

  struct Bad {
    const char* name;
    const char* problem;
  } bad[] = {
      {"d.nef", "raw: no embedded preview large enough, and the image data cannot be decoded"},
      {"e.cr3", "raw: damaged or truncated camera file"},
  };
  for (const Bad& x : bad) {
    const catalog::Photo& p = photos.at(x.name);
    EXPECT_EQ(p.status, catalog::kPhotoUnreadable) << x.name;
    EXPECT_NE(p.problem.find(x.problem), std::string::npos) << p.problem;
  }
  // The job's report names the file of its failure.
  EXPECT_TRUE(on.detail.starts_with("d.nef: ") || on.detail.starts_with("e.cr3: ")) << on.detail;
}

}  // namespace
}  // namespace vellora::library
