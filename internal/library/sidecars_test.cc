/*
 * Checks sidecar writing and keyword import end to end, with the exiftool command as the other
 * program that makes, edits and reads the XMP. A test puts photos into a temporary folder, imports
 * them so that the catalog has rows for them, gives them categories and tags, writes the sidecars
 * and compares files and tags with what is expected. Import has to come before the helpers that
 * look a photo up by its path. The fixture keeps the folder and its catalog root between calls, so
 * a second import is a rescan of the same root, and sidecar records carry over from one write to
 * the next.
 */
#include "internal/library/sidecars.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/base/uuid.h"
#include "internal/catalog/categories.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/tags.h"
#include "internal/catalog/test_store.h"
#include "internal/media/test_exiftool.h"
#include "internal/media/test_images.h"

namespace vellora::library {
namespace {

namespace fs = std::filesystem;
using media::testing::CommandOutput;
using media::testing::ExiftoolFields;
using media::testing::ExiftoolList;
using media::testing::Quoted;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A sidecar as another program writes it: ExifTool makes it from nothing.
void OtherProgramsSidecar(const std::string& path, const std::vector<std::string>& subjects) {
  // The creator is a field this program has no keywords for, so a test can see that a merge leaves
  // foreign fields alone.
  std::string command = "exiftool -q -overwrite_original -XMP-dc:Creator=Someone";
  for (const auto& s : subjects) command += " " + Quoted("-XMP-dc:Subject=" + s);
  // Added whatever the subjects are, so reading such a sidecar also gives the tag "Alps".
  command += " " + Quoted("-XMP-lr:HierarchicalSubject=Places|Alps") + " " + Quoted(path);
  CommandOutput(command);
}

// Modification time in nanoseconds, or -1 when the file is missing. Two missing files compare
// equal, so a test that relies on equality must also know that the file is there.
int64_t Modified(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// A catalog together with a source folder of real photos, and short forms of the steps the tests
// repeat.
class SidecarsTest : public catalog::CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    // A missing corpus fails the test here rather than letting it go on without photos.
    ASSERT_FALSE(media::testing::CorpusDir().empty()) << media::testing::kMissingCorpus;
    // Symbolic links are resolved once, so that the paths the tests build and those they look up
    // start from the same spelling of the folder.
    folder_ = fs::weakly_canonical(photos_.path()).string();
  }
  // Copies a corpus photo into the source folder under a name.
  std::string AddPhoto(const std::string& corpus, const std::string& name) {
    // The copy throws if the name is already taken. The photo has no catalog row until the next
    // Import.
    std::string path = folder_ + "/" + name;
    fs::copy_file(media::testing::CorpusDir() + "/" + corpus, path);
    return path;
  }
  // Stores the switch anew on each call, so one test can import with reading off and then on.
  // Failures of single photos show in the returned job's count, not as a failed status.
  catalog::Job Import(bool read_keywords) {
    EXPECT_TRUE(SaveSidecarOptions(*store_, Context(), {.write = false, .read = read_keywords}));
    // Only the first call adds the root; later ones scan the same root again and meet the photos
    // they already know.
    if (root_.id.empty()) {
      auto root = catalog::RecognizePath(folder_);
      EXPECT_TRUE(root);
      root_ = *catalog::AddRoot(*store_, *root);
    }
    // No other observer is set, so with reading on the keyword revision alone decides which photos
    // are looked at again.
    ImportOptions options;
    EXPECT_TRUE(AddKeywordReading(Context(), *store_, options));
    catalog::Job job{.id = NewUUID(), .kind = "import"};
    EXPECT_TRUE(library::Import(
        Context(), *store_, job, [] {}, {root_}, options));
    return job;
  }
  catalog::Photo Photo(const std::string& path) { return catalog::ByPath(*store_, path).value(); }
  // Only tags of the "xmp" source are returned, so the ones that Label stores never mix with those
  // read from files.
  std::vector<std::string> XmpTags(const std::string& path) {
    std::vector<std::string> names;
    auto tags = catalog::Tags(*store_, Photo(path).id, Context());
    EXPECT_TRUE(tags);
    for (const auto& tag : *tags) {
      if (tag.source == catalog::kXmpSource) names.push_back(tag.name);
    }
    return names;
  }
  // The status is good even when single photos fail; tests check job.failed for those. Without
  // `all`, photos whose record is current are passed over.
  catalog::Job Write(bool all = false) {
    catalog::Job job{.id = NewUUID(), .kind = "sidecars"};
    EXPECT_TRUE(WriteSidecars(Context(), *store_, job, [] {}, {.all = all}));
    return job;
  }
  // Gives the photo the category of that name, making the category on first use, so a second call
  // with the same name reuses it.
  void Assign(const std::string& path, const std::string& category) {
    // The failure stands for "not found" until the loop meets the name.
    Result<std::string> id = Fail("no category " + category);
    auto categories = catalog::Categories(*store_, Context());
    ASSERT_TRUE(categories);
    for (const auto& c : *categories) {
      if (c.name == category) id = c.id;
    }
    if (!id) {
      id = catalog::SaveCategory(
          *store_,
          {.id = "", .name = category, .query = category, .clip = 1, .siglip = 1, .examples = {}});
    }
    ASSERT_TRUE(id) << id.error().message();
    ASSERT_TRUE(catalog::Assign(*store_, Photo(path).id, {.category = *id, .manual = true}, false));
  }
  // Replaces the photo's whole set of "classification" tags, so an empty list takes them all away.
  void Label(const std::string& path, const std::vector<std::string>& labels) {
    std::vector<catalog::Tag> tags;
    for (const auto& l : labels) tags.push_back({.name = l, .source = "classification"});
    ASSERT_TRUE(
        catalog::ReplaceTags(*store_, Photo(path).id, "classification", "r1", tags, Context()));
  }

  TestDir photos_;
  std::string folder_;
  catalog::Root root_;
};

TEST_F(SidecarsTest, ImportReadsSidecarAndEmbeddedKeywordsOnlyWhenSwitchedOn) {
  std::string a = AddPhoto("orientation/Landscape_1.jpg", "a.jpg");
  std::string blue = AddPhoto("exif-samples/jpg/xmp/BlueSquare.jpg", "blue.jpg");
  OtherProgramsSidecar(folder_ + "/a.xmp", {"Holiday", "Family"});

  catalog::Job off = Import(false);
  EXPECT_EQ(off.failed, 0) << off.detail;
  EXPECT_THAT(XmpTags(a), IsEmpty());
  EXPECT_THAT(XmpTags(blue), IsEmpty());

  // The photos are unchanged since the first import, but no "xmp" revision is stored for them yet,
  // so they are read now.
  catalog::Job on = Import(true);
  EXPECT_EQ(on.failed, 0) << on.detail;
  // "Places|Alps" gives its last level.
  EXPECT_THAT(XmpTags(a), UnorderedElementsAre("Holiday", "Family", "Alps"));
  // This photo has no sidecar: its keywords come from the packet embedded in the JPEG.
  EXPECT_THAT(XmpTags(blue),
              UnorderedElementsAre("XMP", "Blue Square", "test file", "Photoshop", ".jpg"));

  // Another program edits the sidecar: the rescan notices it though the
  // photo itself is unchanged.
  CommandOutput("exiftool -q -overwrite_original -XMP-dc:Subject-=Family -XMP-dc:Subject+=Alps " +
                Quoted(folder_ + "/a.xmp"));
  // The stored revision holds the sidecar's size and modification time, which the edit has
  // changed.
  catalog::Job again = Import(true);
  EXPECT_EQ(again.failed, 0) << again.detail;
  // "Alps" is now both a subject and the last level of "Places|Alps", yet is one tag; "Family"
  // goes because the source's tags are replaced as a whole.
  EXPECT_THAT(XmpTags(a), UnorderedElementsAre("Holiday", "Alps"));
}

// Hierarchical keywords of other programs are tags by their last level, as
// one tag with the same dc:subject keyword; the program's own "Vellora|"
// ones are not read back. A HEIF photo's embedded packet is read like a
// JPEG's.
TEST_F(SidecarsTest, ImportReadsHierarchicalKeywordsAndHeifPackets) {
  std::string a = AddPhoto("orientation/Landscape_1.jpg", "a.jpg");
  CommandOutput("exiftool -q -overwrite_original -XMP-dc:Subject=Paris " +
                Quoted("-XMP-lr:HierarchicalSubject=Places|France|Paris") + " " +
                Quoted("-XMP-lr:HierarchicalSubject=People|Anna") + " " +
                Quoted("-XMP-lr:HierarchicalSubject=Vellora|Tag|snow") + " " +
                Quoted("-XMP-lr:HierarchicalSubject=Solo") + " " + Quoted(folder_ + "/a.xmp"));
  std::string heif = AddPhoto("exif-samples/heic/samplefilehub.heif", "b.heif");
  // Here the keywords go into the photo itself, so no sidecar can supply them.
  CommandOutput("exiftool -q -overwrite_original -XMP-dc:Subject=Harbour " +
                Quoted("-XMP-lr:HierarchicalSubject=Trips|Iceland") + " " + Quoted(heif));
  // Makes sure the packet really is in the HEIF, so that a failure further down points at the
  // reading and not at the setup.
  ASSERT_THAT(ExiftoolList(ExiftoolFields(heif), "XMP-dc:Subject"), ElementsAre("Harbour"));

  catalog::Job off = Import(false);
  EXPECT_EQ(off.failed, 0) << off.detail;
  EXPECT_THAT(XmpTags(heif), IsEmpty());

  catalog::Job on = Import(true);
  EXPECT_EQ(on.failed, 0) << on.detail;
  // "Places|France|Paris" gives "Paris", which the subject gave already. "Solo" has no bar, so
  // rfind finds nothing, the start wraps to 0 and the whole keyword is kept.
  EXPECT_THAT(XmpTags(a), UnorderedElementsAre("Paris", "Anna", "Solo"));
  EXPECT_THAT(XmpTags(heif), UnorderedElementsAre("Harbour", "Iceland"));
}

TEST_F(SidecarsTest, ASidecarThatIsNotXmlIsReportedByNameAndChangesNothing) {
  std::string a = AddPhoto("orientation/Landscape_1.jpg", "a.jpg");
  const std::string sidecar = folder_ + "/a.xmp";
  std::ofstream(sidecar) << "this is { not xml";
  catalog::Job imported = Import(true);
  // The keyword failure is counted, but the photo itself is imported and ready.
  EXPECT_EQ(imported.failed, 1);
  EXPECT_EQ(imported.detail, "a.jpg: " + sidecar + ": not an XMP packet");
  EXPECT_EQ(Photo(a).status, catalog::kPhotoReady);
  EXPECT_THAT(XmpTags(a), IsEmpty());

  // Without a keyword to write, a photo with no record is passed over before its sidecar is read,
  // and the failure below would not occur.
  Assign(a, "Mountain");
  const int64_t before = Modified(sidecar);
  catalog::Job written = Write(true);
  EXPECT_EQ(written.failed, 1);
  EXPECT_EQ(written.detail, sidecar + ": not an XMP packet");
  // The merge fails before anything is written, so both the bytes and the time stay.
  EXPECT_EQ(ReadFileForTest(sidecar), "this is { not xml");
  EXPECT_EQ(Modified(sidecar), before);
}

TEST_F(SidecarsTest, AnotherReaderSeesExactlyTheKeywordsWritten) {
  std::string a = AddPhoto("orientation/Landscape_1.jpg", "a.jpg");
  std::string blue = AddPhoto("exif-samples/jpg/xmp/BlueSquare.jpg", "blue.jpg");
  std::string plain = AddPhoto("orientation/Portrait_3.jpg", "plain.jpg");
  OtherProgramsSidecar(folder_ + "/a.xmp", {"Holiday", "Family"});
  Import(true);
  // Taken before the write, to prove at the end of it that the original was not touched.
  const std::string photo_bytes = ReadFileForTest(a);
  const int64_t photo_modified = Modified(a);

  Assign(a, "Mountain");
  // "Holiday" is in the other program's sidecar already, "snow" is new; the two must be told apart
  // when the tags go.
  Label(a, {"snow", "Holiday"});
  Assign(blue, "Sea");
  catalog::Job first = Write();
  EXPECT_EQ(first.failed, 0) << first.detail;
  // The photo without keywords counts as processed too, though no sidecar is made for it.
  EXPECT_EQ(first.processed, 3);

  JsonValue seen = ExiftoolFields(folder_ + "/a.xmp");
  // The subjects already there keep their order and the new ones follow, category first; "Holiday"
  // is not added twice.
  EXPECT_THAT(ExiftoolList(seen, "XMP-dc:Subject"),
              ElementsAre("Holiday", "Family", "Mountain", "snow"));
  EXPECT_THAT(ExiftoolList(seen, "XMP-lr:HierarchicalSubject"),
              ElementsAre("Places|Alps", "Vellora|Category|Mountain", "Vellora|Tag|Holiday",
                          "Vellora|Tag|snow"));
  EXPECT_THAT(ExiftoolList(seen, "XMP-dc:Creator"), ElementsAre("Someone"));
  // The embedded keywords stay in the photo; the new sidecar holds the
  // program's own only (the "xmp" tags are the photo's, not written back).
  seen = ExiftoolFields(folder_ + "/blue.xmp");
  EXPECT_THAT(ExiftoolList(seen, "XMP-dc:Subject"), ElementsAre("Sea"));
  EXPECT_THAT(ExiftoolList(seen, "XMP-lr:HierarchicalSubject"),
              ElementsAre("Vellora|Category|Sea"));
  EXPECT_FALSE(fs::exists(folder_ + "/plain.xmp"));
  EXPECT_EQ(ReadFileForTest(a), photo_bytes);
  EXPECT_EQ(Modified(a), photo_modified);

  // A new category replaces the old one; "Holiday" was the other program's
  // before it became a tag too, so it stays when the tag goes.
  Assign(a, "Forest");
  // Empties the tags, so "snow" has to leave the sidecar.
  Label(a, {});
  Write();
  seen = ExiftoolFields(folder_ + "/a.xmp");
  EXPECT_THAT(ExiftoolList(seen, "XMP-dc:Subject"), ElementsAre("Holiday", "Family", "Forest"));
  EXPECT_THAT(ExiftoolList(seen, "XMP-lr:HierarchicalSubject"),
              ElementsAre("Places|Alps", "Vellora|Category|Forest"));

  // Nothing changed since: no sidecar is written again.
  const int64_t written_at = Modified(folder_ + "/a.xmp");
  // The recorded keywords equal the wanted ones and the sidecar exists, so the photo is skipped
  // before any file is read.
  catalog::Job idle = Write();
  EXPECT_EQ(idle.failed, 0);
  EXPECT_EQ(Modified(folder_ + "/a.xmp"), written_at);
  // A sidecar that went is written again.
  fs::remove(folder_ + "/blue.xmp");
  // The keywords are still the recorded ones; only the missing file makes the photo due.
  Write();
  EXPECT_THAT(ExiftoolList(ExiftoolFields(folder_ + "/blue.xmp"), "XMP-dc:Subject"),
              ElementsAre("Sea"));

  // Reading the sidecars back takes only the other program's keywords
  // ("Places|Alps" by its last level).
  Import(true);
  // "Forest" is left out because the sidecar record lists it as the program's own, and
  // "Vellora|Category|Forest" because of its root.
  EXPECT_THAT(XmpTags(a), UnorderedElementsAre("Holiday", "Family", "Alps"));
  EXPECT_THAT(XmpTags(blue),
              UnorderedElementsAre("XMP", "Blue Square", "test file", "Photoshop", ".jpg"));
}

TEST_F(SidecarsTest, PhotosSharingAStemGetSidecarsOfTheirOwn) {
  std::string jpg = AddPhoto("orientation/Landscape_1.jpg", "IMG_1.jpg");
  std::string png = folder_ + "/IMG_1.png";
  // Two by two pixels of four bytes each make the 16 bytes.
  std::ofstream(png, std::ios::binary)
      << media::testing::EncodePng(2, 2, std::vector<uint8_t>(16, 200));
  Import(false);
  Assign(jpg, "Mountain");
  Assign(png, "Sea");
  catalog::Job job = Write();
  EXPECT_EQ(job.failed, 0) << job.detail;
  // IMG_1.xmp could belong to either photo, so both sidecars carry the full file name.
  EXPECT_FALSE(fs::exists(folder_ + "/IMG_1.xmp"));
  EXPECT_THAT(ExiftoolList(ExiftoolFields(jpg + ".xmp"), "XMP-dc:Subject"),
              ElementsAre("Mountain"));
  EXPECT_THAT(ExiftoolList(ExiftoolFields(png + ".xmp"), "XMP-dc:Subject"), ElementsAre("Sea"));

  // Without the second photo the sidecar keeps the name it has.
  fs::remove(png);
  Import(false);
  Assign(jpg, "Forest");
  Write();
  // The folder alone would now allow IMG_1.xmp, but the recorded path is still one of the photo's
  // two possible names and exists, so it is kept.
  EXPECT_FALSE(fs::exists(folder_ + "/IMG_1.xmp"));
  EXPECT_THAT(ExiftoolList(ExiftoolFields(jpg + ".xmp"), "XMP-dc:Subject"), ElementsAre("Forest"));
}

TEST_F(SidecarsTest, ACancelledWriteKeepsTheSidecarsItWrote) {
  std::string a = AddPhoto("orientation/Landscape_1.jpg", "a.jpg");
  std::string b = AddPhoto("orientation/Landscape_2.jpg", "b.jpg");
  Import(false);
  Assign(a, "Mountain");
  Assign(b, "Sea");
  CancelScope scope;
  catalog::Job job{.id = NewUUID(), .kind = "sidecars"};
  std::vector<std::string> written;
  // The callback runs after the sidecar and its record are stored, so the cancellation is noticed
  // at the start of the next photo.
  Status s = WriteSidecars(scope.context(), *store_, job, [] {},
                           {.all = true, .written = [&](const WrittenSidecar& w) {
                              written.push_back(w.path);
                              scope.Cancel();
                            }});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().IsCancelled());
  ASSERT_EQ(written.size(), 1u);
  EXPECT_TRUE(fs::exists(written[0]));
  // Exactly one of the two exists; which one depends on the order the catalog lists the photos in.
  EXPECT_EQ(fs::exists(folder_ + "/a.xmp") + fs::exists(folder_ + "/b.xmp"), 1);
  // The next write finishes the job; the first one's sidecar is current.
  catalog::Job rest = Write();
  EXPECT_EQ(rest.failed, 0);
  EXPECT_THAT(ExiftoolList(ExiftoolFields(folder_ + "/a.xmp"), "XMP-dc:Subject"),
              ElementsAre("Mountain"));
  EXPECT_THAT(ExiftoolList(ExiftoolFields(folder_ + "/b.xmp"), "XMP-dc:Subject"),
              ElementsAre("Sea"));
}

}  // namespace
}  // namespace vellora::library
