/*
 * Takes companion rows through their whole life against the fixture's store: written, read three
 * ways, replaced, removed, and dropped along with a forgotten root. Two roots with one photo each
 * show that a folder lookup stays within its folder.
 */
#include "internal/catalog/companions.h"

#include <gtest/gtest.h>

#include "internal/base/uuid.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/test_store.h"

namespace vellora::catalog {
namespace {

class CompanionsTest : public CatalogTest {
 protected:
  // Saves a ready photo directly under its root and returns its new ID. The name is what follows
  // the last slash, "a.jpg" for "/p/a.jpg", and doubles as the relative path.
  std::string AddPhoto(const std::string& root_id, const std::string& path) {
    Photo photo{.id = NewUUID(),
                .path = path,
                .name = path.substr(path.rfind('/') + 1),
                .size = 1,
                .modified = 1,
                .digest = "d",
                .status = "ready"};
    // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns
    // a value.
    EXPECT_TRUE(SavePhoto(*store_, photo,
                          {.root_id = root_id, .photo_id = photo.id, .relative = photo.name}, ""));
    return photo.id;
  }
};

// A companion is written, read with its photo and below its folder, replaced,
// forgotten, and goes when its photo goes.
TEST_F(CompanionsTest, ACompanionGoesWithItsPhoto) {
  Root root = AddRoot(*store_, {.id = NewUUID(), .path = "/p", .individual = false}).value();
  Root other = AddRoot(*store_, {.id = NewUUID(), .path = "/q", .individual = false}).value();
  std::string a = AddPhoto(root.id, "/p/a.jpg"), b = AddPhoto(other.id, "/q/b.jpg");
  Companion raw{.photo_id = a, .name = "a.CR3", .size = 10, .modified = 20, .digest = "e"};
  ASSERT_TRUE(SetCompanion(*store_, Context(), raw));
  ASSERT_TRUE(SetCompanion(*store_, Context(), {.photo_id = b, .name = "b.nef"}));

  EXPECT_EQ(GetPhoto(*store_, a, Context()).value().companion, "a.CR3");
  EXPECT_EQ(CompanionOf(*store_, Context(), a).value(), raw);
  auto below = CompanionsBelow(*store_, Context(), "/p").value();
  // The companion of /q/b.jpg exists by now, so a size of 1 proves the range left it out.
  ASSERT_EQ(below.size(), 1u);
  EXPECT_EQ(below.at("/p/a.jpg"), raw);

  // Same photo ID with a new size, which goes through the update half of the upsert.
  raw.size = 11;
  ASSERT_TRUE(SetCompanion(*store_, Context(), raw));
  EXPECT_EQ(CompanionOf(*store_, Context(), a).value().size, 11);
  ASSERT_TRUE(RemoveCompanion(*store_, Context(), a));
  EXPECT_TRUE(CompanionOf(*store_, Context(), a).error().IsNotFound());
  EXPECT_EQ(GetPhoto(*store_, a, Context()).value().companion, "");

  // No RemoveCompanion call for b: its row has to go as a result of forgetting the root.
  ASSERT_TRUE(ForgetRoot(*store_, other.id));
  Exec("SELECT 1");
  EXPECT_TRUE(CompanionOf(*store_, Context(), b).error().IsNotFound());
}

}  // namespace
}  // namespace vellora::catalog
