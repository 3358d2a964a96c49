/*
 * Tests how a duplicate group gets its key and how decisions on groups are stored, replaced,
 * undone and dropped. The fixture inserts three photos with known digests and computes the key of
 * the group made of the first two, leaving the third as an outsider. Tests then change or delete
 * photo rows directly in the database, to show that a decision is accepted only while the key
 * still matches the photos.
 */
#include "internal/catalog/duplicates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/catalog/test_store.h"
#include "internal/media/digest.h"

namespace vellora::catalog {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// The IDs sort in the order kA, kB, kC, which the expected hash below relies on because members
// are hashed by ID.
constexpr char kA[] = "0a000000-0000-4000-8000-000000000001";
constexpr char kB[] = "0b000000-0000-4000-8000-000000000002";
constexpr char kC[] = "0c000000-0000-4000-8000-000000000003";

TEST(DuplicateKeyTest, HashesTheMembersByIdWhateverTheirOrder) {
  std::string key = DuplicateKey({{kB, "d2"}, {kA, "d1"}});
  EXPECT_EQ(key, DuplicateKey({{kA, "d1"}, {kB, "d2"}}));
  // Spells out the hashed bytes: ID, zero, digest, zero, for each member in turn. The zero is
  // added as a char because a "\0" literal would append nothing.
  EXPECT_EQ(key, media::SHA(std::string(kA) + '\0' + "d1" + '\0' + kB + '\0' + "d2" + '\0'));
  EXPECT_NE(key, DuplicateKey({{kA, "d1"}, {kB, "d3"}})) << "content changed";
  EXPECT_NE(key, DuplicateKey({{kA, "d1"}, {kB, "d2"}, {kC, "d3"}})) << "membership changed";
  // The separators keep the pieces apart.
  EXPECT_NE(DuplicateKey({{"ab", "c"}}), DuplicateKey({{"a", "bc"}}));
}

class DuplicatesTest : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    // Each photo's digest is "digest-" followed by its ID, so a test can work out the key of any
    // group without reading the database.
    for (const char* id : {kA, kB, kC}) {
      Exec(std::string("INSERT INTO photos (id, path, path_key, name, size, modified, digest, "
                       "status, problem, "
                       "metadata, processed) VALUES ('") +
           id + "', '/p/" + id + "', '/p/" + id + "', 'x.jpg', 1, 1, 'digest-" + id +
           "', 'ready', '', '{}', 1)");
    }
    // Covers kA and kB only. Tests that pass kC use it as a photo from outside this group.
    key_ = DuplicateKey({{kA, std::string("digest-") + kA}, {kB, std::string("digest-") + kB}});
  }
  // Flattens a status to one string, so that a table can list successes and failures side by side.
  std::string Message(const Status& s) { return s ? "ok" : s.error().message(); }

  std::string key_;
};

// All cases use the key of kA and kB. A group needs two different photos, keep needs a keeper
// among them, and dismiss must not name one. With kA and kC the selection is well formed but
// hashes to another key, so the answer is that the photos changed.
TEST_F(DuplicatesTest, RefusesDecisionsThatDoNotFitTheGroup) {
  const std::string refused = "choose a keeper from the group or dismiss the group";
  struct Case {
    std::vector<std::string> ids;
    DuplicateDecision decision;
    std::string message;
  } cases[] = {
      {{kA}, {"dismiss", ""}, refused},
      {{kA, kB}, {"keep", ""}, refused},
      {{kA, kB}, {"keep", kC}, refused},
      {{kA, kB}, {"dismiss", kA}, refused},
      {{kA, kB}, {"delete", kA}, refused},
      {{kA, "not-an-id"}, {"keep", kA}, "invalid photo selection"},
      {{kA, kA}, {"dismiss", ""}, "invalid photo selection"},
      {{kA, kC}, {"dismiss", ""}, "the photos changed; scan for duplicates again"},
      {{kA, kB}, {"keep", kB}, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Message(ReviewDuplicate(*store_, key_, c.ids, c.decision)), c.message)
        << c.decision.action << " " << c.ids.size();
  }
}

// The photos are passed in either order under the same key, so the second decision replaces the
// first rather than adding an entry.
TEST_F(DuplicatesTest, StoresReplacesAndUndoesDecisions) {
  EXPECT_THAT(*DuplicateReviews(*store_, Context()), IsEmpty());
  ASSERT_TRUE(ReviewDuplicate(*store_, key_, {kB, kA}, {"keep", kA}));
  auto reviews = DuplicateReviews(*store_, Context()).value();
  ASSERT_EQ(reviews.size(), 1u);
  EXPECT_EQ(reviews[key_].action, "keep");
  EXPECT_EQ(reviews[key_].keeper, kA);

  ASSERT_TRUE(ReviewDuplicate(*store_, key_, {kA, kB}, {"dismiss", ""}));
  reviews = DuplicateReviews(*store_, Context()).value();
  ASSERT_EQ(reviews.size(), 1u);
  EXPECT_EQ(reviews[key_].action, "dismiss");
  EXPECT_EQ(reviews[key_].keeper, "");

  ASSERT_TRUE(UndoDuplicate(*store_, key_));
  EXPECT_THAT(*DuplicateReviews(*store_, Context()), IsEmpty());
  EXPECT_TRUE(UndoDuplicate(*store_, key_)) << "no decision is no error";
}

// A changed digest and a missing photo give the same message, and neither attempt leaves a
// decision behind.
TEST_F(DuplicatesTest, ChangedContentOrMissingPhotosInvalidateTheKey) {
  Exec(std::string("UPDATE photos SET digest = 'new content' WHERE id = '") + kB + "'");
  EXPECT_EQ(Message(ReviewDuplicate(*store_, key_, {kA, kB}, {"keep", kA})),
            "the photos changed; scan for duplicates again");
  Exec(std::string("DELETE FROM photos WHERE id = '") + kB + "'");
  EXPECT_EQ(Message(ReviewDuplicate(*store_, key_, {kA, kB}, {"keep", kA})),
            "the photos changed; scan for duplicates again");
  EXPECT_THAT(*DuplicateReviews(*store_, Context()), IsEmpty());
}

// Deleting kA takes with it the decision that keeps kA. The dismissed group of kB and kC has no
// keeper and does not contain kA, so it stays.
TEST_F(DuplicatesTest, ADecisionGoesWithItsKeeper) {
  std::string other =
      DuplicateKey({{kB, std::string("digest-") + kB}, {kC, std::string("digest-") + kC}});
  ASSERT_TRUE(ReviewDuplicate(*store_, key_, {kA, kB}, {"keep", kA}));
  ASSERT_TRUE(ReviewDuplicate(*store_, other, {kB, kC}, {"dismiss", ""}));
  Exec(std::string("DELETE FROM photos WHERE id = '") + kA + "'");
  EXPECT_THAT(*DuplicateReviews(*store_, Context()),
              ElementsAre(Pair(other, ::testing::Field(&DuplicateDecision::action, "dismiss"))));
}

}  // namespace
}  // namespace vellora::catalog
