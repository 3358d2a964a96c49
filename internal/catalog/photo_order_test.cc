/*
 * Checks photo pages against a plain SQL query over the same tables. The fixture inserts photos
 * with chosen sort keys, and ExpectPagesAsQueried compares PhotoPage with Expected for many
 * filters. The tests repeat that comparison after each change to the catalog, with the same store
 * throughout, so an order or tag set that was kept too long shows up as a difference. The last
 * test takes a catalog back to an older schema and opens it again.
 */
#include "internal/catalog/photo_order.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/catalog/migrate.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/test_store.h"

namespace vellora::catalog {
namespace {

constexpr char kSea[] = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr char kLake[] = "aaaaaaaa-0000-4000-8000-000000000002";

class PhotoOrderTest : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    // The ID also serves as name and key, which keeps the two categories distinct without further
    // test data.
    for (const char* id : {kSea, kLake}) {
      Exec(std::string("INSERT INTO categories (id, name, name_key, query, position, clip, "
                       "siglip) VALUES ('") +
           id + "', '" + id + "', '" + id + "', '', 0, 1.3, 1.4)");
    }
  }
  // A photo with the given sort keys; a category of "" leaves it uncategorized.
  void Add(int n, const std::string& name, int64_t processed, const std::string& distance,
           const std::string& category) {
    // Pads the number to 12 digits, so 7 becomes eleven zeros and a 7. IDs then sort as text in
    // the order of n, which matters wherever the ID breaks a tie.
    std::string id = "bbbbbbbb-0000-4000-8000-" + std::string(12 - std::to_string(n).size(), '0') +
                     std::to_string(n);
    // The distance goes into the statement as SQL text, so "NULL" stores a null and "1.05" a
    // number. In a new table SQLite counts row IDs from 1, so a test that adds photos from 0 finds
    // photo i at row ID i + 1.
    Exec(
        "INSERT INTO photos (id, path, path_key, name, size, modified, digest, status, problem, "
        "metadata, processed, category_id, distance) VALUES ('" +
        id + "', '/p/" + id + "', '/p/" + id + "', '" + name + "', 1, 1, 'd', 'ready', '', '{}', " +
        std::to_string(processed) + ", " + (category.empty() ? "NULL" : "'" + category + "'") +
        ", " + distance + ")");
  }
  // The page as the plain query over the photos table gives it.
  std::pair<std::vector<std::string>, int64_t> Expected(const Filter& f) {
    // The constant condition for an empty category lets the tag conditions below be appended with
    // AND in every case.
    std::string where = f.category.empty() ? " WHERE 1"
                        : f.category == "uncategorized"
                            ? " WHERE category_id IS NULL"
                            : " WHERE category_id = '" + f.category + "'";
    // Builds one bracketed group, joined by AND or OR as the filter asks. EXISTS counts a photo
    // once even if it has the tag from two sources, which a join would not.
    for (size_t i = 0; i < f.tags.size(); ++i) {
      where += i == 0 ? " AND (" : f.all_tags ? " AND " : " OR ";
      where += "EXISTS (SELECT 1 FROM tags t WHERE t.photo_id = photos.id AND t.name = '" +
               f.tags[i] + "')";
      if (i + 1 == f.tags.size()) where += ")";
    }
    // "distance IS NULL" is 0 for photos with a distance and 1 for those without, so the latter
    // come last. A sort that is neither name nor distance is the recent one, as in SortOf.
    std::string order = f.sort == "name"       ? " ORDER BY name COLLATE NOCASE, id"
                        : f.sort == "distance" ? " ORDER BY distance IS NULL, distance, id"
                                               : " ORDER BY processed DESC, id";
    auto lease = store_->Acquire().value();
    std::vector<std::string> ids;
    auto rows = lease.Query("SELECT id FROM photos" + where + order + " LIMIT ? OFFSET ?",
                            {f.limit, f.offset});
    EXPECT_TRUE(rows->ForEach([&](const Rows& row) { ids.push_back(row.Text(0)); }));
    // The total ignores limit and offset, so it is also checked on pages beyond the end.
    int64_t total = lease.QueryRow("SELECT count(*) FROM photos" + where).value().Int(0);
    return {ids, total};
  }
  struct Tags {
    std::vector<std::string> names;
    bool all = false;
  };
  // Every sort, category and offset, with each of the tag filters, gives
  // the page and total of the plain query.
  void ExpectPagesAsQueried(const std::string& when, const std::vector<Tags>& filters = {{}}) {
    // The empty sort must act as the recent one, and the category "unknown" matches no photo, so
    // its pages must be empty with a total of 0.
    for (std::string sort : {"recent", "name", "distance", ""}) {
      for (std::string category : {"", "uncategorized", kSea, kLake, "unknown"}) {
        // With a limit of 7, offset 3 starts within the list, 17 is past the end of a category of
        // 14 photos, and 40 leaves a short page of 2 from a library of 42.
        for (int64_t offset : {0, 3, 17, 40}) {
          for (const Tags& tags : filters) {
            ExpectPageAsQueried(when, {.category = category,
                                       .tags = tags.names,
                                       .all_tags = tags.all,
                                       .sort = sort,
                                       .offset = offset,
                                       .limit = 7});
          }
        }
      }
    }
  }
  void ExpectPageAsQueried(const std::string& when, const Filter& f) {
    std::string tags;
    for (const std::string& t : f.tags) tags += " " + t;
    if (f.all_tags) tags += " (all)";
    // Goes through PhotoPage, not PhotoOrders, so reading the photos back in the order of their
    // row IDs is tested as well.
    auto page = PhotoPage(*store_, f, Context());
    ASSERT_TRUE(page) << page.error().message();
    std::vector<std::string> ids;
    for (const Photo& p : page->photos) ids.push_back(p.id);
    auto [expected, total] = Expected(f);
    EXPECT_EQ(ids, expected) << when << ": " << f.sort << " " << f.category << " " << f.offset
                             << tags;
    EXPECT_EQ(page->total, total) << when << ": " << f.sort << " " << f.category << tags;
  }
  // The counter that PhotoOrders compares to decide whether its orders still hold.
  int64_t Version() {
    auto lease = store_->Acquire().value();
    return lease.QueryRow("SELECT changes FROM photo_order_version").value().Int(0);
  }
};

// Names equal but for letter case, equal times, missing distances and
// three kinds of category: every page is the one the query would give,
// also after each kind of change to the photos and their categories.
TEST_F(PhotoOrderTest, PagesFollowEveryChangeOfTheSortKeys) {
  // NOCASE folds ASCII letters only, so "b.jpg" and "B.jpg" tie and fall back to the ID, while the
  // accented name tests a letter outside that range.
  const char* names[] = {"b.jpg", "B.jpg", "a.jpg", "c.JPG", "A.jpg", "z.jpg", "é.jpg"};
  // The steps of 3, 4, 5 and 7 mix the keys: three photos share each time, every fourth has no
  // distance, and each kind of category gets 14. Photo 5, for example, is "z.jpg" at time 1001
  // with distance 1.0 in kLake.
  for (int i = 0; i < 42; ++i) {
    std::string distance = i % 4 == 0 ? "NULL" : std::to_string(1.0 + double(i % 5) / 10);
    std::string category = i % 3 == 0 ? "" : i % 3 == 1 ? kSea : kLake;
    Add(i, names[i % 7], 1000 + i / 3, distance, category);
  }
  ExpectPagesAsQueried("as made");
  struct Change {
    std::string what, sql;
  } changes[] = {
      {"renamed", "UPDATE photos SET name = 'AAA.jpg' WHERE rowid IN (5, 30)"},
      {"saved again", "UPDATE photos SET processed = 5000 WHERE rowid = 7"},
      {"assigned", "UPDATE photos SET category_id = '" + std::string(kLake) +
                       "', distance = 0.5 WHERE rowid IN (1, 2, 3)"},
      {"unassigned", "UPDATE photos SET category_id = NULL, distance = NULL WHERE rowid = 9"},
      {"removed", "DELETE FROM photos WHERE rowid IN (4, 11, 12)"},
      {"category deleted", "DELETE FROM categories WHERE id = '" + std::string(kSea) + "'"},
  };
  // The changes add up: each runs on what the earlier ones left. The pages read after one change
  // fill the orders that the next must make stale.
  for (const Change& change : changes) {
    Exec(change.sql);
    ExpectPagesAsQueried(change.what);
  }
  // The newest time puts this photo first in the recent order, and its distance falls between
  // those made above.
  Add(100, "new.jpg", 9999, "1.05", kLake);
  ExpectPagesAsQueried("added");

  // Changes to anything else keep the orders.
  int64_t before = Version();
  // Setting name to itself names a sort key in the UPDATE without changing its value, and the
  // counter must not move for that either.
  Exec("UPDATE photos SET status = 'unreadable', metadata = '{}', name = name");
  EXPECT_EQ(Version(), before);
}

// Pages filtered by tags, one or several, any or all of them, are the
// query's in every sort and category, also after each kind of change to
// the tags and to the photos.
TEST_F(PhotoOrderTest, TaggedPagesFollowEveryChangeOfTheTags) {
  const char* names[] = {"b.jpg", "B.jpg", "a.jpg", "c.JPG", "A.jpg"};
  for (int i = 0; i < 45; ++i) {
    std::string distance = i % 4 == 0 ? "NULL" : std::to_string(1.0 + double(i % 5) / 10);
    std::string category = i % 3 == 0 ? "" : i % 3 == 1 ? kSea : kLake;
    Add(i, names[i % 5], 1000 + i / 3, distance, category);
  }
  // Even row IDs get "sky"; multiples of 3 get "sea" from one source and multiples of 5 from
  // another. Row IDs 15, 30 and 45 thus carry "sea" twice and must still be counted once.
  Exec(
      "INSERT INTO tags (photo_id, source, name, confidence, text, box) "
      "SELECT id, 'scene', 'sky', 0.5, '', '' FROM photos WHERE rowid % 2 = 0; "
      "INSERT INTO tags (photo_id, source, name, confidence, text, box) "
      "SELECT id, 'scene', 'sea', 0.5, '', '' FROM photos WHERE rowid % 3 = 0; "
      "INSERT INTO tags (photo_id, source, name, confidence, text, box) "
      "SELECT id, 'text', 'sea', 0.5, '', '' FROM photos WHERE rowid % 5 = 0");
  // Covers one tag, either of two and both of two, then a tag that no photo has, alone and joined
  // with one that is in use. Both "sky" and "sea" match 10 of the 45 photos at first, such as row
  // IDs 6 and 10.
  const std::vector<Tags> filters = {
      {{"sky"}}, {{"sky", "sea"}}, {{"sky", "sea"}, true}, {{"none"}}, {{"none", "sea"}}};
  ExpectPagesAsQueried("as tagged", filters);
  // The first five changes write to tags or remove photos that carry them; the last changes a
  // photo's category and distance and leaves the tags as they are.
  struct Change {
    std::string what, sql;
  } changes[] = {
      {"tag added",
       "INSERT INTO tags (photo_id, source, name, confidence, text, box) SELECT id, "
       "'scene', 'sky', 0.5, '', '' FROM photos WHERE rowid IN (1, 3)"},
      {"tag removed",
       "DELETE FROM tags WHERE name = 'sea' AND photo_id IN (SELECT id FROM "
       "photos WHERE rowid IN (6, 10))"},
      {"tag renamed", "UPDATE tags SET name = 'sea' WHERE rowid IN (2, 4)"},
      {"tag moved",
       "UPDATE tags SET photo_id = (SELECT id FROM photos WHERE rowid = 7) WHERE "
       "rowid = 8"},
      {"photo removed", "DELETE FROM photos WHERE rowid IN (12, 18)"},
      {"photo assigned", "UPDATE photos SET category_id = '" + std::string(kSea) +
                             "', distance = 0.25 WHERE rowid IN (20, 21)"},
  };
  for (const Change& change : changes) {
    Exec(change.sql);
    ExpectPagesAsQueried(change.what, filters);
  }
  Add(100, "new.jpg", 9999, "1.05", kLake);
  // The photo is added before its tag because the tag takes the photo's ID from the table. The
  // pages are compared after both writes, so the new photo must appear under "sky".
  Exec(
      "INSERT INTO tags (photo_id, source, name, confidence, text, box) SELECT id, 'scene', "
      "'sky', 0.5, '', '' FROM photos WHERE name = 'new.jpg'");
  ExpectPagesAsQueried("photo added", filters);
}

TEST_F(PhotoOrderTest, AnEmptyLibraryAndOffsetsBeyondTheEnd) {
  // With no photos the page must still succeed and report a total of 0.
  EXPECT_EQ(PhotoPage(*store_, {.offset = 10}, Context())->total, 0);
  Add(1, "a.jpg", 1, "NULL", "");
  // An offset past the end empties the page but keeps the total of 1.
  auto page = PhotoPage(*store_, {.sort = "name", .offset = 5}, Context());
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->photos.empty());
  EXPECT_EQ(page->total, 1);
  // A negative offset counts as 0, so the one photo is returned.
  EXPECT_EQ(PhotoPage(*store_, {.offset = -3}, Context())->photos.size(), 1u);
}

// A catalog of the previous version keeps its photos through the step that
// adds the orders' indexes and counter, and pages them in every order.
TEST(PhotoOrderMigrationTest, APreviousCatalogKeepsItsPhotosAndPagesThem) {
  TestDir tmp;
  {
    auto store = Open(tmp.path());
    ASSERT_TRUE(store);
    auto lease = store->Acquire().value();
    // Turns a new catalog into one of schema 4 by dropping what later steps create and setting
    // user_version back. Whatever a later step adds must be dropped here too if creating it twice
    // would fail. The photos go in after the drops, so the steps run over existing rows.
    ASSERT_TRUE(lease.Script(
        std::string(kDropCountsStep) +
        "DROP TRIGGER photo_order_add; DROP TRIGGER photo_order_edit; DROP TRIGGER "
        "photo_order_remove; DROP TABLE photo_order_version; DROP INDEX by_name; DROP INDEX "
        "by_distance; DROP TABLE sidecars; DROP TABLE companions; DROP INDEX known_photos; DROP "
        "INDEX known_links; DROP TRIGGER known_photo_edit; DROP TRIGGER known_link_edit; DROP "
        "TABLE known_files_version; PRAGMA user_version = 4;"
        "INSERT INTO photos (id, path, path_key, name, size, modified, digest, status, problem, "
        "metadata, processed, distance) VALUES "
        "('p1', '/a', '/a', 'b.jpg', 1, 1, 'd', 'ready', '', '{}', 1, NULL), "
        "('p2', '/b', '/b', 'a.jpg', 1, 1, 'd', 'ready', '', '{}', 2, 1.2)"));
  }
  // The first store is closed by the end of its block. Opening again finds version 4 and runs the
  // steps from 5 up to kSchemaVersion.
  auto store = Open(tmp.path());
  ASSERT_TRUE(store) << store.error().message();
  {
    auto lease = store->Acquire().value();
    EXPECT_EQ(lease.QueryRow("PRAGMA user_version").value().Int(0), kSchemaVersion);
  }
  bool snapshot = false;
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
    // The snapshot is named after the first step to run, which is 4 + 1 = 5, followed by the time.
    snapshot |= entry.path().filename().string().starts_with("before-schema-5-");
  }
  EXPECT_TRUE(snapshot);
  auto ids = [&](const std::string& sort) {
    std::vector<std::string> out;
    auto page = PhotoPage(*store, {.sort = sort}, Context());
    EXPECT_TRUE(page) << page.error().message();
    if (page) {
      for (const Photo& p : page->photos) out.push_back(p.id);
    }
    return out;
  };
  // p2 leads in all three orders, each for its own reason: it has the later time, the earlier
  // name, and a distance where p1 has none.
  EXPECT_THAT(ids("recent"), ::testing::ElementsAre("p2", "p1"));
  EXPECT_THAT(ids("name"), ::testing::ElementsAre("p2", "p1"));
  EXPECT_THAT(ids("distance"), ::testing::ElementsAre("p2", "p1"));
}

}  // namespace
}  // namespace vellora::catalog
