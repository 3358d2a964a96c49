/*
 * Exercises photo export from end to end against a temporary source folder, a temporary
 * destination and a test catalog. A typical test writes small JPEGs, imports them so the catalog
 * knows their size, time and digest, prepares a plan, then runs it and compares files on disk, the
 * job's counters and the exact messages. Preparing and running are separate steps, so tests change
 * files, catalog rows or the plan in between. ExportOptions lets a test put its own link, flush,
 * copy or free-space function in place of the real one, to record what the export does or to make
 * it fail. Photo IDs are new UUIDs in each run, so expectations must hold whichever photo is
 * copied first.
 */
#include "internal/library/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <set>

#include "internal/base/uuid.h"
#include "internal/catalog/categories.h"
#include "internal/catalog/test_store.h"
#include "internal/library/import.h"
#include "internal/media/digest.h"
#include "internal/media/test_images.h"

namespace vellora::library {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// A picture of one solid colour, 24 by 16 pixels. Tests tell files apart by digest, so photos that
// must differ need different colours.
std::string Jpeg(uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> rgb;
  for (int i = 0; i < 24 * 16; ++i) rgb.insert(rgb.end(), {r, g, b});
  return media::testing::EncodeJpeg(24, 16, rgb);
}

// Makes missing parent folders and replaces an existing file. The stream is a temporary, so it is
// flushed and closed when the statement ends and the next line of a test already sees the bytes.
void Write(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The defaulted comparison covers bytes and time together, so an original rewritten with equal
// bytes but a new time still counts as touched.
struct FileState {
  std::string bytes;
  int64_t modified = 0;
  bool operator==(const FileState&) const = default;
};
FileState State(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Nanoseconds since the epoch, the same sum the import stores: 2 s and 5 ns become
  // 2'000'000'005. The cast to 64 bits comes before the multiplication so that the product fits.
  return {ReadFileForTest(path), int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Every file below the folder, relative, hidden ones included.
std::vector<std::string> Tree(const std::string& folder) {
  std::vector<std::string> out;
  // A missing folder gives an empty list, just like an empty one; tests that care about the
  // difference ask fs::exists as well.
  if (!fs::exists(folder)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Folders are not listed, so a category folder that was created but stayed empty does not show
    // up in an expectation.
    if (entry.is_regular_file()) out.push_back(fs::relative(entry.path(), folder).string());
  }
  // Directory iteration has no defined order; sorting lets tests compare with ElementsAre.
  std::sort(out.begin(), out.end());
  return out;
}

// Fixture that adds a source folder, a destination and the latest export job to the catalog
// fixture. Its helpers follow the order of use: Import, then Category and Assign if folders
// matter, then Prepare, then Run.
class ExportTest : public catalog::CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    // Resolved once, because paths and messages are compared as text and an export folder that is
    // itself a symbolic link is refused.
    destination_ = fs::canonical(destination_dir_.path()).string();
  }
  // Writes the files (relative path → bytes) into the source folder and
  // imports it.
  void Import(const std::map<std::string, std::string>& files) {
    // Files of earlier calls stay in the folder, so a second call adds to the source and rescans
    // it, and an empty map is a plain rescan.
    for (const auto& [name, bytes] : files) Write(photos_ / name, bytes);
    auto root = catalog::RecognizePath(photos_.path());
    ASSERT_TRUE(root);
    catalog::Job job{.id = NewUUID(), .kind = "import"};
    // A photo that cannot be decoded does not fail this: Import counts it in job.failed, catalogs
    // it as unreadable and still returns Ok.
    ASSERT_TRUE(
        library::Import(Context(), *store_, job, [] {}, {*catalog::AddRoot(*store_, *root)}));
  }
  catalog::Photo Photo(const std::string& relative) {
    // The catalog is asked for the exact path, and the import walks a resolved root, so the name
    // is resolved the same way. The file must still exist, since fs::canonical throws otherwise.
    auto photo = catalog::ByPath(*store_, fs::canonical(photos_ / relative).string());
    EXPECT_TRUE(photo) << relative;
    // After a failed lookup the test goes on with an empty photo instead of reading a result that
    // is not there.
    return photo ? *photo : catalog::Photo{};
  }
  // Saves a category and returns the value that Assign takes. The name matters to the tests, since
  // a grouped export uses it as the folder name.
  std::string Category(const std::string& name) {
    catalog::Category category;
    category.name = name;
    category.query = "photos of " + name;
    category.clip = category.siglip = 1;
    return catalog::SaveCategory(*store_, category).value();
  }
  void Assign(const std::string& relative, const std::string& category) {
    ASSERT_TRUE(catalog::Assign(*store_, Photo(relative).id, {.category = category, .manual = true},
                                false));
  }
  Export::Prepared Prepare(Export request) {
    // Tests that do not name a folder export into the fixture's destination.
    if (request.folder.empty()) request.folder = destination_;
    auto prepared = request.Prepare(Context(), *store_);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(prepared) << prepared.error().message();
    return prepared ? *prepared : Export::Prepared{};
  }
  // Runs the export job's work; returns its status and keeps the job.
  Status Run(
      const PreparedExport& plan, const Context& ctx = Context(), const ExportOptions& options = {},
      const Progress& progress = [] {}) {
    // A new job for each run starts the counters at zero. It is a member rather than a local so
    // that a progress callback can read job_.processed while the export is still running.
    job_ = {.id = NewUUID(), .kind = "export"};
    return plan.Run(ctx, *store_, job_, progress, options);
  }
  std::string Exported() { return destination_ + "/Vellora Export"; }
  // Turns success into "ok", so one string comparison checks the outcome and shows the error text
  // when it differs.
  std::string Message(const Status& s) { return s ? "ok" : s.error().message(); }

  // Source and destination are separate folders; a test that wants them to overlap passes the
  // source path to Prepare itself.
  TestDir photos_, destination_dir_;
  std::string destination_;
  catalog::Job job_;
};

TEST_F(ExportTest, CopiesVerifiedFilesIntoOneFolderPerCategory) {
  Import({{"red.jpg", Jpeg(230, 20, 30)},
          {"blue.jpg", Jpeg(20, 30, 240)},
          {"sub/grey.jpg", Jpeg(90, 90, 90)}});
  Assign("red.jpg", Category("Reds"));
  Assign("blue.jpg", Category("Blues"));
  // Taken before the export, to prove at the end that neither the bytes nor the times of the
  // originals changed.
  std::map<std::string, FileState> before;
  for (const char* name : {"red.jpg", "blue.jpg", "sub/grey.jpg"})
    before[name] = State(photos_ / name);

  auto prepared = Prepare({.group = true});
  EXPECT_EQ(prepared.preview.destination, Exported());
  EXPECT_EQ(prepared.preview.total, 3);
  EXPECT_EQ(prepared.preview.skipped, 0);
  EXPECT_EQ(prepared.preview.bytes,
            int64_t(before["red.jpg"].bytes.size() + before["blue.jpg"].bytes.size() +
                    before["sub/grey.jpg"].bytes.size()));
  // A photo without a category is counted under "uncategorized". The source subfolder plays no
  // part: sub/grey.jpg ends up as uncategorized/grey.jpg.
  EXPECT_THAT(prepared.preview.folders,
              ElementsAre(Pair("Blues", 1), Pair("Reds", 1), Pair("uncategorized", 1)));
  EXPECT_FALSE(fs::exists(Exported())) << "a preview writes nothing";

  ASSERT_EQ(Message(Run(prepared.plan)), "ok");
  EXPECT_EQ(job_.total, 3);
  EXPECT_EQ(job_.processed, 3);
  EXPECT_EQ(job_.failed, 0);
  EXPECT_EQ(job_.detail, "Copies ready in " + Exported());
  EXPECT_THAT(Tree(Exported()),
              ElementsAre("Blues/blue.jpg", "Reds/red.jpg", "uncategorized/grey.jpg"));
  for (const auto& [original, copy] :
       std::map<std::string, std::string>{{"red.jpg", "Reds/red.jpg"},
                                          {"blue.jpg", "Blues/blue.jpg"},
                                          {"sub/grey.jpg", "uncategorized/grey.jpg"}}) {
    const std::string path = Exported() + "/" + copy;
    // Compares with the digest from the import, so the copy is checked against what the catalog
    // recorded and not only against the present original.
    EXPECT_EQ(media::SHA(ReadFileForTest(path)), Photo(original).digest) << copy;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Publishing adds a second hard link to the temporary file, which makes the count 2 until the
    // temporary name is removed.
    EXPECT_EQ(st.st_nlink, 1u) << "the temporary name is gone";
    EXPECT_EQ(State(photos_ / original), before[original]) << "originals are only read";
  }
  struct stat folder {};
  ASSERT_EQ(::stat(Exported().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  // The import takes this list as the folders to leave out, so registering the export folder is
  // what keeps copies from being imported as new photos.
  EXPECT_THAT(*catalog::ExportPaths(*store_), ElementsAre(Exported()));
}

TEST_F(ExportTest, PublishesTheVerifiedTemporaryByALinkInItsFolder) {
  Import({{"a.jpg", Jpeg(200, 10, 10)}});
  ino_t verified = 0;
  std::string temporary;
  // Looks at the temporary file just before it is published, then makes the real link so that the
  // export finishes normally.
  ExportOptions options{.link = [&](int from_dir, const char* from, int to_dir, const char* to) {
    struct stat st {};
    EXPECT_EQ(::fstatat(from_dir, from, &st, AT_SYMLINK_NOFOLLOW), 0);
    verified = st.st_ino;
    temporary = from;
    // Both names are in one folder, so the link cannot cross a file system boundary.
    EXPECT_EQ(from_dir, to_dir);
    return ::linkat(from_dir, from, to_dir, to, 0);
  }};
  ASSERT_EQ(Message(Run(Prepare({}).plan, Context(), options)), "ok");
  EXPECT_THAT(temporary, ::testing::MatchesRegex(R"(\.vellora-[0-9a-f-]{36}\.part)"));
  struct stat st {};
  ASSERT_EQ(::stat((Exported() + "/a.jpg").c_str(), &st), 0);
  // The same inode means that the published file is the very one that was written and checked, not
  // a second copy of it.
  EXPECT_EQ(st.st_ino, verified);
}

TEST_F(ExportTest, ExportingAgainPublishesNothingNew) {
  Import({{"a.jpg", Jpeg(200, 10, 10)}, {"b.jpg", Jpeg(10, 200, 10)}});
  auto prepared = Prepare({});
  ASSERT_EQ(Message(Run(prepared.plan)), "ok");
  ASSERT_EQ(Message(Run(Prepare({}).plan)), "ok");
  EXPECT_THAT(Tree(Exported()), ElementsAre("a.jpg", "b.jpg"));
  // Photos that were already there still count as processed; only the detail tells that nothing
  // was copied.
  EXPECT_EQ(job_.processed, 2);
  EXPECT_EQ(job_.detail, "Copies ready in " + Exported() +
                             "; nothing new was copied: every photo was already there");

  // The first two photos stay in the source, so the next plan has three rows, of which two find
  // their copy in place.
  Import({{"c.jpg", Jpeg(10, 10, 200)}});
  ASSERT_EQ(Message(Run(Prepare({}).plan)), "ok");
  EXPECT_THAT(Tree(Exported()), ElementsAre("a.jpg", "b.jpg", "c.jpg"));
  EXPECT_EQ(job_.detail, "Copies ready in " + Exported() + "; 2 of 3 were already there");
}

TEST_F(ExportTest, SameNamesGetNumberedAndUnportableNamesTheirId) {
  Import({{"one/same.JPG", Jpeg(200, 10, 10)},
          {"two/same.JPG", Jpeg(10, 200, 10)},
          {"three/same.JPG", Jpeg(10, 10, 200)},
          {"odd:name.JPG", Jpeg(100, 100, 10)}});
  ASSERT_EQ(Message(Run(Prepare({}).plan)), "ok");
  // A colon is not portable, so the photo's ID replaces the name; the extension is kept in lower
  // case.
  const std::string odd = Photo("odd:name.JPG").id + ".jpg";
  EXPECT_THAT(Tree(Exported()), UnorderedElementsAre(odd, "same.JPG", "same_1.JPG", "same_2.JPG"));
  // Which photo gets the plain name and which a number depends on their IDs, so the three digests
  // are compared as a set.
  std::set<std::string> digests;
  for (const char* name : {"same.JPG", "same_1.JPG", "same_2.JPG"}) {
    digests.insert(media::SHA(ReadFileForTest(Exported() + "/" + name)));
  }
  EXPECT_THAT(digests,
              UnorderedElementsAre(Photo("one/same.JPG").digest, Photo("two/same.JPG").digest,
                                   Photo("three/same.JPG").digest));
  EXPECT_EQ(media::SHA(ReadFileForTest(Exported() + "/" + odd)), Photo("odd:name.JPG").digest);
}

// A portable name is kept as it is, including its case. Otherwise the ID takes the place of the
// stem and the extension follows in lower case: "a:b.JPEG" gives "ID.jpeg". "trail.jpg." ends in a
// dot, so its extension is just "." and the result "ID."; "CON", a reserved device name on
// Windows, has none and becomes "ID".
TEST_F(ExportTest, PublishedNames) {
  struct Case {
    std::string name, published;
  } cases[] = {
      {"IMG_1.JPG", "IMG_1.JPG"}, {"a:b.JPEG", "ID.jpeg"}, {" lead.jpg", "ID.jpg"}, {"CON", "ID"},
      {"trail.jpg.", "ID."},      {"no*ext", "ID"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(publishedName({.id = "ID", .name = c.name}), c.published) << c.name;
  }
}

TEST_F(ExportTest, ChangedOriginalsAreCountedAndNothingIsPublishedForThem) {
  Import({{"grown.jpg", Jpeg(200, 10, 10)},
          {"edited.jpg", Jpeg(10, 200, 10)},
          {"fine.jpg", Jpeg(10, 10, 200)}});
  auto prepared = Prepare({});
  // One more byte changes the size, which no longer matches the record from the import.
  std::ofstream(photos_ / "grown.jpg", std::ios::binary | std::ios::app) << 'x';
  // Same size and time, other bytes: only the digest tells.
  const std::string edited = photos_ / "edited.jpg";
  FileState was = State(edited);
  std::string bytes = was.bytes;
  // XOR with a nonzero value always changes the byte and keeps the length.
  bytes[bytes.size() / 2] ^= 0x55;
  Write(edited, bytes);
  // Writing the file gave it a new time, so the old one is put back afterwards, split into seconds
  // and nanoseconds, the reverse of State. UTIME_OMIT leaves the access time alone.
  timespec times[2] = {
      {.tv_sec = 0, .tv_nsec = UTIME_OMIT},
      {.tv_sec = was.modified / 1'000'000'000, .tv_nsec = was.modified % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, edited.c_str(), times, 0), 0);

  Status run = Run(prepared.plan);
  EXPECT_THAT(Message(run), ::testing::StartsWith("2 of 3 copies failed. "));
  // Failed photos count as processed too, so 3 processed with 2 failed means one good copy.
  EXPECT_EQ(job_.processed, 3);
  EXPECT_EQ(job_.failed, 2);
  // By ID order the last failure is in the detail; both messages are known.
  EXPECT_THAT(job_.detail, ::testing::AnyOf("grown.jpg: original changed; rescan it before export",
                                            "edited.jpg: original changed during copy"));
  EXPECT_THAT(Tree(Exported()), ElementsAre("fine.jpg")) << "no temporary left, nothing published";
}

// With a single photo the failure reported is certain, so the whole message can be compared.
TEST_F(ExportTest, EachFailureNamesItsPhoto) {
  Import({{"grown.jpg", Jpeg(200, 10, 10)}});
  auto prepared = Prepare({});
  std::ofstream(photos_ / "grown.jpg", std::ios::binary | std::ios::app) << 'x';
  EXPECT_EQ(Message(Run(prepared.plan)),
            "1 of 1 copies failed. grown.jpg: original changed; rescan it before export");
  EXPECT_THAT(Tree(Exported()), IsEmpty());
}

TEST_F(ExportTest, APhotoChangedInTheCatalogSincePreviewIsCounted) {
  Import({{"a.jpg", Jpeg(200, 10, 10)}, {"b.jpg", Jpeg(10, 200, 10)}});
  auto prepared = Prepare({});
  // Only the catalog row changes and the file stays as it was, so the failure comes from comparing
  // the plan with the catalog.
  Exec("UPDATE photos SET digest = 'other' WHERE name = 'a.jpg'");
  EXPECT_EQ(Message(Run(prepared.plan)),
            "1 of 2 copies failed. a.jpg: source changed after preview");
  EXPECT_THAT(Tree(Exported()), ElementsAre("b.jpg"));
}

TEST_F(ExportTest, AFolderWithoutHardLinksFailsEachCopyAndLeavesNothing) {
  Import({{"a.jpg", Jpeg(200, 10, 10)}});
  ExportOptions no_links{.link = [](int, const char*, int, const char*) {
    // The error link gives on file systems without hard links. The bytes were copied by then, so
    // the empty tree below also shows that the temporary file was removed.
    errno = EPERM;
    return -1;
  }};
  EXPECT_EQ(
      Message(Run(Prepare({}).plan, Context(), no_links)),
      "1 of 1 copies failed. a.jpg: could not publish the verified copy (destination must support "
      "same-folder hard links): link a.jpg: operation not permitted");
  EXPECT_THAT(Tree(Exported()), IsEmpty());
}

TEST_F(ExportTest, CancellationKeepsThePublishedCopiesAndNoTemporaries) {
  Import(
      {{"a.jpg", Jpeg(200, 10, 10)}, {"b.jpg", Jpeg(10, 200, 10)}, {"c.jpg", Jpeg(10, 10, 200)}});
  auto prepared = Prepare({});
  CancelScope scope;
  Status run = Run(prepared.plan, scope.context(), {}, [&] {
    // Cancels from inside the run once one photo is counted, so the export must notice it before
    // finishing the second.
    if (job_.processed == 1) scope.Cancel();
  });
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().IsCancelled());
  EXPECT_EQ(job_.processed, 1);
  // Rows are copied in plan order, so the one published copy belongs to the first row, whichever
  // photo that is.
  const std::string first = prepared.plan.rows[0].name;
  EXPECT_THAT(Tree(Exported()), ElementsAre(first));
  EXPECT_EQ(media::SHA(ReadFileForTest(Exported() + "/" + first)), prepared.plan.rows[0].digest);
}

TEST_F(ExportTest, CancellationDuringTheLastCopyLeavesNoTemporary) {
  Import({{"a.jpg", Jpeg(200, 10, 10)}});
  auto prepared = Prepare({});
  CancelScope scope;
  ExportOptions cancel_at_publishing{.link = [&](int, const char*, int, const char*) {
    scope.Cancel();
    errno =
        EEXIST;  // taken by no copy of this photo: the next name comes after a cancellation check
    return -1;
  }};
  Status run = Run(prepared.plan, scope.context(), cancel_at_publishing);
  ASSERT_FALSE(run);
  // Searches the whole destination for files. An empty export folder may remain, since Tree lists
  // files only.
  EXPECT_THAT(Tree(destination_), IsEmpty());
}

TEST_F(ExportTest, SelectionsAndWhatCannotBeCopied) {
  Import(
      {{"a.jpg", Jpeg(200, 10, 10)}, {"b.jpg", Jpeg(10, 200, 10)}, {"broken.jpg", "not a jpeg"}});
  EXPECT_EQ(Prepare({}).preview.total, 2);
  // broken.jpg is in the catalog as unreadable, so it is counted as skipped and gets no row in the
  // plan.
  EXPECT_EQ(Prepare({}).preview.skipped, 1);
  auto listed = Prepare({.photo_ids = std::vector<std::string>{Photo("b.jpg").id}});
  EXPECT_EQ(listed.preview.total, 1);
  // Without grouping the copies go straight into the export folder, shown as ".".
  EXPECT_THAT(listed.preview.folders, ElementsAre(Pair(".", 1)));
  // An empty list selects nothing, while leaving photo_ids out selects the whole catalog, as in
  // the first call above.
  auto none = Prepare({.photo_ids = std::vector<std::string>{}});
  EXPECT_EQ(none.preview.total, 0);
  EXPECT_EQ(none.preview.skipped, 0);
  EXPECT_EQ(Message(Run(none.plan)), "no readable originals in this selection");
  EXPECT_FALSE(fs::exists(Exported()));
}

TEST_F(ExportTest, RefusesDestinationsItMustNotWriteTo) {
  // The second original lies exactly where an export into the source folder would put its copies,
  // which is what makes that destination forbidden.
  Import({{"a.jpg", Jpeg(200, 10, 10)}, {"Vellora Export/inside.jpg", Jpeg(10, 200, 10)}});
  const std::string source = fs::canonical(photos_.path()).string();
  EXPECT_EQ(Message(Run(Prepare({.folder = source}).plan)),
            "choose a destination outside the selected original locations");
  EXPECT_THAT(*catalog::ExportPaths(*store_), IsEmpty());

  auto plan = Prepare({.photo_ids = std::vector<std::string>{Photo("a.jpg").id}}).plan;
  // A folder of that name which no export registered belongs to someone else, so it is neither
  // used nor registered.
  fs::create_directory(Exported());
  EXPECT_EQ(Message(Run(plan)),
            "could not create a new Vellora Export folder: create Vellora Export: file exists");
  EXPECT_THAT(Tree(Exported()), IsEmpty());
  EXPECT_THAT(*catalog::ExportPaths(*store_), IsEmpty());
  fs::remove(Exported());

  // A link to a good folder is refused just like a missing folder: the destination must be the
  // real path.
  const std::string link = destination_ + "-link";
  fs::create_directory_symlink(destination_, link);
  plan.folder = link;
  EXPECT_EQ(Message(Run(plan)), "export folder is no longer available");
  fs::remove(link);
  plan.folder = destination_ + "/gone";
  EXPECT_EQ(Message(Run(plan)), "export folder is no longer available");

  plan.folder = destination_;
  plan.group = true;
  // The plan is edited by hand because a slash would turn one category folder into two levels.
  plan.rows[0].category_name = "a/b";
  EXPECT_EQ(Message(Run(plan)), "category is not a portable folder name");
  plan.rows[0].category_name = "Reds";
  // The order of these steps matters: the expected message is about the subfolder, so the export
  // folder must be registered by now. Otherwise the run would stop with "could not create a new
  // Vellora Export folder", as above.
  Write(Exported() + "/Reds", "a file in the way");
  EXPECT_EQ(Message(Run(plan)), "export subfolder \"Reds\" is unavailable");
  fs::remove(Exported() + "/Reds");
  // Following this link would put the copies outside the export folder.
  fs::create_directory_symlink(destination_, Exported() + "/Reds");
  EXPECT_EQ(Message(Run(plan)), "export subfolder \"Reds\" is unavailable");
}

TEST_F(ExportTest, AReplacedExportFolderIsRefused) {
  Import({{"a.jpg", Jpeg(200, 10, 10)}});
  auto plan = Prepare({}).plan;
  ASSERT_EQ(Message(Run(plan)), "ok");
  fs::remove_all(Exported());
  // Unlike a deleted export folder, which is made again, something else under its registered path
  // stops the export.
  Write(Exported(), "now a file");
  EXPECT_EQ(Message(Run(plan)), "export destination is unavailable");
}

// An export into the source folder itself is fine (no original lies in the
// export folder), and the next import of that folder skips the copies.
TEST_F(ExportTest, LaterImportsSkipTheExportFolder) {
  Import({{"a.jpg", Jpeg(200, 10, 10)}, {"b.jpg", Jpeg(10, 200, 10)}});
  const std::string source = fs::canonical(photos_.path()).string();
  ASSERT_EQ(Message(Run(Prepare({.folder = source}).plan)), "ok");
  EXPECT_THAT(Tree(source + "/Vellora Export"), ElementsAre("a.jpg", "b.jpg"));
  // Writes nothing new and only rescans. The walk passes over the registered export folder, so the
  // catalog still holds 2 photos and not 4.
  Import({});
  EXPECT_EQ(catalog::Selection(*store_, {}).value().size(), 2u);
}

// The names in a folder, hidden ones included.
std::vector<std::string> Names(int folder) {
  std::vector<std::string> out;
  char path[64];
  // The flush hook receives only a descriptor, and this path lists the folder behind it on Linux.
  // The buffer is ample: 14 characters of prefix, at most 11 for an int and the final zero make
  // 26.
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", folder);
  // Lists one level, folders included, unlike Tree: new subfolders are what some flushes are
  // about.
  for (const auto& entry : fs::directory_iterator(path)) {
    out.push_back(entry.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Each folder flush makes last what the export changed in that folder:
// the new export folder in the destination, a new category folder in the
// export folder, and a published copy with its temporary name already gone.
TEST_F(ExportTest, FlushesMakeNewFoldersAndFinishedCopiesLastWithoutTemporaries) {
  Import({{"red.jpg", Jpeg(230, 20, 30)}, {"grey.jpg", Jpeg(90, 90, 90)}});
  Assign("red.jpg", Category("Reds"));
  std::vector<std::vector<std::string>> flushed;
  ExportOptions options{.flush = [&](int folder) {
    // Records the folder's contents at the moment of the flush; a temporary name still present
    // would show here and match none of the allowed lists.
    flushed.push_back(Names(folder));
    return ::fsync(folder);
  }};
  ASSERT_EQ(Message(Run(Prepare({.group = true}).plan, Context(), options)), "ok");
  // By photo ID, either photo may come first; each flush is one of these.
  std::set<std::vector<std::string>> allowed = {
      {"Vellora Export"},  // the destination
      {"Reds"},
      {"uncategorized"},  // the export folder, one new subfolder
      {"Reds", "uncategorized"},
      {"grey.jpg"},
      {"red.jpg"},  // a copy in its folder
  };
  // One flush for the destination, two for the new category folders and two for the copies.
  ASSERT_EQ(flushed.size(), 5u);
  EXPECT_EQ(flushed[0], std::vector<std::string>{"Vellora Export"});
  for (const auto& names : flushed) {
    EXPECT_TRUE(allowed.contains(names)) << ::testing::PrintToString(names);
  }
}

// A destination that fills up stops the export at the first copy that
// finds no room, instead of trying every remaining photo; running it again
// with room continues where it stopped.
TEST_F(ExportTest, AFullDestinationStopsTheExportAtTheFirstCopyWithoutRoom) {
  Import({{"a.jpg", Jpeg(200, 10, 10)},
          {"b.jpg", Jpeg(10, 200, 10)},
          {"c.jpg", Jpeg(10, 10, 200)},
          {"d.jpg", Jpeg(90, 90, 90)},
          {"e.jpg", Jpeg(190, 190, 10)}});
  auto plan = Prepare({}).plan;
  int copies = 0;
  ExportOptions filling{.copy = [&](const Context& ctx, media::ByteSource& from, int64_t limit,
                                    int to) -> Result<vision::Streamed> {
    // The first two copies are real and the third fails as a full disk would, before writing a
    // byte.
    if (++copies > 2) return Fail(Error::FromErrno("write", "", ENOSPC));
    return vision::streamDigest(ctx, from, limit, to);
  }};
  Status full = Run(plan, Context(), filling);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().IsNoSpace());
  EXPECT_THAT(Message(full),
              ::testing::StartsWith("the destination is full after 2 of 5 copies ("));
  EXPECT_THAT(Message(full), HasSubstr("no space left on device"));
  EXPECT_THAT(Message(full), ::testing::EndsWith("free some space, then resume the export"));
  EXPECT_EQ(copies, 3) << "no copy is tried after the first that found no room";
  // The copy that found no room counts as processed and failed; the two photos after it are not
  // counted at all.
  EXPECT_EQ(job_.processed, 3);
  EXPECT_EQ(job_.failed, 1);
  EXPECT_EQ(Tree(Exported()).size(), 2u) << "the finished copies and no temporary";

  // The same plan without the hook: two copies are found in place and the other three are made.
  ASSERT_EQ(Message(Run(plan)), "ok");
  EXPECT_EQ(Tree(Exported()).size(), 5u);
}

// Before anything is created, the destination must have room for the
// copies that are not there yet.
TEST_F(ExportTest, ADestinationWithTooLittleRoomIsRefusedBeforeAnythingIsWritten) {
  Import({{"a.jpg", Jpeg(200, 10, 10)}, {"b.jpg", Jpeg(10, 200, 10)}});
  auto plan = Prepare({}).plan;
  const uint64_t a = uint64_t(Photo("a.jpg").size);
  uint64_t free_bytes = a;  // room for one of the two
  // Reads free_bytes by reference, so the test can change the reported space between runs.
  ExportOptions small{.free = [&](int) -> Result<uint64_t> { return free_bytes; }};
  Status refused = Run(plan, Context(), small);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().IsNoSpace());
  EXPECT_THAT(Message(refused), ::testing::StartsWith("not enough free space in " + destination_ +
                                                      ": the copies need "));
  EXPECT_THAT(Message(refused), ::testing::EndsWith(std::to_string(a) + " bytes are free"));
  EXPECT_FALSE(fs::exists(Exported()));
  EXPECT_THAT(*catalog::ExportPaths(*store_), IsEmpty());

  // Copies already there need no room.
  auto only_a = Prepare({.photo_ids = std::vector<std::string>{Photo("a.jpg").id}}).plan;
  // The free space is exactly the size of a.jpg and that is enough, so no reserve is asked for.
  ASSERT_EQ(Message(Run(only_a, Context(), small)), "ok");
  // Now there is room for b.jpg alone; the run of both succeeds because a.jpg is already there.
  free_bytes = uint64_t(Photo("b.jpg").size);
  EXPECT_EQ(Message(Run(plan, Context(), small)), "ok");
  EXPECT_THAT(Tree(Exported()), ElementsAre("a.jpg", "b.jpg"));
}

// The user deleted the export folder: it is still registered, and the next
// export into that destination makes it again.
TEST_F(ExportTest, ADeletedExportFolderIsMadeAgain) {
  Import({{"a.jpg", Jpeg(200, 10, 10)}});
  auto plan = Prepare({}).plan;
  ASSERT_EQ(Message(Run(plan)), "ok");
  fs::remove_all(Exported());
  ASSERT_EQ(Message(Run(plan)), "ok");
  EXPECT_THAT(Tree(Exported()), ElementsAre("a.jpg"));
  // Making the folder again must not register it twice.
  EXPECT_EQ(catalog::ExportPaths(*store_)->size(), 1u);
}

// Temporary copies that a killed export left, in any registered export
// folder and its category folders, are gone after the next export; files
// of other names stay.
TEST_F(ExportTest, WhatKilledExportsLeftIsRemovedByTheNextExport) {
  Import({{"a.jpg", Jpeg(200, 10, 10)}});
  auto plan = Prepare({}).plan;
  ASSERT_EQ(Message(Run(plan)), "ok");
  TestDir other_dir;
  const std::string other = fs::canonical(other_dir.path()).string() + "/Vellora Export";
  // Registered but not the target of this run, to show that the cleanup covers other export
  // folders as well.
  ASSERT_TRUE(catalog::RegisterExport(*store_, other));
  // Has the form of the export's own temporary names: a UUID between ".vellora-" and ".part".
  const std::string left = "/.vellora-" + NewUUID() + ".part";
  Write(Exported() + left, std::string(4096, 'x'));
  // "Reds" is no category in this catalog and the plan is not grouped, so the cleanup cannot
  // depend on the folders the run itself uses.
  Write(Exported() + "/Reds" + left, "x");
  Write(other + left, "x");
  Write(other + "/Blues" + left, "x");
  // Starts and ends like a temporary name but has no UUID in between, so it must stay.
  Write(Exported() + "/.vellora-mine.part", "the user's");
  Write(Exported() + "/notes.txt", "the user's");

  ASSERT_EQ(Message(Run(plan)), "ok");
  EXPECT_THAT(Tree(Exported()), ElementsAre(".vellora-mine.part", "a.jpg", "notes.txt"));
  EXPECT_THAT(Tree(other), IsEmpty());
}

TEST_F(ExportTest, SidecarsGoAlongNamedAfterTheirCopiesOnlyWhenAsked) {
  Import({{"one/same.JPG", Jpeg(200, 10, 10)},
          {"two/same.JPG", Jpeg(10, 200, 10)},
          {"plain.jpg", Jpeg(10, 10, 200)}});
  // Two common ways to name a sidecar: with the photo's extension replaced, and with .xmp added to
  // the full name.
  Write(photos_ / "one/same.xmp", "<sidecar of one/>");
  Write(photos_ / "two/same.JPG.xmp", "<sidecar of two/>");
  ASSERT_EQ(Message(Run(Prepare({}).plan)), "ok");
  EXPECT_THAT(Tree(Exported()), UnorderedElementsAre("plain.jpg", "same.JPG", "same_1.JPG"));

  ASSERT_EQ(Message(Run(Prepare({.include_companions = true}).plan)), "ok");
  // The photos are in place from the run before, yet their sidecars are still added. Each takes
  // the stem of its copy, so the one beside same_1.JPG is same_1.xmp, however the original was
  // named.
  EXPECT_THAT(Tree(Exported()), UnorderedElementsAre("plain.jpg", "same.JPG", "same.xmp",
                                                     "same_1.JPG", "same_1.xmp"));
  // The IDs decide which photo became same.JPG, so the digest tells which sidecar to expect under
  // which name.
  const bool one_first =
      media::SHA(ReadFileForTest(Exported() + "/same.JPG")) == Photo("one/same.JPG").digest;
  const std::string one = Exported() + (one_first ? "/same.xmp" : "/same_1.xmp");
  const std::string two = Exported() + (one_first ? "/same_1.xmp" : "/same.xmp");
  EXPECT_EQ(ReadFileForTest(one), "<sidecar of one/>");
  EXPECT_EQ(ReadFileForTest(two), "<sidecar of two/>");

  // A sidecar edited since is carried again over its earlier copy.
  Write(photos_ / "one/same.xmp", "<sidecar of one, edited/>");
  ASSERT_EQ(Message(Run(Prepare({.include_companions = true}).plan)), "ok");
  EXPECT_EQ(ReadFileForTest(one), "<sidecar of one, edited/>");
  // The count stays at 5: the edited sidecar replaced the earlier one instead of getting a
  // numbered name.
  EXPECT_EQ(Tree(Exported()).size(), 5u);

  // A sidecar that cannot be read fails its photo, by name.
  fs::remove(photos_ / "one/same.xmp");
  // A folder in the sidecar's place fails for any user, while removed read permission would not
  // stop root.
  fs::create_directory(photos_ / "one/same.xmp");
  Status failed = Run(Prepare({.include_companions = true}).plan);
  EXPECT_THAT(Message(failed), HasSubstr("same.JPG: " + fs::canonical(photos_ / "one").string() +
                                         "/same.xmp: sidecar is not a file"));
  EXPECT_EQ(job_.failed, 1);
  // The failure leaves the copies of earlier runs where they are.
  EXPECT_EQ(Tree(Exported()).size(), 5u);
}

}  // namespace
}  // namespace vellora::library
