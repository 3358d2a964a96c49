#include "internal/catalog/embeddings.h"

#include <gtest/gtest.h>

#include "internal/catalog/test_store.h"

namespace vellora::catalog {
namespace {

class EmbeddingsTest : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    Exec(R"sql(
      INSERT INTO roots VALUES ('r', '/pics', '/pics', 0);
      INSERT INTO categories VALUES ('c', 'mine', 'mine', 'q', 99, 1, 1);
      INSERT INTO photos (id, path, path_key, name, size, modified, digest, status, problem,
                          metadata, processed, category_id, manual, distance, assigned_space)
      VALUES ('p1', '/pics/1.jpg', '/pics/1.jpg', '1.jpg', 1, 1, 'd1', 'ready', '', '{}', 1,
              'c', 0, 0.5, 'old'),
             ('p2', '/pics/2.jpg', '/pics/2.jpg', '2.jpg', 1, 1, 'd2', 'ready', '', '{}', 1,
              'c', 1, NULL, ''),
             ('p3', '/pics/3.jpg', '/pics/3.jpg', '3.jpg', 1, 1, 'd3', 'ready', '', '{}', 1,
              'c', 0, 0.7, 'new'),
             ('p4', '/pics/4.jpg', '/pics/4.jpg', '4.jpg', 1, 1, 'd4', 'unreadable', 'x', '{}', 1,
              NULL, 0, NULL, ''),
             ('p5', '/pics/5.jpg', '/pics/5.jpg', '5.jpg', 1, 1, 'd5', 'ready', '', '{}', 1,
              'c', 0, NULL, '');
      INSERT INTO root_photos VALUES ('r', 'p1', '1.jpg', 'j', 1), ('r', 'p2', '2.jpg', 'j', 1),
                                     ('r', 'p3', '3.jpg', 'j', 0), ('r', 'p4', '4.jpg', 'j', 1),
                                     ('r', 'p5', '5.jpg', 'j', 1);
    )sql");
  }
};

TEST_F(EmbeddingsTest, OnePerPhotoAndOnlyInItsSpace) {
  ASSERT_TRUE(PutEmbedding(*store_, "p1", "old", "aaaa"));
  ASSERT_TRUE(PutEmbedding(*store_, "p2", "new", "bbbb"));
  EXPECT_EQ(*GetEmbedding(*store_, "p1", "old"), "aaaa");
  EXPECT_TRUE(GetEmbedding(*store_, "p1", "new").error().IsNotFound());

  ASSERT_TRUE(PutEmbedding(*store_, "p1", "new", "cccc"));  // replaces, space and all
  EXPECT_TRUE(GetEmbedding(*store_, "p1", "old").error().IsNotFound());
  auto batch = EmbeddingBatch(*store_, "new", "", 10);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[0].id, "p1");
  EXPECT_EQ((*batch)[0].data, "cccc");
  auto rest = EmbeddingBatch(*store_, "new", "p1", 10);
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0].id, "p2");
  EXPECT_EQ(EmbeddingBatch(*store_, "new", "", 1)->size(), 1u);
  EXPECT_FALSE(PutEmbedding(*store_, "missing", "new", "x"));  // foreign key
}

TEST_F(EmbeddingsTest, CoverageCountsReadyPresentPhotos) {
  ASSERT_TRUE(PutEmbedding(*store_, "p1", "s", "x"));
  ASSERT_TRUE(PutEmbedding(*store_, "p3", "s", "x"));  // not present: not eligible
  ASSERT_TRUE(PutEmbedding(*store_, "p2", "t", "x"));
  auto coverage = IndexCoverage(*store_, "s");
  ASSERT_TRUE(coverage);
  EXPECT_EQ(coverage->eligible, 3);
  EXPECT_EQ(coverage->indexed, 1);
}

// p5 is automatic but was made in no space, as a restored archive leaves it.
TEST_F(EmbeddingsTest, SwitchSpaceKeepsManualNewSpaceAndRestoredAssignments) {
  ASSERT_TRUE(SwitchSpace(*store_, "abc", "new"));
  auto lease = store_->Acquire();
  auto rows = lease->Query(
      "SELECT id, ifnull(category_id, '-'), ifnull(distance, -1), assigned_space FROM photos "
      "ORDER BY id");
  std::vector<std::string> seen;
  while (*rows->Next()) {
    seen.push_back(rows->Text(0) + " " + rows->Text(1) + " " + std::to_string(rows->Double(2)) +
                   " " + rows->Text(3));
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"p1 - -1.000000 ", "p2 c -1.000000 ", "p3 c 0.700000 new",
                                      "p4 - -1.000000 ", "p5 c -1.000000 "}));
  auto model = lease->QueryRow("SELECT value FROM settings WHERE key = 'model'");
  EXPECT_EQ(model->Text(0), "abc");
}

}  // namespace
}  // namespace vellora::catalog
