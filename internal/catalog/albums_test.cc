/*
 * Tests albums through the public functions on the fixture's store: naming, membership, deletion,
 * refused input and the JSON form. AddPhoto supplies the photo rows that memberships refer to.
 */
#include "internal/catalog/albums.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/uuid.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/test_store.h"

namespace vellora::catalog {
namespace {

using ::testing::HasSubstr;

class AlbumsTest : public CatalogTest {
 protected:
  // Each call adds the root /a again under a new UUID, so the photo is linked by the ID that
  // AddRoot returns. The checks are EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  std::string AddPhoto(const std::string& name) {
    auto root = AddRoot(*store_, {.id = NewUUID(), .path = "/a", .individual = false});
    EXPECT_TRUE(root);
    Photo p{.id = NewUUID(), .path = "/a/" + name, .name = name, .status = "ready"};
    EXPECT_TRUE(SavePhoto(
        *store_, p, {.root_id = root->id, .photo_id = p.id, .relative = name, .seen = "s"}, ""));
    return p.id;
  }
};

TEST_F(AlbumsTest, AddingByNameKeepsTheFirstSpellingAndOneMembership) {
  std::string a = AddPhoto("a.jpg"), b = AddPhoto("b.jpg");
  auto first = AddToAlbum(*store_, "  Summer Trip ", {a});
  ASSERT_TRUE(first) << first.error().message();
  // Differs from the first call in case and spaces only, and repeats photo a, so the album must
  // end with 2 members and not 3.
  auto second = AddToAlbum(*store_, "summer trip", {a, b});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*first, *second);
  auto other = AddToAlbum(*store_, "Archive", {b});
  ASSERT_TRUE(other);
  auto albums = Albums(*store_);
  ASSERT_TRUE(albums);
  ASSERT_EQ(albums->size(), 2u);
  EXPECT_EQ((*albums)[0].name, "Archive") << "by lower-cased name";
  EXPECT_EQ((*albums)[1].name, "Summer Trip");
  EXPECT_EQ((*albums)[1].count, 2);

  ASSERT_TRUE(RemoveMember(*store_, *first, a));
  ASSERT_TRUE(RemoveMember(*store_, *first, a)) << "not a member: no error";
  EXPECT_EQ((*Albums(*store_))[1].count, 1);
  ASSERT_TRUE(DeleteAlbum(*store_, *first));
  // The row went with the first delete, so the second matches nothing and reports it.
  EXPECT_EQ(DeleteAlbum(*store_, *first).error().message(),
            "entry no longer exists or limit reached");
  EXPECT_TRUE(GetPhoto(*store_, b, Context())) << "the photos stay";
}

TEST_F(AlbumsTest, BadNamesAndUnknownPhotosFailWholly) {
  std::string a = AddPhoto("a.jpg");
  struct Case {
    std::string name, why;
  } cases[] = {
      {"", "the name is empty"},
      {"   ", "the name is empty"},
      {"a/b", "the name may not contain \"/\""},
      {"con", "\"con\" is reserved for a device"},
      {std::string(121, 'x'), "the name is longer than 120 bytes"},
  };
  for (const Case& c : cases) {
    auto added = AddToAlbum(*store_, c.name, {a});
    ASSERT_FALSE(added) << c.name;
    // The reason in brackets comes from the name check. The last case, 121 bytes, is one over the
    // limit.
    EXPECT_EQ(added.error().message(), "enter a valid album name (" + c.why + ")");
  }
  // The known photo comes first, so the album and one membership have been written when the
  // unknown ID fails. The empty list below shows that both were rolled back.
  auto unknown = AddToAlbum(*store_, "new", {a, NewUUID()});
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), HasSubstr("FOREIGN KEY"));
  EXPECT_TRUE(Albums(*store_)->empty()) << "the album was not created either";
}

TEST_F(AlbumsTest, JsonForm) {
  JsonWriter w;
  WriteAlbum(w, {.id = "i", .name = "Trip", .count = 2});
  // Finish is called on an rvalue, so the writer is used up by it. The comparison also fixes the
  // order of the keys.
  EXPECT_EQ(*std::move(w).Finish(), "{\"id\":\"i\",\"name\":\"Trip\",\"count\":2}");
}

}  // namespace
}  // namespace vellora::catalog
