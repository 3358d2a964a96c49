/*
 * Exercises the photo records and their sources against a catalog store supplied by CatalogTest.
 * The fixture's helpers add a source, save photos linked to it and read back counts or page names;
 * tests then call the catalog functions and check both the returned values and the rows left in
 * the tables. Most paths are invented, since saving a record does not need the file; the tests on
 * availability and path recognition create real files. Raw SQL sets up states that the photo
 * functions do not write directly, such as derived rows or fixed distances.
 */
#include "internal/catalog/photos.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/base/test_full_disk.h"
#include "internal/base/uuid.h"
#include "internal/catalog/test_store.h"

namespace vellora::catalog {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A source must be added before photos are saved, because Save links each photo to the root it is
// given.
class PhotosTest : public CatalogTest {
 protected:
  Root AddSource(const std::string& path, bool individual = false) {
    // The returned root is handed on, not the one passed in, since a known path comes back with
    // its earlier ID.
    auto root = AddRoot(*store_, {.id = NewUUID(), .path = path, .individual = individual});
    EXPECT_TRUE(root) << root.error().message();
    return *root;
  }
  // Each call makes a new photo unless an ID is given; passing the ID of a saved photo saves that
  // record again. The link is marked as seen by "job-1", which the FinishRoot test relies on.
  Photo Save(const Root& root, const std::string& name, std::string_view thumb = "jpeg",
             const std::string& id = NewUUID()) {
    Photo p{.id = id,
            .path = root.path + "/" + name,
            .name = name,
            .size = 10,
            .modified = 5,
            .digest = std::string(64, 'a'),
            .status = std::string(kPhotoReady)};
    p.metadata.width = 4;
    p.metadata.height = 3;
    auto s =
        SavePhoto(*store_, p,
                  {.root_id = root.id, .photo_id = p.id, .relative = name, .seen = "job-1"}, thumb);
    EXPECT_TRUE(s) << s.error().message();
    return p;
  }
  int64_t Count(const std::string& sql) {
    auto lease = store_->Acquire();
    auto row = lease->QueryRow(sql);
    // A failed query gives -1, so it cannot pass for an empty table.
    return row ? row->Int(0) : -1;
  }
  std::vector<std::string> Names(const Filter& filter) {
    auto page = PhotoPage(*store_, filter, Context());
    EXPECT_TRUE(page) << page.error().message();
    std::vector<std::string> names;
    for (const auto& p : page->photos) names.push_back(p.name);
    return names;
  }
  void AddCategory(const std::string& id, const std::string& name) {
    // The values are joined into the SQL as they are, so id and name must not contain a single
    // quote.
    Exec("INSERT INTO categories (id, name, name_key, query, position, clip, siglip) VALUES ('" +
         id + "', '" + name + "', '" + name + "', '', 0, 1.3, 1.4)");
  }
};

TEST_F(PhotosTest, SameSourcePathKeepsItsIDAndTakesTheNewSpelling) {
  Root first = AddSource("/photos/trip");
  // The second call differs in ID and in the individual flag; the checks below expect the first
  // source's values for both.
  auto again = AddRoot(*store_, {.id = NewUUID(), .path = "/photos/trip", .individual = true});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, first.id);
  auto roots = Roots(*store_, Context());
  ASSERT_TRUE(roots);
  ASSERT_EQ(roots->size(), 1u);
  EXPECT_FALSE((*roots)[0].individual) << "individual stays";
  EXPECT_FALSE((*roots)[0].available) << "the folder does not exist";
  // Linux paths are case-sensitive: another spelling is another source.
  EXPECT_NE(AddSource("/photos/Trip").id, first.id);
}

// A source whose commit fails (the catalog's files cannot grow, as on a
// full disk) is not reported as stored: no photo may be linked to it.
TEST_F(PhotosTest, AddingASourceOnAFullDiskFails) {
  Root root{.id = NewUUID(), .path = "/pics", .individual = false};
  {
    // The limit is the smaller of the two file sizes, so neither the database nor its write-ahead
    // log can grow. Both files must exist at this point, as file_size throws otherwise. The inner
    // scope lifts the limit before the catalog is used again.
    FilesCannotGrow full(
        rlim_t(std::min(std::filesystem::file_size(dir_ / "library.sqlite3"),
                        std::filesystem::file_size(dir_ / "library.sqlite3-wal"))));
    auto added = AddRoot(*store_, root);
    ASSERT_FALSE(added) << "stored as " << added->id;
  }
  EXPECT_TRUE(Roots(*store_, Context())->empty());
  // The same root, with the same ID, can be added once there is room, so the failed attempt left
  // nothing behind that blocks it.
  EXPECT_TRUE(AddRoot(*store_, root));
  EXPECT_EQ(Roots(*store_, Context())->size(), 1u);
}

TEST_F(PhotosTest, RootsAreAvailableByKind) {
  std::ofstream(dir_ / "one.jpg") << "x";
  // Four cases: an existing folder, an existing single file, a missing file, and a folder path
  // that runs through a regular file. Only the first two are available.
  AddSource(dir_.path());
  AddSource(dir_ / "one.jpg", true);
  AddSource(dir_ / "gone.jpg", true);
  AddSource(dir_ / "one.jpg/not-a-folder");
  auto roots = Roots(*store_, Context());
  ASSERT_TRUE(roots);
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& r : *roots) got.emplace_back(r.path, r.available);
  // The list is expected in path order, not in the order of adding: gone.jpg was added after
  // one.jpg but comes before it.
  EXPECT_THAT(got, ElementsAre(std::pair(dir_.path(), true), std::pair(dir_ / "gone.jpg", false),
                               std::pair(dir_ / "one.jpg", true),
                               std::pair(dir_ / "one.jpg/not-a-folder", false)));
}

TEST_F(PhotosTest, RecognizePathResolvesAndChecksTheKind) {
  std::filesystem::create_directories(dir_ / "album");
  std::ofstream(dir_ / "album/a.JPG") << "x";
  std::ofstream(dir_ / "notes.txt") << "x";
  // Both the folder and the photo are then reached through this link, and the recognized paths
  // must name the real album folder. The upper-case JPG extension must be accepted too.
  ASSERT_EQ(::symlink((dir_ / "album").c_str(), (dir_ / "link").c_str()), 0);
  auto folder = RecognizePath(dir_ / "link");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->path, dir_ / "album");
  EXPECT_FALSE(folder->individual);
  EXPECT_TRUE(ValidID(folder->id));
  auto file = RecognizePath(dir_ / "link/a.JPG");
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->individual);
  EXPECT_EQ(file->path, dir_ / "album/a.JPG");
  auto text = RecognizePath(dir_ / "notes.txt");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "select a folder or a supported image");
  EXPECT_FALSE(RecognizePath(dir_ / "missing"));
  // The device exists but is neither a folder nor a regular file.
  EXPECT_FALSE(RecognizePath("/dev/null"));
}

TEST_F(PhotosTest, ResavingDropsDerivedDataAndAutomaticButNotManualCategories) {
  AddCategory("c1", "Beach");
  Root root = AddSource("/photos");
  Photo manual = Save(root, "manual.jpg");
  Photo automatic = Save(root, "auto.jpg");
  // One photo gets its category by hand and the other automatically, so that the same save can be
  // seen to treat them differently.
  ASSERT_TRUE(Assign(*store_, manual.id, {.category = "c1", .manual = true}, false));
  ASSERT_TRUE(
      Assign(*store_, automatic.id, {.category = "c1", .distance = 0.5, .space = "s"}, true));
  // Puts one row for the manual photo into each derived table, so the zero counts after saving
  // again prove a deletion. Thumbnails are checked separately.
  Exec("INSERT INTO embeddings VALUES ('" + manual.id +
       "', 's', x'00');"
       "INSERT INTO tags VALUES ('" +
       manual.id +
       "', 'face', 'face', 1, '', '');"
       "INSERT INTO tagged VALUES ('" +
       manual.id +
       "', 'face', 'r');"
       "INSERT INTO ocr_documents (photo_id, body) VALUES ('" +
       manual.id +
       "', 'hello');"
       "INSERT INTO analysis_failures VALUES ('" +
       manual.id + "', 's', 'bad');");
  // An automatic result never overrides the user's choice.
  EXPECT_TRUE(Assign(*store_, manual.id, {.category = "", .distance = 0.1, .space = "s"}, true));
  EXPECT_EQ(GetPhoto(*store_, manual.id, Context())->category, "c1");

  // Passing the existing IDs makes these saves updates. The first replaces the thumbnail; the
  // second passes an empty one, so the earlier "jpeg" data must be gone afterwards.
  Save(root, "manual.jpg", "new-thumb", manual.id);
  Save(root, "auto.jpg", "", automatic.id);
  auto m = GetPhoto(*store_, manual.id, Context());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->category, "c1");
  EXPECT_EQ(m->category_name, "Beach");
  EXPECT_TRUE(m->manual);
  EXPECT_FALSE(m->distance);
  EXPECT_EQ(Thumbnail(*store_, manual.id, Context()).value(), "new-thumb");
  for (std::string table : {"embeddings", "tags", "tagged", "ocr_documents", "analysis_failures"}) {
    EXPECT_EQ(Count("SELECT count(*) FROM " + table), 0) << table;
  }
  auto a = GetPhoto(*store_, automatic.id, Context());
  EXPECT_EQ(a->category, "");
  EXPECT_EQ(a->space, "");
  EXPECT_TRUE(Thumbnail(*store_, automatic.id, Context()).error().IsNotFound());

  // The same unknown ID case is an error for a manual assignment but a success for an automatic
  // one, whose photo may have vanished in the meantime.
  auto unknown = Assign(*store_, NewUUID(), {.category = "c1", .manual = true}, false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "entry no longer exists or limit reached");
  EXPECT_TRUE(Assign(*store_, NewUUID(), {.category = "c1"}, true));
}

TEST_F(PhotosTest, LookupsTellNotFoundApart) {
  Root root = AddSource("/photos");
  Photo p = Save(root, "a.jpg");
  EXPECT_EQ(ByPath(*store_, "/photos/a.jpg")->id, p.id);
  // Paths are matched with regard to case, whereas the name search below finds a.jpg from "A.J".
  EXPECT_TRUE(ByPath(*store_, "/photos/A.jpg").error().IsNotFound());
  EXPECT_TRUE(GetPhoto(*store_, NewUUID(), Context()).error().IsNotFound());
  EXPECT_TRUE(FindByName(*store_, "", 10).error().IsNotFound());
  EXPECT_EQ(FindByName(*store_, "A.J", 10)->size(), 1u);
  auto got = GetPhoto(*store_, p.id, Context());
  // Nothing sets present on the record itself; it comes from the link that Save made.
  EXPECT_TRUE(got->present);
  EXPECT_EQ(got->metadata.width, 4);
}

TEST_F(PhotosTest, PhotosByIDValidatesTheSelection) {
  Root root = AddSource("/photos");
  Photo p = Save(root, "a.jpg");
  // The random ID is valid but unknown, so it is left out of the result without an error.
  EXPECT_EQ(PhotosByID(*store_, {p.id, NewUUID()})->size(), 1u);
  // In turn: an empty selection, a repeated ID, a malformed ID, and one entry more than the 20,000
  // allowed.
  for (const auto& ids : std::vector<std::vector<std::string>>{
           {}, {p.id, p.id}, {"not-an-id"}, {std::vector<std::string>(20001, p.id)}}) {
    auto r = PhotosByID(*store_, ids);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid photo selection");
  }
}

TEST_F(PhotosTest, PagesAreBoundedSortedAndCounted) {
  Root root = AddSource("/photos");
  // The numbers run from 1000 to 1249, all four digits long, so text order equals numeric order.
  for (int i = 0; i < 250; ++i) Save(root, "p" + std::to_string(1000 + i) + ".jpg");
  auto page = PhotoPage(*store_, {.limit = 0}, Context());
  EXPECT_EQ(page->photos.size(), 60u);
  EXPECT_EQ(page->total, 250);
  EXPECT_EQ(PhotoPage(*store_, {.limit = 500}, Context())->photos.size(), 200u);
  // Skipping 240 of 250 leaves 10, fewer than the limit.
  EXPECT_EQ(PhotoPage(*store_, {.offset = 240, .limit = 60}, Context())->photos.size(), 10u);
  EXPECT_EQ(PhotoPage(*store_, {.offset = -5, .limit = 1}, Context())->photos.size(), 1u);

  // Two photos get a distance and the other 248 have none. The smaller distance must lead, and the
  // third place goes to a photo without one, whichever it is.
  Exec(
      "UPDATE photos SET distance = 0.3 WHERE name = 'p1100.jpg'; UPDATE photos SET distance = 0.2 "
      "WHERE name = 'p1200.jpg'");
  EXPECT_THAT(Names({.sort = "distance", .limit = 3}),
              ElementsAre("p1200.jpg", "p1100.jpg", testing::_));
  // A bytewise sort would put "Zebra" before the names starting with a small p, so finding it at
  // offset 249, the last of 250, shows that case is ignored. The processed time of 1 also makes it
  // the oldest record for the default order.
  Exec("UPDATE photos SET name = 'Zebra.jpg', processed = 1 WHERE name = 'p1000.jpg'");
  EXPECT_THAT(Names({.sort = "name", .offset = 249, .limit = 1}), ElementsAre("Zebra.jpg"));
  EXPECT_THAT(Names({.sort = "", .offset = 249, .limit = 1}), ElementsAre("Zebra.jpg"))
      << "oldest last";
  // A name filter cannot use the kept orders, so this page comes from the SQL route.
  EXPECT_THAT(Names({.name = "ZEBRA"}), ElementsAre("Zebra.jpg"));
}

TEST_F(PhotosTest, ForgettingASourceKeepsPhotosOfOtherSources) {
  Root a = AddSource("/a");
  Root b = AddSource("/b");
  Photo shared = Save(a, "shared.jpg");
  Photo only = Save(a, "only.jpg");
  // shared.jpg now has links to both sources and only.jpg has one to /a. Forgetting /a must
  // therefore delete only.jpg and leave a single link, from shared.jpg to /b.
  ASSERT_TRUE(Touch(
      *store_, {.root_id = b.id, .photo_id = shared.id, .relative = "shared.jpg", .seen = "j"}));
  ASSERT_TRUE(ForgetRoot(*store_, a.id));
  EXPECT_TRUE(GetPhoto(*store_, shared.id, Context()));
  EXPECT_TRUE(GetPhoto(*store_, only.id, Context()).error().IsNotFound());
  EXPECT_EQ(Count("SELECT count(*) FROM root_photos"), 1);
  EXPECT_EQ(ForgetRoot(*store_, a.id).error().message(), "entry no longer exists or limit reached");
}

TEST_F(PhotosTest, FinishRootMarksUnseenLinksAbsent) {
  Root root = AddSource("/a");
  Photo seen = Save(root, "seen.jpg");
  Photo gone = Save(root, "gone.jpg");
  // Saving marked both links with "job-1"; this moves one to "job-2". Finishing the root for
  // "job-2" then makes the other absent, while its photo record stays.
  ASSERT_TRUE(TouchAll(
      *store_,
      {{.root_id = root.id, .photo_id = seen.id, .relative = "seen.jpg", .seen = "job-2"}}));
  ASSERT_TRUE(FinishRoot(*store_, root.id, "job-2"));
  EXPECT_TRUE(GetPhoto(*store_, seen.id, Context())->present);
  EXPECT_FALSE(GetPhoto(*store_, gone.id, Context())->present);
}

TEST_F(PhotosTest, RelinkMovesAllOrNothing) {
  Root a = AddSource("/old");
  Root other = AddSource("/other");
  Photo p = Save(a, "x.jpg");
  Photo q = Save(a, "y.jpg");
  // p now has links to two sources, which matters for the link count after the move.
  ASSERT_TRUE(
      Touch(*store_, {.root_id = other.id, .photo_id = p.id, .relative = "x.jpg", .seen = "j"}));
  Save(other, "taken.jpg");
  EXPECT_THAT(RelinkEntries(*store_, a.id).value().size(), 2u);

  // A new path that another photo holds fails the whole relink.
  auto clash = Relink(*store_, {.id = a.id, .path = "/new"},
                      {{p.id, "/new/x.jpg"}, {q.id, "/other/taken.jpg"}});
  ASSERT_FALSE(clash);
  EXPECT_EQ(GetPhoto(*store_, p.id, Context())->path, "/old/x.jpg");
  EXPECT_EQ(Roots(*store_, Context())->at(0).path, "/old");

  // The file may change folder and name within the new source, and the stored name follows the new
  // path. Of p's two links one remains.
  ASSERT_TRUE(Relink(*store_, {.id = a.id, .path = "/new"},
                     {{p.id, "/new/sub/x2.jpg"}, {q.id, "/new/y.jpg"}}));
  auto moved = GetPhoto(*store_, p.id, Context());
  EXPECT_EQ(moved->path, "/new/sub/x2.jpg");
  EXPECT_EQ(moved->name, "x2.jpg");
  EXPECT_EQ(Count("SELECT count(*) FROM root_photos WHERE photo_id = '" + p.id + "'"), 1);
  // The source ID is unknown, so this fails even with no photos to move.
  EXPECT_EQ(Relink(*store_, {.id = NewUUID(), .path = "/x"}, {}).error().message(),
            "entry no longer exists or limit reached");
}

TEST_F(PhotosTest, ClearLibraryKeepsCategoriesAndExportFolders) {
  AddCategory("c1", "Beach");
  Root root = AddSource("/a");
  Save(root, "a.jpg");
  ASSERT_TRUE(RegisterExport(*store_, "/out"));
  // The second registration of the same folder must succeed and add no second entry.
  ASSERT_TRUE(RegisterExport(*store_, "/out"));
  EXPECT_THAT(ExportPaths(*store_).value(), ElementsAre("/out"));
  ASSERT_TRUE(ClearLibrary(*store_));
  // ClearLibrary does not name the thumbs table, so its zero count shows that thumbnails go
  // together with their photos.
  EXPECT_EQ(Count("SELECT count(*) FROM photos") + Count("SELECT count(*) FROM roots") +
                Count("SELECT count(*) FROM thumbs"),
            0);
  EXPECT_EQ(Count("SELECT count(*) FROM categories WHERE id = 'c1'"), 1);
  EXPECT_EQ(ExportPaths(*store_)->size(), 1u);
}

}  // namespace
}  // namespace vellora::catalog
