/*
 * Runs photo filters against a small seeded catalog and compares the photos, or their embeddings,
 * that come back. The fixture seeds the store before each test, and Matching turns a Filter into
 * SQL through filterSQL and runs it over photos under the alias p that the condition text expects.
 * One test walks a table of filters with the IDs each should leave; the other applies filters to
 * embeddings, both loaded at once and streamed row by row. The expected values rest on the seeded
 * rows, so a change to the seed must be followed through both tests.
 */
#include "internal/catalog/filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/catalog/embeddings.h"
#include "internal/catalog/test_store.h"

namespace vellora::catalog {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The three photos differ so that a filter can tell them apart: p1 has the category and two tags,
// p2 is in the album and shares the tag "sea", and p3 has a name with a non-ASCII capital and the
// tag "Sea".
class FilterTest : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    // Job j has one categorized item and two failed ones. The last failed item has no photo, so a
    // filter on failures can yield only p2.
    Exec(R"sql(
      INSERT INTO categories VALUES ('c', 'mine', 'mine', 'q', 99, 1, 1);
      INSERT INTO photos (id, path, path_key, name, size, modified, digest, status, problem,
                          metadata, processed, category_id)
      VALUES ('p1', '/a/Beach.JPG', '/a/Beach.JPG', 'Beach.JPG', 1, 1, 'd1', 'ready', '', '{}', 1, 'c'),
             ('p2', '/a/beach2.jpg', '/a/beach2.jpg', 'beach2.jpg', 1, 1, 'd2', 'ready', '', '{}', 1, NULL),
             ('p3', '/a/Ärger.jpg', '/a/Ärger.jpg', 'Ärger.jpg', 1, 1, 'd3', 'ready', '', '{}', 1, NULL);
      INSERT INTO albums VALUES ('al', 'trip', 'trip');
      INSERT INTO album_photos VALUES ('al', 'p2');
      INSERT INTO tags VALUES ('p1', 'scene', 'sea', 1, '', ''), ('p1', 'scene', 'sky', 1, '', ''),
                              ('p2', 'scene', 'sea', 1, '', ''), ('p3', 'scene', 'Sea', 1, '', '');
      INSERT INTO jobs (id, kind, target, state, started) VALUES ('j', 'categorize', 'null', 'completed', 1);
      INSERT INTO categorize_runs VALUES ('j', 's', 'm', 0, 0, 1, '[]', '[]', '[]', 1);
      INSERT INTO categorize_items (job_id, seq, path, name, root_ids, existing_id, photo_id, state,
                                    category_id)
      VALUES ('j', 0, '/a/Beach.JPG', 'Beach.JPG', '[]', '', 'p1', 'categorized', 'c'),
             ('j', 1, '/a/beach2.jpg', 'beach2.jpg', '[]', '', 'p2', 'failed', ''),
             ('j', 2, '/a/gone.jpg', 'gone.jpg', '[]', '', NULL, 'failed', '');
    )sql");
  }

  std::vector<std::string> Matching(const Filter& f) {
    // Kept in a local until the rows are read, because the arguments refer to storage that the
    // condition owns.
    SqlCondition c = filterSQL(f);
    auto lease = store_->Acquire();
    auto rows = lease->Query("SELECT p.id FROM photos p" + c.text + " ORDER BY p.id", c.args);
    // EXPECT rather than ASSERT, since ASSERT needs a function that returns void; the loop below
    // checks rows again and is skipped after a failure.
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> ids;
    while (rows && *rows->Next()) ids.push_back(rows->Text(0));
    return ids;
  }
};

TEST_F(FilterTest, EachFieldNarrowsThePhotos) {
  // Thirty-nine tags "x", which no photo has, and one "sea" in 36th place. If that tag counted, p1
  // and p2 would match; the expected empty list shows that it is cut off.
  std::vector<std::string> forty(40, "x");
  forty[35] = "sea";  // past the first 32: ignored
  struct Case {
    const char* name;
    Filter filter;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing set", {}, {"p1", "p2", "p3"}},
      {"category", {.category = "c"}, {"p1"}},
      {"uncategorized", {.category = "uncategorized"}, {"p2", "p3"}},
      {"album", {.album = "al"}, {"p2"}},
      {"name in capitals", {.name = "BEACH"}, {"p1", "p2"}},
      {"non-ASCII case does not fold", {.name = "ärger"}, {}},
      {"any tag", {.tags = {"sky", "sea"}}, {"p1", "p2"}},
      {"all tags", {.tags = {"sky", "sea"}, .all_tags = true}, {"p1"}},
      {"repeats and empties", {.tags = {"sky", "", "sky"}, .all_tags = true}, {"p1"}},
      {"case-sensitive tags", {.tags = {"Sea"}}, {"p3"}},
      {"only the first 32 tags", {.tags = forty}, {}},
      {"run", {.run_id = "j"}, {"p1", "p2"}},
      {"exportable outcome", {.run_id = "j", .outcome = "exportable"}, {"p1"}},
      {"failed outcome", {.run_id = "j", .outcome = "failed"}, {"p2"}},
      {"run category", {.run_id = "j", .run_category = "c"}, {"p1"}},
      {"outcome without a run", {.outcome = "failed"}, {}},
  };
  // The case's name is printed on a mismatch, as all cases share this one line.
  for (const Case& c : cases) EXPECT_THAT(Matching(c.filter), ElementsAreArray(c.want)) << c.name;
}

TEST_F(FilterTest, EmbeddingsOfASpaceThroughTheFilter) {
  ASSERT_TRUE(PutEmbedding(*store_, "p1", "s", "one"));
  ASSERT_TRUE(PutEmbedding(*store_, "p2", "t", "two"));
  ASSERT_TRUE(PutEmbedding(*store_, "p3", "s", "three"));
  // Only p1 and p3 have an embedding in space "s"; p2's is in "t", hence two results.
  auto all = Embeddings(*store_, "s", {});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, "p1");
  EXPECT_EQ((*all)[0].name, "Beach.JPG");
  EXPECT_EQ((*all)[0].category, "c");
  EXPECT_EQ((*all)[0].data, "one");
  EXPECT_EQ((*all)[0].digest, "d1");
  auto tagged = Embeddings(*store_, "s", {.tags = {"Sea"}});
  ASSERT_EQ(tagged->size(), 1u);
  EXPECT_EQ((*tagged)[0].id, "p3");
  // Category c holds only p1, whose embedding is in space "s", so nothing is left in "t".
  EXPECT_THAT(*Embeddings(*store_, "t", {.category = "c"}), ElementsAre());

  // Streamed: the same rows (in any order), and the reader's failure ends it.
  for (const Filter& filter : {Filter{}, Filter{.tags = {"Sea"}}, Filter{.category = "c"}}) {
    std::vector<std::string> streamed, loaded;
    ASSERT_TRUE(ReadEmbeddings(*store_, "s", filter, Context(),
                               [&](std::string_view id, std::string_view name, Blob data) {
                                 // Builds the same "id name data" text as the loop over the loaded
                                 // embeddings, so that the two lists can be compared as strings.
                                 streamed.push_back(std::string(id) + " " + std::string(name) +
                                                    " " + BlobText(data));
                                 return Ok();
                               }));
    auto embeddings = Embeddings(*store_, "s", filter);
    ASSERT_TRUE(embeddings);
    for (const auto& e : *embeddings) loaded.push_back(e.id + " " + e.name + " " + e.data);
    EXPECT_THAT(streamed, ::testing::UnorderedElementsAreArray(loaded));
  }
  // Space "s" has two embeddings, so a single call proves that reading stops at the first failure
  // and passes that error on.
  int calls = 0;
  Status stopped = ReadEmbeddings(*store_, "s", {}, Context(), [&](auto, auto, auto) {
    ++calls;
    return Status(Fail("enough"));
  });
  EXPECT_EQ(stopped.error().message(), "enough");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace vellora::catalog
