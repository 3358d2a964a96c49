/*
 * Runs discovery, import and relinking on real files in temporary folders and compares the outcome
 * with a catalog store made for the test. The fixture turns a folder into a source and runs an
 * import through a reader that counts its calls, leaving the status beside the returned job.
 * Rescans are judged by that count, which tests set back to zero before a run, and by the links
 * that are still present. Files are edited, moved or made unreadable between runs, so the order of
 * steps inside a test matters.
 */
#include "internal/library/import.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>

#include "internal/base/uuid.h"
#include "internal/catalog/test_store.h"
#include "internal/media/test_images.h"

namespace vellora::library {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A flat 16 x 12 picture, 576 bytes of RGB before encoding. Tests pass another shade where a file
// needs other contents.
std::string SmallJpeg(uint8_t shade) {
  std::vector<uint8_t> rgb(16 * 12 * 3, shade);
  return media::testing::EncodeJpeg(16, 12, rgb);
}

// Creates missing parent folders first, as ofstream makes none, and replaces a file that exists.
// The stream is a temporary closed at the end of its statement, so the file has its full size when
// the next step looks at it.
void Write(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Adds a second temporary folder, photos_, for the sources. The catalog's own folder, dir_, also
// serves as a place outside them, where files are parked or links point to.
class ImportTest : public catalog::CatalogTest {
 protected:
  // The links of one source that are present, by relative path.
  std::vector<std::string> PresentLinks(const catalog::Root& root) {
    // Asks the database itself, as presence is kept per link: a file that lies in two sources has
    // two rows. Sorting by relative path lets callers compare with a fixed list.
    std::vector<std::string> out;
    auto lease = store_->Acquire();
    auto rows = lease->Query(
        "SELECT relative FROM root_photos WHERE root_id = ? AND present = 1 ORDER BY relative",
        {root.id});
    EXPECT_TRUE(rows);
    (void)rows->ForEach([&](const catalog::Rows& row) { out.push_back(row.Text(0)); });
    return out;
  }
  std::string Source(const std::string& name) {
    return fs::weakly_canonical(photos_ / name).string();
  }
  catalog::Root AddSource(const std::string& path) {
    auto root = catalog::RecognizePath(path);
    EXPECT_TRUE(root) << root.error().message();
    return *catalog::AddRoot(*store_, *root);
  }
  // Runs an import job's work directly, with reads counted.
  catalog::Job RunImport(const std::vector<catalog::Root>& roots, const Context& ctx = Context()) {
    // Each run gets a new job id, which is also what a link written by it carries in seen. The
    // result lands in status_ while the job is returned, so counts can be checked after a failed
    // import too. reads_ goes on adding up until a test resets it.
    catalog::Job job{.id = NewUUID(), .kind = "import"};
    status_ =
        Import(ctx, *store_, job, [] {}, roots,
               {.read = [this](const Context& c, const std::string& p, media::FileInfo* info) {
                 ++reads_;
                 return media::Read(c, p, info);
               }});
    return job;
  }
  // Cuts off the folder and its slash: with the folder /tmp/x, /tmp/x/sub/g.jpg becomes sub/g.jpg.
  // The walk's order is kept, so tests compare that as well.
  std::vector<std::string> Files(const Discovery& d) {
    std::vector<std::string> out;
    for (const auto& f : d.files) out.push_back(f.substr(photos_.path().size() + 1));
    return out;
  }

  TestDir photos_;
  // Atomic because the import's workers call the counting reader from several threads.
  std::atomic<int> reads_{0};
  Status status_ = Ok();
};

// A match has to end at a separator: /a/b is a text prefix of /a/bc but does not contain it.
// /a/b/../c is refused although its text begins with /a/b/, and an empty base contains nothing.
TEST(WithinTest, PathContainment) {
  EXPECT_TRUE(within("/a/b", "/a/b"));
  EXPECT_TRUE(within("/a/b", "/a/b/c.jpg"));
  EXPECT_TRUE(within("/a/b/", "/a/b/c"));
  EXPECT_FALSE(within("/a/b", "/a/bc"));
  EXPECT_FALSE(within("/a/b", "/a"));
  EXPECT_FALSE(within("/a/b", "/a/b/../c"));
  EXPECT_FALSE(within("/a/b", "/A/b/c")) << "Linux paths compare exactly";
  EXPECT_FALSE(within("", "/a"));
}

// Unlike within, the folder itself has no location here, nor has a path with a doubled slash or ..
// after the folder. For the file system's root the folder's own slash is the separator, so / and
// /c.jpg give c.jpg.
TEST(RelativeToTest, LocationsInsideAFolderSource) {
  struct Case {
    const char* folder;
    const char* path;
    std::optional<std::string_view> relative;
  } cases[] = {
      {"/a/b", "/a/b/c.jpg", "c.jpg"},
      {"/a/b", "/a/b/c/d.jpg", "c/d.jpg"},
      {"/", "/c.jpg", "c.jpg"},
      {"/", "/home/u/d.jpg", "home/u/d.jpg"},
      {"/a/b", "/a/b", std::nullopt},
      {"/a/b", "/a/b/", std::nullopt},
      {"/a/b", "/a/bc.jpg", std::nullopt},
      {"/a/b", "/a/b//c.jpg", std::nullopt},
      {"/a/b", "/a/b/../c.jpg", std::nullopt},
      {"/", "/", std::nullopt},
      {"/a/b", "/x/c.jpg", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relativeTo(c.folder, c.path), c.relative) << c.folder << " " << c.path;
  }
}

TEST_F(ImportTest, DiscoverSkipsHiddenSpecialLinkedAndExportedFolders) {
  // The same JPEG bytes go under every name, so names and places alone decide: notes.txt is left
  // out although it holds a picture, and f.PNG is listed although it holds no PNG.
  std::string jpeg = SmallJpeg(100);
  for (std::string p : {".hidden/a.jpg", "node_modules/b.jpg", "__pycache__/c.jpg", "d.jpg",
                        ".e.jpg", "notes.txt", "sub/f.PNG", "sub/g.jpg", "out/h.jpg"}) {
    Write(photos_ / p, jpeg);
  }
  ASSERT_EQ(::symlink((photos_ / "d.jpg").c_str(), (photos_ / "link.jpg").c_str()), 0);
  auto root = AddSource(photos_.path());
  auto found = Discover(Context(), root, {photos_ / "out"});
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_THAT(Files(*found), ElementsAre("d.jpg", "sub/f.PNG", "sub/g.jpg"));
  // link.jpg, a linked file, is left out without being counted; the linked folder further down
  // does raise the count.
  EXPECT_EQ(found->unreadable, 0);

  // A linked folder is never followed and makes the walk incomplete.
  fs::create_directories(dir_ / "elsewhere");
  Write(dir_ / "elsewhere/x.jpg", jpeg);
  ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), (photos_ / "linked").c_str()), 0);
  found = Discover(Context(), root, {});
  ASSERT_TRUE(found);
  EXPECT_THAT(Files(*found), ElementsAre("d.jpg", "out/h.jpg", "sub/f.PNG", "sub/g.jpg"));
  EXPECT_EQ(found->unreadable, 1);

  // A source inside an export destination lists nothing, completely.
  auto inside = Discover(Context(), root, {photos_.path()});
  ASSERT_TRUE(inside);
  EXPECT_TRUE(inside->files.empty());
  // Zero matters here: an import takes a walk without unreadable entries as complete and marks the
  // photos it did not list as missing.
  EXPECT_EQ(inside->unreadable, 0);
}

TEST_F(ImportTest, DiscoverRefusesMovedSources) {
  Write(photos_ / "album/a.jpg", SmallJpeg(1));
  auto root = AddSource(photos_ / "album");
  ASSERT_EQ(::symlink((photos_ / "album").c_str(), (photos_ / "alias").c_str()), 0);
  // The cases keep the registered id but change the path or the kind, as if the source had changed
  // on disk since it was added. A link to the real folder is refused just like a missing one.
  struct Case {
    catalog::Root root;
    std::vector<std::string> excluded;
    std::string message;
  } cases[] = {
      {{.id = root.id, .path = photos_ / "alias"},
       {},
       "source folder is unavailable; locate it again"},
      {{.id = root.id, .path = photos_ / "missing"},
       {},
       "source folder is unavailable; locate it again"},
      {{.id = root.id, .path = photos_ / "album/a.jpg"}, {}, "source is no longer a folder"},
      {{.id = root.id, .path = photos_ / "album/a.jpg", .individual = true},
       {photos_ / "album"},
       "this is an Vellora output location"},
  };
  for (const auto& c : cases) {
    auto r = Discover(Context(), c.root, c.excluded);
    ASSERT_FALSE(r) << c.root.path;
    EXPECT_EQ(r.error().message(), c.message);
  }
  auto single = Discover(Context(), {.path = photos_ / "album/a.jpg", .individual = true}, {});
  ASSERT_TRUE(single);
  EXPECT_EQ(single->files.size(), 1u);
}

TEST_F(ImportTest, DiscoverStopsBeyondTheScanLimit) {
  EXPECT_EQ(scanLimitMessage(kScanLimit),
            "select a smaller root (maximum 250,000 images per scan)");
  EXPECT_EQ(scanLimitMessage(1234567), "select a smaller root (maximum 1,234,567 images per scan)");
  // Empty files are enough: discovery looks at names and types only.
  fs::create_directories(photos_ / "many/sub");
  for (const char* name : {"many/a.jpg", "many/sub/b.jpg", "many/c.jpg", "many/notes.txt"}) {
    ::close(::creat((photos_ / name).c_str(), 0600));
  }
  auto root = AddSource(photos_ / "many");
  // The limit is inclusive: three images pass with a limit of 3, notes.txt not counting, and the
  // fourth, created next, ends the walk with an error instead of a shortened list.
  auto exact = Discover(Context(), root, {}, {.limit = 3});
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->files.size(), 3u);
  std::ofstream(photos_ / "many/one-more.jpg");
  auto over = Discover(Context(), root, {}, {.limit = 3});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "select a smaller root (maximum 3 images per scan)");

  // Import imports nothing of such a source.
  catalog::Job job{.id = NewUUID(), .kind = "import"};
  // With its sole source refused the import itself fails and puts the path before the reason; the
  // job's detail keeps the bare reason, and the source counts as one failure.
  auto s = Import(Context(), *store_, job, [] {}, {root}, {.discover = {.limit = 3}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "none of the selected sources is available: " + root.path +
                                     ": select a smaller root (maximum 3 images per scan)");
  EXPECT_EQ(job.failed, 1);
  EXPECT_EQ(job.detail, "select a smaller root (maximum 3 images per scan)");
  EXPECT_EQ(catalog::PhotoPage(*store_, {.limit = 10}, Context())->total, 0);
}

TEST_F(ImportTest, TheFileSystemRootIsAFolderSource) {
  // Walking the real "/" is no test; its files' locations and the rescan's
  // range of catalogued files are what a root ending in "/" changes.
  Write(photos_ / "a.jpg", SmallJpeg(10));
  auto root = AddSource("/");
  ASSERT_EQ(root.path, "/");
  std::string path = photos_ / "a.jpg";
  auto photo = importOne(Context(), *store_, root, path, "scan-1");
  ASSERT_TRUE(photo) << photo.error().message();
  EXPECT_EQ(photo->status, "ready");
  auto known = catalog::KnownFiles(*store_, "/", root.id);
  ASSERT_TRUE(known) << known.error().message();
  EXPECT_EQ((*known)->size(), 1u);
  auto file = (*known)->Find(path);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->id, photo->id);
  // Dropping the leading slash gives the location, so /tmp/x/a.jpg is kept as tmp/x/a.jpg. Cutting
  // the folder's length plus one more for a separator would lose the first letter.
  EXPECT_EQ(file->relative, path.substr(1));
  EXPECT_NE(file->link, 0);
  EXPECT_TRUE(file->present);
}

// Runs fn as the unprivileged user "nobody" in a child process when the
// test runs as root (who may open any file whatever its mode), after
// handing the folders to that user; else runs it here. Returns its result.
int AsUnprivilegedUser(const std::vector<std::string>& folders, const std::function<int()>& fn) {
  if (::geteuid() != 0) return fn();
  constexpr uid_t kNobody = 65534;
  for (const auto& folder : folders) {
    ::chown(folder.c_str(), kNobody, kNobody);
    // lchown changes a link itself and not its target, which may lie outside the folders handed
    // over.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      ::lchown(entry.path().c_str(), kNobody, kNobody);
    }
  }
  pid_t child = ::fork();
  // The child gives up its groups, then its group id, then its user id, because after setuid it
  // would lack the right to change the other two. It leaves through _exit, so exit handlers
  // inherited from the test process do not run in it. 125 marks a failed switch and differs from
  // the codes that the caller's function returns.
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
      ::_exit(125);
    ::_exit(fn());
  }
  int status = 0;
  // A child that could not be started or waited for, or that a signal ended, gives -1, which no
  // exit code can equal since those run from 0 to 255.
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(ImportTest, RescanNoticesAFileThatCanNoLongerBeOpened) {
  Write(photos_ / "a.jpg", SmallJpeg(10));
  Write(photos_ / "b.jpg", SmallJpeg(20));
  auto root = AddSource(photos_.path());
  RunImport({root});
  ASSERT_TRUE(status_) << status_.error().message();
  // Mode 0 changes neither size nor modification time, so by those two values b.jpg still looks
  // unchanged and the lost access has to be noticed separately.
  ASSERT_EQ(::chmod((photos_ / "b.jpg").c_str(), 0), 0);

  // The rescan runs as a user whom the mode keeps out, on the same catalog.
  store_.reset();
  std::string data = dir_.path();
  // The result travels as an exit code, because a failed expectation in a child process would not
  // reach this one: 0 is the expected outcome, 1 a wrong one, 2 a catalog that did not open. The
  // fixture's store is closed beforehand, and the function opens the catalog for itself.
  int exit_code = AsUnprivilegedUser({data, photos_.path()}, [&] {
    auto store = catalog::Open(data);
    if (!store) return 2;
    catalog::Job job{.id = NewUUID(), .kind = "import"};
    auto s = Import(Context(), *store, job, [] {}, {root});
    return s && job.failed == 1 && job.processed == 2 ? 0 : 1;
  });
  ASSERT_EQ(exit_code, 0);
  auto opened = catalog::Open(data);
  ASSERT_TRUE(opened) << opened.error().message();
  store_.emplace(std::move(*opened));
  auto b = catalog::ByPath(*store_, photos_ / "b.jpg");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, "unreadable");
  EXPECT_THAT(b->problem, HasSubstr("ermission denied"));
  EXPECT_EQ(catalog::ByPath(*store_, photos_ / "a.jpg")->status, "ready");
}

TEST_F(ImportTest, SecondImportReadsNothingAndChangesAreReread) {
  Write(photos_ / "a.jpg", SmallJpeg(10));
  Write(photos_ / "b.jpg", SmallJpeg(20));
  Write(photos_ / "broken.jpg", "not a jpeg");
  auto root = AddSource(photos_.path());
  auto first = RunImport({root});
  ASSERT_TRUE(status_) << status_.error().message();
  EXPECT_EQ(first.total, 3);
  EXPECT_EQ(first.processed, 3);
  EXPECT_EQ(first.failed, 1);
  EXPECT_EQ(first.detail, "broken.jpg: image: unknown format") << "the failure names its file";
  EXPECT_EQ(reads_, 3);
  auto a = catalog::ByPath(*store_, photos_ / "a.jpg");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, "ready");
  EXPECT_EQ(catalog::ByPath(*store_, photos_ / "broken.jpg")->status, "unreadable");

  reads_ = 0;
  auto second = RunImport({root});
  ASSERT_TRUE(status_);
  // broken.jpg has its old size and time, but the shortcut for unchanged files asks for status
  // ready as well, so it is tried and fails again.
  EXPECT_EQ(reads_, 1) << "only the unreadable file is read again";
  EXPECT_EQ(second.failed, 1);
  EXPECT_TRUE(catalog::ByPath(*store_, photos_ / "a.jpg")->present);
  {
    auto lease = store_->Acquire();
    EXPECT_EQ(lease->QueryRow("SELECT count(*) FROM root_photos WHERE present = 1")->Int(0), 3)
        << "every link is present";
    // Unchanged files keep their links as they were, so seen does not tell when a file was last
    // found: three links are present, yet one carries this job's id.
    EXPECT_EQ(
        lease->QueryRow("SELECT count(*) FROM root_photos WHERE seen = ?", {second.id})->Int(0), 1)
        << "only the file read again has its link written";
  }

  // A touched file is read again and keeps its ID; a removed one is absent.
  Write(photos_ / "broken.jpg", SmallJpeg(30));
  // Sets the access time to now and the modification time to 12345 s and 678 ns, which the catalog
  // keeps as one count of nanoseconds: 12345 * 1,000,000,000 + 678 = 12345000000678, checked
  // below.
  struct timespec times[2] = {{0, UTIME_NOW}, {12345, 678}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (photos_ / "a.jpg").c_str(), times, 0), 0);
  fs::rename(photos_ / "b.jpg", dir_ / "b.jpg");
  reads_ = 0;
  auto third = RunImport({root});
  ASSERT_TRUE(status_);
  EXPECT_EQ(reads_, 2);
  EXPECT_EQ(third.failed, 0);
  EXPECT_EQ(third.detail, "Photo inventory updated");
  auto again = catalog::ByPath(*store_, photos_ / "a.jpg");
  EXPECT_EQ(again->id, a->id);
  EXPECT_EQ(again->modified, 12345000000678);
  EXPECT_EQ(catalog::ByPath(*store_, photos_ / "broken.jpg")->status, "ready");
  EXPECT_FALSE(catalog::ByPath(*store_, photos_ / "b.jpg")->present);

  // Put back unchanged, it is present again without being read.
  fs::rename(dir_ / "b.jpg", photos_ / "b.jpg");
  // A rename keeps size and modification time, so the record left from before still matches and
  // just the link has to become present again.
  reads_ = 0;
  RunImport({root});
  ASSERT_TRUE(status_);
  EXPECT_EQ(reads_, 0);
  EXPECT_TRUE(catalog::ByPath(*store_, photos_ / "b.jpg")->present);
}

TEST_F(ImportTest, RescanFindsUnchangedFilesWhateverTheirNamesOrder) {
  // The walk visits a folder's files in name order, the catalog keeps them in
  // byte order of the whole path: "a/b.jpg" comes after "a b.jpg" and "a.jpg".
  for (const char* name :
       {"a.jpg", "a b.jpg", "a/b.jpg", "a/a/c.jpg", "\xc3\xa9t\xc3\xa9.jpg", "Z.jpg"}) {
    // In byte order the space (0x20) comes before the dot (0x2e) and the dot before the slash
    // (0x2f), so whole paths sort as a b.jpg, a.jpg, a/b.jpg, while among names alone the folder a
    // comes before both. A lookup that expected walk and catalog in step would miss files and read
    // them again, which the count of 0 below rules out.
    fs::create_directories(fs::path(photos_ / name).parent_path());
    Write(photos_ / name, SmallJpeg(10));
  }
  auto root = AddSource(photos_.path());
  RunImport({root});
  ASSERT_TRUE(status_);
  EXPECT_EQ(reads_, 6);
  reads_ = 0;
  auto again = RunImport({root});
  ASSERT_TRUE(status_);
  EXPECT_EQ(again.processed, 6);
  EXPECT_EQ(reads_, 0);
}

TEST_F(ImportTest, RescanMarksExactlyWhatWentMissing) {
  for (const char* name : {"a.jpg", "b.jpg", "old/c.jpg", "old/d.jpg", "inner/e.jpg"}) {
    Write(photos_ / name, SmallJpeg(10));
  }
  auto root = AddSource(photos_.path());
  // inner lies within root, so e.jpg is one photo with a link from each source, and scanning one
  // must not disturb the other's link.
  auto inner = AddSource(photos_ / "inner");
  RunImport({root, inner});
  ASSERT_TRUE(status_);
  EXPECT_THAT(PresentLinks(root),
              ElementsAre("a.jpg", "b.jpg", "inner/e.jpg", "old/c.jpg", "old/d.jpg"));
  EXPECT_THAT(PresentLinks(inner), ElementsAre("e.jpg"));

  // Changed, removed, a folder removed, added: only the new and the changed
  // are read.
  Write(photos_ / "a.jpg", SmallJpeg(90) + std::string(7, '\0'));
  fs::remove(photos_ / "b.jpg");
  fs::remove_all(photos_ / "old");
  Write(photos_ / "new.jpg", SmallJpeg(30));
  reads_ = 0;
  auto job = RunImport({root, inner});
  ASSERT_TRUE(status_);
  // These are a.jpg and new.jpg. The seven zero bytes appended to a.jpg are there so that its size
  // differs too, not just its time.
  EXPECT_EQ(reads_, 2);
  EXPECT_EQ(job.failed, 0);
  EXPECT_THAT(PresentLinks(root), ElementsAre("a.jpg", "inner/e.jpg", "new.jpg"));
  EXPECT_THAT(PresentLinks(inner), ElementsAre("e.jpg"));
  EXPECT_FALSE(catalog::ByPath(*store_, photos_ / "old/c.jpg")->present);
  EXPECT_TRUE(catalog::ByPath(*store_, photos_ / "inner/e.jpg")->present);

  // Partly unreadable (a linked folder): nothing is marked missing, though
  // a file went; once readable again, the scan marks it.
  fs::remove(photos_ / "new.jpg");
  ASSERT_EQ(::symlink(dir_.path().c_str(), (photos_ / "linked").c_str()), 0);
  job = RunImport({root});
  ASSERT_TRUE(status_);
  EXPECT_EQ(job.failed, 1);
  EXPECT_THAT(PresentLinks(root), ElementsAre("a.jpg", "inner/e.jpg", "new.jpg"));
  fs::remove(photos_ / "linked");
  reads_ = 0;
  job = RunImport({root});
  ASSERT_TRUE(status_);
  EXPECT_EQ(reads_, 0);
  EXPECT_THAT(PresentLinks(root), ElementsAre("a.jpg", "inner/e.jpg"));

  // Put back, a file is present again; a link of the source to a photo
  // that lies outside its folder is not seen by its walk and goes missing,
  // while the links the walk confirmed stay.
  Write(photos_ / "b.jpg", SmallJpeg(10));
  TestDir elsewhere;
  Write(elsewhere / "x.jpg", SmallJpeg(50));
  auto other = AddSource(elsewhere.path());
  RunImport({other});
  ASSERT_TRUE(status_);
  auto x = catalog::ByPath(*store_, elsewhere / "x.jpg");
  ASSERT_TRUE(x);
  // Writes the link by hand, since a scan of root would not reach a file outside its folder. The
  // next scan has to find such links by the source's id; a search by path under the folder would
  // pass this one over.
  ASSERT_TRUE(catalog::Touch(
      *store_, {.root_id = root.id, .photo_id = x->id, .relative = "x.jpg", .seen = "earlier"}));
  EXPECT_THAT(PresentLinks(root), ElementsAre("a.jpg", "inner/e.jpg", "x.jpg"));
  job = RunImport({root});
  ASSERT_TRUE(status_);
  EXPECT_THAT(PresentLinks(root), ElementsAre("a.jpg", "b.jpg", "inner/e.jpg"));
  EXPECT_THAT(PresentLinks(other), ElementsAre("x.jpg"));
}

// A scan that changed nothing leaves the next one its known files; whatever
// another path writes in between is seen by that next scan: another
// connection to the catalog, a relink of the enclosing source (its photos
// lose their links to the inner one), a source forgotten and added again.
TEST_F(ImportTest, ARescanSeesWhatOtherPathsWroteSinceTheLast) {
  for (const char* name : {"a.jpg", "b.jpg", "inner/e.jpg"}) Write(photos_ / name, SmallJpeg(10));
  auto root = AddSource(photos_.path());
  auto inner = AddSource(photos_ / "inner");
  // Catalogued before the first scan, which thus reads (and leaves) full sets.
  for (const char* name : {"a.jpg", "b.jpg", "inner/e.jpg"}) {
    ASSERT_TRUE(importOne(Context(), *store_, root, photos_ / name, "scan-1"));
  }
  ASSERT_TRUE(importOne(Context(), *store_, inner, photos_ / "inner/e.jpg", "scan-1"));
  reads_ = 0;
  RunImport({root, inner});
  ASSERT_TRUE(status_);
  EXPECT_EQ(reads_, 0);
  // These writes do not pass through store_, so whatever an earlier scan left there for the next
  // one has to be checked against the database.
  auto other = catalog::connect(dir_.path(), false);
  ASSERT_TRUE(other) << other.error().message();
  // reads is how many files the next scan must open. A link marked missing costs none, since the
  // photo's record still matches the file; a size off by one costs a read, which also puts the
  // size right; a deleted photo has to be read anew. The scan repairs what its case changed, so
  // the next case starts with the same links present.
  struct Case {
    const char* what;
    const char* sql;  // run by the other connection
    int reads;
  } cases[] = {
      {"nothing", "", 0},
      {"a link marked missing", "UPDATE root_photos SET present = 0 WHERE relative = 'a.jpg'", 0},
      {"a recorded size", "UPDATE photos SET size = size + 1 WHERE name = 'b.jpg'", 1},
      {"a photo forgotten", "DELETE FROM photos WHERE name = 'a.jpg'", 1},
  };
  for (const Case& c : cases) {
    {
      auto lease = other->Acquire();
      ASSERT_TRUE(lease);
      ASSERT_TRUE(lease->Script(c.sql)) << c.what;
    }
    reads_ = 0;
    RunImport({root});
    ASSERT_TRUE(status_) << c.what;
    EXPECT_EQ(reads_, c.reads) << c.what;
    EXPECT_THAT(PresentLinks(root), ElementsAre("a.jpg", "b.jpg", "inner/e.jpg")) << c.what;
    auto b = catalog::ByPath(*store_, photos_ / "b.jpg");
    ASSERT_TRUE(b) << c.what;
    EXPECT_EQ(b->size, int64_t(fs::file_size(photos_ / "b.jpg"))) << c.what;
  }

  // The enclosing source moves to a copy, taking e.jpg's record along: the
  // inner source's file is a photo of its own again.
  TestDir moved;
  // The originals stay in place, so e.jpg still exists where the inner source looks for it after
  // the move.
  fs::copy(photos_.path(), moved.path(), fs::copy_options::recursive);
  ASSERT_TRUE(Relink(Context(), *store_, root.id, moved.path()));
  // Relink gave e.jpg's record its new path, and the inner source lost its sole link with it. The
  // next scan finds a file without a record at the old path and so reads it once.
  EXPECT_THAT(PresentLinks(inner), ElementsAre());
  reads_ = 0;
  RunImport({inner});
  ASSERT_TRUE(status_);
  EXPECT_EQ(reads_, 1);
  EXPECT_THAT(PresentLinks(inner), ElementsAre("e.jpg"));
  EXPECT_TRUE(catalog::ByPath(*store_, photos_ / "inner/e.jpg"));

  // Forgotten (its only photo with it) and added again: read anew.
  ASSERT_TRUE(catalog::ForgetRoot(*store_, inner.id));
  EXPECT_FALSE(catalog::ByPath(*store_, photos_ / "inner/e.jpg"));
  inner = AddSource(photos_ / "inner");
  reads_ = 0;
  RunImport({inner});
  ASSERT_TRUE(status_);
  EXPECT_EQ(reads_, 1);
  EXPECT_THAT(PresentLinks(inner), ElementsAre("e.jpg"));
}

TEST_F(ImportTest, IncompleteSourceMarksNothingAbsent) {
  Write(photos_ / "a.jpg", SmallJpeg(10));
  Write(photos_ / "b.jpg", SmallJpeg(20));
  auto root = AddSource(photos_.path());
  RunImport({root});
  fs::remove(photos_ / "b.jpg");
  fs::create_directories(dir_ / "elsewhere");
  ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), (photos_ / "linked").c_str()), 0);
  auto job = RunImport({root});
  ASSERT_TRUE(status_);
  EXPECT_EQ(job.failed, 1);
  EXPECT_TRUE(catalog::ByPath(*store_, photos_ / "b.jpg")->present);
}

TEST_F(ImportTest, SourcesThatCannotBeWalkedFailTheJob) {
  auto missing = catalog::Root{.id = NewUUID(), .path = photos_ / "gone"};
  auto job = RunImport({missing});
  ASSERT_FALSE(status_);
  EXPECT_EQ(status_.error().message(),
            "none of the selected sources is available: " + missing.path +
                ": source folder is unavailable; locate it again");
  EXPECT_EQ(job.failed, 1);
  // Each source is named with its reason.
  Write(photos_ / "file.jpg", SmallJpeg(1));
  auto file = catalog::Root{.id = NewUUID(), .path = photos_ / "file.jpg"};
  // Both refusals are counted and joined with a semicolon in the order of the sources; the import
  // fails as a whole because neither could be walked.
  job = RunImport({missing, file});
  ASSERT_FALSE(status_);
  EXPECT_EQ(job.failed, 2);
  EXPECT_EQ(status_.error().message(),
            "none of the selected sources is available: " + missing.path +
                ": source folder is unavailable; locate it again; " + file.path +
                ": source is no longer a folder");
}

TEST_F(ImportTest, CancelledImportKeepsWhatItSaved) {
  for (int i = 0; i < 40; ++i)
    Write(photos_ / ("p" + std::to_string(i) + ".jpg"), SmallJpeg(uint8_t(i)));
  auto root = AddSource(photos_.path());
  CancelScope scope;
  catalog::Job job{.id = NewUUID(), .kind = "import"};
  int saved_before_cancel = 0;
  auto s = Import(scope.context(), *store_, job,
                  [&] {
                    // Cancels once ten photos are processed. Other workers may be in the middle of
                    // a file then, so the catalog may hold more than ten, but it must hold fewer
                    // than the 40 files and none half done.
                    if (job.processed == 10) {
                      saved_before_cancel = int(job.processed);
                      scope.Cancel();
                    }
                  },
                  {root});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().IsCancelled());
  auto page = catalog::PhotoPage(*store_, {.limit = 200}, Context());
  EXPECT_GE(page->total, saved_before_cancel);
  EXPECT_LT(page->total, 40);
  for (const auto& p : page->photos) EXPECT_EQ(p.status, "ready");
}

TEST_F(ImportTest, AnExceptionInAWorkerFailsTheJobAndKeepsWhatWasSaved) {
  for (int i = 0; i < 6; ++i)
    Write(photos_ / ("p" + std::to_string(i) + ".jpg"), SmallJpeg(uint8_t(i)));
  auto root = AddSource(photos_.path());
  // The runner turns what the work throws into a failed job with a detail, and that is where the
  // exception from a worker must end up.
  auto runner = Runner::New(*store_);
  ASSERT_TRUE(runner);
  auto started = (*runner)->Start(
      "import", nullptr, [&](const Context& ctx, catalog::Job& job, const Progress& p) {
        return Import(ctx, *store_, job, p, {root},
                      {.observer = [](const Context&, const catalog::Photo& photo) -> Status {
                        if (photo.name == "p3.jpg") throw std::runtime_error("observer broke");
                        return Ok();
                      }});
      });
  ASSERT_TRUE(started);
  // The work holds references to this test's locals, so the job has to end before they go out of
  // scope.
  auto ended = (*runner)->Wait(started->id);
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(ended->state, "failed");
  EXPECT_EQ(ended->detail, "job failed: observer broke");
  EXPECT_EQ(catalog::PhotoPage(*store_, {.limit = 10}, Context())->total, 6)
      << "every photo was saved before its observer";
}

TEST_F(ImportTest, AnObserverFailureNamesItsPhoto) {
  for (int i = 0; i < 3; ++i)
    Write(photos_ / ("p" + std::to_string(i) + ".jpg"), SmallJpeg(uint8_t(i)));
  auto root = AddSource(photos_.path());
  auto runner = Runner::New(*store_);
  ASSERT_TRUE(runner);
  auto started = (*runner)->Start(
      "import", nullptr, [&](const Context& ctx, catalog::Job& job, const Progress& p) {
        return Import(ctx, *store_, job, p, {root},
                      {.observer = [](const Context&, const catalog::Photo& photo) -> Status {
                        // A returned error costs just this photo and the job ends as partial,
                        // whereas an observer that throws fails the whole job.
                        if (photo.name == "p1.jpg") return Fail("image: unknown format");
                        return Ok();
                      }});
      });
  ASSERT_TRUE(started);
  auto ended = (*runner)->Wait(started->id);
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(ended->state, "partial");
  EXPECT_EQ(ended->failed, 1);
  EXPECT_EQ(ended->detail, "p1.jpg: image: unknown format");
}

// A rescan observes only the unchanged photos that the observer still has
// something to add to, and new or changed ones always.
TEST_F(ImportTest, ARescanObservesOnlyWhatTheObserverLacks) {
  for (int i = 0; i < 4; ++i)
    Write(photos_ / ("p" + std::to_string(i) + ".jpg"), SmallJpeg(uint8_t(i)));
  auto root = AddSource(photos_.path());
  RunImport({root});
  std::mutex mu;
  std::set<std::string> observed_names;
  // Runs one scan and returns the names observed. The workers share the set, hence the lock, and
  // it is emptied at each start; returning copies it, so a result does not change with the next
  // scan.
  auto scan = [&](ObservedPhoto observed) {
    observed_names.clear();
    catalog::Job job{.id = NewUUID(), .kind = "import"};
    ImportOptions options{.observer = [&](const Context&, const catalog::Photo& photo) -> Status {
                            std::lock_guard lock(mu);
                            observed_names.insert(photo.name);
                            return Ok();
                          },
                          .observed = std::move(observed)};
    EXPECT_TRUE(Import(
        Context(), *store_, job, [] {}, {root}, options));
    EXPECT_EQ(job.failed, 0);
    return observed_names;
  };
  std::string done = catalog::FindByName(*store_, "p1.jpg", 1)->at(0).id;
  Write(photos_ / "p4.jpg", SmallJpeg(9));
  reads_ = 0;
  // p4.jpg is new and therefore observed whatever the test would say, while p1.jpg is the one
  // reported as done. By the next scan p4.jpg is unchanged too, so a test that answers true for
  // everything leaves nothing to observe.
  EXPECT_THAT(scan([&](std::string_view id) { return id == done; }),
              ::testing::UnorderedElementsAre("p0.jpg", "p2.jpg", "p3.jpg", "p4.jpg"));
  EXPECT_THAT(scan([](std::string_view) { return true; }), ::testing::IsEmpty());
  EXPECT_THAT(scan(nullptr), ::testing::SizeIs(5)) << "without the test every photo is observed";
}

TEST_F(ImportTest, RelinkVerifiesEveryFile) {
  Write(photos_ / "old/a.jpg", SmallJpeg(1));
  Write(photos_ / "old/sub/b.jpg", SmallJpeg(2));
  auto root = AddSource(photos_ / "old");
  RunImport({root});
  fs::copy(photos_ / "old", photos_ / "copy", fs::copy_options::recursive);
  fs::copy(photos_ / "old", photos_ / "edited", fs::copy_options::recursive);
  Write(photos_ / "edited/sub/b.jpg", SmallJpeg(3));
  Write(photos_ / "file.jpg", SmallJpeg(1));

  auto edited = Relink(Context(), *store_, root.id, photos_ / "edited");
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().message(), "could not verify \"sub/b.jpg\" in the replacement source");
  // a.jpg is identical in the edited folder, yet its path did not move: one mismatch keeps the
  // whole source where it was.
  EXPECT_EQ(catalog::ByPath(*store_, photos_ / "old/a.jpg")->path, photos_ / "old/a.jpg");
  EXPECT_EQ(Relink(Context(), *store_, root.id, photos_ / "file.jpg").error().message(),
            "select the same type of source");
  EXPECT_EQ(Relink(Context(), *store_, NewUUID(), photos_ / "copy").error().message(),
            "source is no longer registered");

  ASSERT_TRUE(Relink(Context(), *store_, root.id, photos_ / "copy"));
  auto moved = catalog::ByPath(*store_, photos_ / "copy/sub/b.jpg");
  ASSERT_TRUE(moved);
  auto original = Original(Context(), *moved);
  ASSERT_TRUE(original) << original.error().message();
  // moved still holds the digest of the earlier contents, so new bytes at the same path are
  // refused.
  Write(photos_ / "copy/sub/b.jpg", SmallJpeg(9));
  EXPECT_EQ(Original(Context(), *moved).error().message(), "original changed; rescan source");
}

TEST_F(ImportTest, WholeCorpusImports) {
  std::string corpus = media::testing::CorpusDir();
  ASSERT_FALSE(corpus.empty()) << media::testing::kMissingCorpus;
  fs::copy(corpus, photos_ / "corpus", fs::copy_options::recursive);
  auto root = AddSource(photos_ / "corpus");
  auto job = RunImport({root});
  ASSERT_TRUE(status_) << status_.error().message();
  auto all = catalog::Selection(*store_, {});
  ASSERT_TRUE(all);
  int ready = 0, unreadable = 0, gps = 0, cameras = 0;
  for (const auto& p : *all) {
    if (p.status == "ready") {
      ++ready;
      auto thumb = catalog::Thumbnail(*store_, p.id, Context());
      ASSERT_TRUE(thumb) << p.name;
      int w = 0, h = 0;
      media::testing::DecodeJpegRgb(*thumb, w, h);
      // The long edge may not exceed 288. The short edge is checked as well, since scaling a very
      // narrow picture could round it down to 0.
      EXPECT_LE(std::max(w, h), 288) << p.name;
      EXPECT_GT(std::min(w, h), 0) << p.name;
    } else {
      ++unreadable;
      EXPECT_FALSE(p.problem.empty()) << p.name;
    }
    if (p.metadata.latitude && p.metadata.longitude) ++gps;
    if (!p.metadata.camera.empty()) ++cameras;
  }
  // Each file the job counted has a photo, whether it decoded or not, and the failures are exactly
  // the unreadable ones.
  EXPECT_EQ(int64_t(all->size()), job.total);
  EXPECT_EQ(job.processed, job.total);
  EXPECT_EQ(job.failed, unreadable);
  EXPECT_GT(ready, 100);
  EXPECT_GE(gps, 5);
  EXPECT_GE(cameras, 30);
  std::printf("corpus: %d ready, %d unreadable, %d with GPS, %d with a camera\n", ready, unreadable,
              gps, cameras);
}

}  // namespace
}  // namespace vellora::library
