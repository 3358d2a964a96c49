#include "internal/catalog/source_links.h"

#include <gtest/gtest.h>

#include "internal/base/uuid.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/sources.h"
#include "internal/catalog/test_store.h"

namespace vellora::catalog {
namespace {

class KnownFilesTest : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    auto root = AddRoot(*store_, {.id = NewUUID(), .path = "/photos"});
    ASSERT_TRUE(root) << root.error().message();
    root_ = *root;
    for (const char* name : {"a.jpg", "b.jpg", "sub/c.jpg"}) {
      Photo p{.id = NewUUID(),
              .path = std::string("/photos/") + name,
              .name = name,
              .size = 10,
              .modified = 5,
              .digest = std::string(64, 'a'),
              .status = std::string(kPhotoReady)};
      auto s = SavePhoto(*store_, p,
                         {.root_id = root_.id, .photo_id = p.id, .relative = name, .seen = "job-1"},
                         "jpeg");
      ASSERT_TRUE(s) << s.error().message();
    }
  }
  std::shared_ptr<const KnownFileSet> Known() {
    auto known = KnownFiles(*store_, root_.path, root_.id);
    EXPECT_TRUE(known) << known.error().message();
    return known ? *known : nullptr;
  }

  Root root_;
};

// The set a scan read is handed to the next while nothing it holds changed,
// whichever connection writes; every write to what it holds makes the next
// scan read the catalog again and see the write.
TEST_F(KnownFilesTest, AKeptSetServesOnlyWhileNothingItHoldsChanged) {
  struct Case {
    const char* what;
    const char* sql;
    bool read_again;
    // What the next set must then show of a.jpg (nullopt: not there).
    std::optional<int64_t> size;
    bool present;
  } cases[] = {
      {"a link marked missing", "UPDATE root_photos SET present = 0 WHERE relative = 'a.jpg'", true,
       10, false},
      {"a link back", "UPDATE root_photos SET present = 1 WHERE relative = 'a.jpg'", true, 10,
       true},
      {"a photo's size", "UPDATE photos SET size = 11 WHERE name = 'a.jpg'", true, 11, true},
      {"a photo's time", "UPDATE photos SET modified = 6 WHERE name = 'a.jpg'", true, 11, true},
      {"a photo's status", "UPDATE photos SET status = 'unreadable' WHERE name = 'b.jpg'", true, 11,
       true},
      {"a link's relative path",
       "UPDATE root_photos SET relative = 'x.jpg' WHERE relative = 'b.jpg'", true, 11, true},
      {"a link removed", "DELETE FROM root_photos WHERE relative = 'x.jpg'", true, 11, true},
      {"a photo moved",
       "UPDATE photos SET path = '/photos/z.jpg', path_key = '/photos/z.jpg' "
       "WHERE name = 'b.jpg'",
       true, 11, true},
      {"a photo added",
       "INSERT INTO photos (id, path, path_key, name, size, modified, digest, "
       "status, problem, metadata, processed) VALUES ('p9', '/photos/n.jpg', '/photos/n.jpg', "
       "'n.jpg', 1, 1, 'd', 'ready', '', '{}', 1)",
       true, 11, true},
      {"a photo removed", "DELETE FROM photos WHERE name = 'a.jpg'", true, std::nullopt, false},
      // What a scan does not read leaves the set as it was.
      {"a photo's metadata and digest", "UPDATE photos SET metadata = '{\"w\": 1}', digest = 'e'",
       false, std::nullopt, false},
      {"a link's scan mark", "UPDATE root_photos SET seen = 'job-2'", false, std::nullopt, false},
      {"a setting", "INSERT INTO settings (key, value) VALUES ('k', 'v')", false, std::nullopt,
       false},
  };
  // A second connection to the same file writes, as another program would.
  auto other = connect(dir_.path(), false);
  ASSERT_TRUE(other) << other.error().message();
  auto before = Known();
  ASSERT_TRUE(before);
  EXPECT_EQ(Known(), before) << "nothing changed";
  for (const Case& c : cases) {
    {
      auto lease = other->Acquire();
      ASSERT_TRUE(lease);
      ASSERT_TRUE(lease->Script(c.sql)) << c.what;
    }
    auto after = Known();
    ASSERT_TRUE(after) << c.what;
    if (!c.read_again) {
      EXPECT_EQ(after, before) << c.what;
      continue;
    }
    EXPECT_NE(after, before) << c.what;
    auto a = after->Find("/photos/a.jpg");
    EXPECT_EQ(a.has_value(), c.size.has_value()) << c.what;
    if (a && c.size) {
      EXPECT_EQ(a->size, *c.size) << c.what;
      EXPECT_EQ(a->present, c.present) << c.what;
    }
    before = after;
    EXPECT_EQ(Known(), before) << c.what << ", then nothing";
  }
  // The writes the cases made are in the last set read.
  auto b = before->Find("/photos/b.jpg");
  EXPECT_FALSE(b) << "moved";
  auto z = before->Find("/photos/z.jpg");
  ASSERT_TRUE(z);
  EXPECT_FALSE(z->ready);
  EXPECT_EQ(z->link, 0);
  EXPECT_TRUE(before->Find("/photos/n.jpg"));
}

// Asked in the walk's order, out of it or for paths it lacks, the search
// from the last row found answers as the plain one.
TEST_F(KnownFilesTest, FindingFromTheLastRowFoundAnswersAsTheSearch) {
  auto known = Known();
  ASSERT_TRUE(known);
  const std::vector<std::vector<std::string>> orders = {
      {"/photos/a.jpg", "/photos/b.jpg", "/photos/sub/c.jpg"},
      {"/photos/sub/c.jpg", "/photos/b.jpg", "/photos/a.jpg"},
      {"/photos/a.jpg", "/photos/a.jpg", "/photos/x.jpg", "/photos/b.jpg", "/photos/sub",
       "/photos/sub/c.jpg", "/photos/sub/c.jpg", "/photos/z.jpg"},
  };
  for (const auto& order : orders) {
    size_t next = 0;
    for (const auto& path : order) {
      auto plain = known->Find(path), hinted = known->Find(path, next);
      ASSERT_EQ(hinted.has_value(), plain.has_value()) << path;
      if (plain) {
        EXPECT_EQ(hinted->row, plain->row) << path;
        EXPECT_EQ(hinted->id, plain->id) << path;
        EXPECT_EQ(next, plain->row + 1) << path;
      }
    }
  }
}

// A source's set is its own: another source's, even of the same folder, or
// the source's at another folder, is read for itself; forgetting a source
// (its links go with it) is seen by a scan of the folder's other source.
TEST_F(KnownFilesTest, EachSourceAndFolderHasItsOwnSet) {
  auto mine = Known();
  ASSERT_TRUE(mine);
  auto twin = AddRoot(*store_, {.id = NewUUID(), .path = "/photos/sub"});
  ASSERT_TRUE(twin);
  auto theirs = KnownFiles(*store_, twin->path, twin->id);
  ASSERT_TRUE(theirs);
  EXPECT_EQ((*theirs)->size(), 1u);
  auto c = (*theirs)->Find("/photos/sub/c.jpg");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->link, 0) << "linked to the other source only";
  auto moved = KnownFiles(*store_, "/photos/sub", root_.id);
  ASSERT_TRUE(moved);
  EXPECT_EQ((*moved)->size(), 1u);
  EXPECT_NE((*moved)->Find("/photos/sub/c.jpg")->link, 0);

  ASSERT_TRUE(ForgetRoot(*store_, root_.id));
  auto after = KnownFiles(*store_, twin->path, twin->id);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)->size(), 0u) << "its photos went with their only source";
}

}  // namespace
}  // namespace vellora::catalog
