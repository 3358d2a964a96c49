/*
 * Checks the photo search against a real store: the order of the three ways of matching, that a
 * photo comes once, the limit, and the refused texts. The fixture inserts photos by SQL and tags
 * them through ReplaceTags; Find then flattens each result to a short string, so that a whole
 * result list can be compared at once.
 */
#include "internal/catalog/find.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/uuid.h"
#include "internal/catalog/tags.h"
#include "internal/catalog/test_store.h"

namespace vellora::catalog {
namespace {

using ::testing::ElementsAreArray;

class FindTest : public CatalogTest {
 protected:
  // The name goes straight into the SQL text, so it must not hold a single quote. The ID is
  // random, so tests should rely on the order of names, not of IDs.
  std::string Photo(const std::string& name) {
    std::string id = NewUUID();
    Exec(
        "INSERT INTO photos (id, path, path_key, name, size, modified, digest, status, problem, "
        "metadata, processed) VALUES ('" +
        id + "', '/p/" + name + "', '/p/" + name + "', '" + name +
        "', 1, 1, '', 'ready', '', '{}', 1)");
    return id;
  }
  // The type is written catalog::Tag because this method's name hides it inside the class.
  void Tag(const std::string& photo, const std::string& source, std::vector<catalog::Tag> tags) {
    auto done = ReplaceTags(*store_, photo, source, "r1", tags, Context());
    ASSERT_TRUE(done) << done.error().message();
  }
  // "name:photo" for each match, in order.
  std::vector<std::string> Find(const std::string& text, int64_t limit = 50) {
    auto found = FindPhotos(*store_, text, limit, Context());
    // EXPECT does not end the helper, so the result is tested again before it is read; a failed
    // search returns an empty list but still fails the test.
    EXPECT_TRUE(found) << found.error().message();
    std::vector<std::string> out;
    if (found) {
      for (const auto& f : *found) out.push_back(f.match + ":" + f.name);
    }
    return out;
  }
};

TEST_F(FindTest, NamesThenTagsThenTextEachPhotoOnce) {
  std::string harbour = Photo("Harbour at dawn.jpg");
  std::string boat = Photo("IMG_0001.jpg");
  std::string sign = Photo("IMG_0002.jpg");
  std::string both = Photo("IMG_0003.jpg");
  std::string faces = Photo("IMG_0004.jpg");
  Tag(boat, "classification", {{.name = "harbour", .confidence = 0.8}});
  Tag(harbour, "classification", {{.name = "harbour", .confidence = 0.8}});
  Tag(sign, "text", {{.name = "text detected", .confidence = 0.9, .text = "Old Harbour Road"}});
  Tag(both, "classification", {{.name = "Harbour", .confidence = 0.5}});
  Tag(both, "text", {{.name = "text detected", .confidence = 0.9, .text = "harbour"}});
  Tag(faces, "face", {{.name = "face", .confidence = 0.9}, {.name = "faces", .confidence = 0.9}});

  struct Case {
    std::string text;
    int64_t limit;
    std::vector<std::string> want;
  };
  // For "harbour", the first photo matches by name and tag but is listed by name only, and
  // IMG_0003 matches by tag and text but is listed as a tag. IMG_0002 has the word only in its
  // text, so it comes last. "img_000" fits four names and stops at its limit of 3.
  const Case cases[] = {
      {"harbour",
       50,
       {"name:Harbour at dawn.jpg", "tag:IMG_0001.jpg", "tag:IMG_0003.jpg", "text:IMG_0002.jpg"}},
      {"  HARBOUR ", 2, {"name:Harbour at dawn.jpg", "tag:IMG_0001.jpg"}},
      {"old harbour", 50, {"text:IMG_0002.jpg"}},
      {"img_000", 3, {"name:IMG_0001.jpg", "name:IMG_0002.jpg", "name:IMG_0003.jpg"}},
      // The per-face tags are not found; the summary tag is.
      {"face", 50, {"tag:IMG_0004.jpg"}},
      {"lighthouse", 50, {}},
      {"harbour", 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Find(c.text, c.limit), ElementsAreArray(c.want)) << c.text;
  }
  auto found = FindPhotos(*store_, "road", 5, Context());
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].id, sign);
  EXPECT_EQ((*found)[0].path, "/p/IMG_0002.jpg");
  // Three words are fewer than the snippet's 16 tokens, so the text comes back whole, without an
  // ellipsis.
  EXPECT_EQ((*found)[0].detail, "Old Harbour Road");
}

TEST_F(FindTest, RefusesEmptyAndOverlongText) {
  // Spaces alone trim to an empty text, and 513 bytes is one over the maximum.
  for (const std::string& text : {std::string("   "), std::string(513, 'a')}) {
    auto found = FindPhotos(*store_, text, 10, Context());
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(), "enter a search of up to 512 bytes");
  }
}

}  // namespace
}  // namespace vellora::catalog
