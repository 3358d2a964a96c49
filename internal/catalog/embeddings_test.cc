#include "internal/catalog/embeddings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "internal/catalog/runs.h"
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

  // From here both p1 and p2 are in "new", so the batches below can show the order, the exclusive
  // `after` and the limit.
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

// Read in steps (this many rows make several), each row comes once with the
// counter of the snapshot; a write by another connection between the steps
// starts the reading over, and what comes after the last start is the
// catalog after that write.
TEST_F(EmbeddingsTest, ASpaceIsReadInStepsAsOneSnapshot) {
  Exec(R"sql(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8200)
    INSERT INTO photos (id, path, path_key, name, size, modified, digest, status, problem,
                        metadata, processed)
    SELECT 'x' || i, '/x/' || i, '/x/' || i, i || '.jpg', 1, 1, 'd', 'ready', '', '{}', 1 FROM n;
    INSERT INTO embeddings (photo_id, space, data)
    SELECT id, 's', CAST('aaaa' AS BLOB) FROM photos WHERE id LIKE 'x%';
  )sql");
  ASSERT_TRUE(PutEmbedding(*store_, "p1", "other", "zzzz"));
  auto other = connect(dir_.path(), false);
  ASSERT_TRUE(other) << other.error().message();
  for (bool write : {false, true}) {
    int starts = 0;
    std::map<std::string, std::string> seen;
    size_t rows = 0;
    bool written = false;
    auto version = ReadSpace(
        *store_, "s", Context(),
        [&](int64_t count) {
          EXPECT_EQ(count, 8200);
          ++starts;
          seen.clear();
          rows = 0;
        },
        [&](std::string_view id, Blob data) -> Status {
          seen[std::string(id)] =
              std::string(reinterpret_cast<const char*>(data.data()), data.size());
          ++rows;
          if (write && !written) {
            written = true;
            auto lease = other->Acquire();
            if (!lease) return Fail(lease.error());
            if (auto s = lease->Script("UPDATE embeddings SET data = CAST('bbbb' AS BLOB) "
                                       "WHERE photo_id = 'x8199'");
                !s)
              return s;
          }
          return Ok();
        });
    ASSERT_TRUE(version) << version.error().message();
    EXPECT_EQ(*version, GetReviewVersion(*store_)->embeddings);
    EXPECT_EQ(starts, write ? 2 : 1);
    EXPECT_EQ(rows, 8200u);
    ASSERT_EQ(seen.size(), 8200u);
    EXPECT_EQ(seen["x8199"], write ? "bbbb" : "aaaa");
    EXPECT_EQ(seen.count("p1"), 0u);
  }
  ASSERT_TRUE(other->Close());
}

// Between two steps of the size asked, with the rows read so far, the
// connection is free: the catalog answers there, a write there starts the
// reading over, and a failure there ends it with that failure.
TEST_F(EmbeddingsTest, BetweenItsStepsTheConnectionIsFree) {
  for (const char* id : {"p1", "p2", "p3"}) ASSERT_TRUE(PutEmbedding(*store_, id, "s", "aaaa"));
  std::vector<int64_t> between;
  int starts = 0;
  size_t rows = 0;
  auto version = ReadSpace(
      *store_, "s", Context(),
      [&](int64_t count) {
        EXPECT_EQ(count, 3);
        ++starts;
        rows = 0;
      },
      [&](std::string_view, Blob) -> Status {
        ++rows;
        return Ok();
      },
      {.rows = 2, .between = [&](int64_t read) -> Status {
         between.push_back(read);
         // Held here, the connection would refuse this thread.
         auto counter = GetReviewVersion(*store_);
         if (!counter) return Fail(counter.error());
         if (between.size() == 1) return PutEmbedding(*store_, "p3", "s", "bbbb");
         return Ok();
       }});
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_EQ(*version, GetReviewVersion(*store_)->embeddings);
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(rows, 3u);
  // Two rows, then the write, which the next step sees: from the start,
  // two rows and the third in a step of its own.
  EXPECT_EQ(between, (std::vector<int64_t>{2, 2}));

  auto stopped = ReadSpace(
      *store_, "s", Context(), [](int64_t) {}, [](std::string_view, Blob) { return Ok(); },
      {.rows = 1, .between = [](int64_t) -> Status { return Fail("held"); }});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "held");
}

}  // namespace
}  // namespace vellora::catalog
