/*
 * Exercises the tag store end to end: tests insert bare photo rows with SQL, give them tags
 * through ReplaceTags, then read them back through the tag, summary, facet and text search calls.
 * A photo must exist before it is tagged, and OCR searches find only what text-source tags wrote
 * earlier in the same test. Expected lists are compared in order, so the tests also pin down
 * sorting. Error cases call SearchText directly, because the shared search helper treats an error
 * as a test failure.
 */
#include "internal/catalog/tags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/uuid.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/test_store.h"

namespace vellora::catalog {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class TagsTest : public CatalogTest {
 protected:
  // Inserts a ready photo and returns its new ID. The ID also serves as path and path key, so
  // photos stay distinct even with equal names. An empty category is stored as NULL, which makes
  // the photo uncategorized. Values are pasted into the SQL as they are, so a name must not
  // contain a single quote.
  std::string Photo(const std::string& name, const std::string& category = "") {
    std::string id = NewUUID();
    Exec(
        "INSERT INTO photos (id, path, path_key, name, size, modified, digest, status, problem, "
        "metadata, processed, category_id) VALUES ('" +
        id + "', '/p/" + id + "', '/p/" + id + "', '" + name +
        "', 1, 1, '', 'ready', '', '{}', 1, " + (category.empty() ? "NULL" : "'" + category + "'") +
        ")");
    return id;
  }
  void Replace(const std::string& photo, const std::string& source, std::vector<Tag> tags,
               const std::string& revision = "r1") {
    auto done = ReplaceTags(*store_, photo, source, revision, tags, Context());
    // A failed ASSERT leaves only this helper; the calling test is marked failed but carries on.
    ASSERT_TRUE(done) << done.error().message();
  }
  // One text-source tag is enough to build the photo's OCR document; a second call for the same
  // photo replaces that document.
  void Text(const std::string& photo, const std::string& text) {
    Replace(photo, "text", {{.name = "text detected", .confidence = 0.9, .text = text}});
  }
  TextPage Search(const std::string& query, const std::string& mode = "ocr", Filter filter = {}) {
    auto page = SearchText(*store_, query, mode, filter, Context());
    EXPECT_TRUE(page) << page.error().message();
    // On an error the test has already failed, so an empty page is returned instead of reading a
    // missing value.
    return page ? *page : TextPage{};
  }
  // Keeps the order of the matches, so comparing the result checks ranking or paging as well as
  // membership.
  static std::vector<std::string> Ids(const TextPage& page) {
    std::vector<std::string> ids;
    for (const auto& m : page.matches) ids.push_back(m.id);
    return ids;
  }
};

TEST_F(TagsTest, ReplaceKeepsOtherSourcesAndRoundTripsBoxes) {
  std::string photo = Photo("a.jpg");
  Replace(photo, "animal", {{.name = "cat", .confidence = 0.7, .box = {0.1, 0.2, 0.3, 0.4}}});
  Replace(photo, "classification",
          {{.name = "beach", .confidence = 0.3}, {.name = "ocean", .confidence = 0.3}});
  // Replacing drops every earlier tag of this source, not just equal names: beach and ocean go,
  // snow comes, and the animal tag stays. That leaves two tags, cat (0.7) before snow (0.4).
  Replace(photo, "classification", {{.name = "snow", .confidence = 0.4}}, "r2");
  auto tags = Tags(*store_, photo, Context());
  ASSERT_TRUE(tags) << tags.error().message();
  ASSERT_EQ(tags->size(), 2u);
  EXPECT_EQ((*tags)[0].name, "cat");
  EXPECT_THAT((*tags)[0].box, ElementsAre(0.1, 0.2, 0.3, 0.4));
  EXPECT_EQ((*tags)[1].name, "snow");
  EXPECT_THAT((*tags)[1].box, IsEmpty());
  EXPECT_EQ(*TagRevision(*store_, photo, "classification", Context()), "r2");
  EXPECT_EQ(*TagRevision(*store_, photo, "animal", Context()), "r1");
  // No tagging was recorded for this source, which reads as an empty revision rather than an
  // error.
  EXPECT_EQ(*TagRevision(*store_, photo, "face", Context()), "");
}

TEST_F(TagsTest, OcrDocumentIsRebuiltAndDeletedWithTheTextTags) {
  std::string photo = Photo("a.jpg");
  Text(photo, "  harbour lights \n");
  EXPECT_THAT(Ids(Search("harbour lights")), ElementsAre(photo));
  Replace(photo, "text", {{.name = "text detected", .confidence = 0.8, .text = "morning tide"}});
  EXPECT_THAT(Ids(Search("harbour")), IsEmpty());
  TextPage found = Search("tide");
  EXPECT_THAT(Ids(found), ElementsAre(photo));
  EXPECT_EQ(found.matches[0].snippet, "morning tide");
  EXPECT_EQ(found.ocr, 1);
  // Texts that are blank once trimmed leave no document behind.
  Replace(photo, "text", {{.name = "text detected", .confidence = 0.8, .text = " \t\n"}});
  TextPage after = Search("tide");
  EXPECT_THAT(Ids(after), IsEmpty());
  // The zero count shows that the document itself is gone; an empty match list alone could also
  // mean that the word was not found.
  EXPECT_EQ(after.ocr, 0);
  // Other sources never touch the document.
  Text(photo, "tide");
  // An empty tag list would delete the document if the rebuild ran for this source too, so the
  // search below proves that it does not.
  Replace(photo, "animal", {});
  EXPECT_THAT(Ids(Search("tide")), ElementsAre(photo));
}

TEST_F(TagsTest, HostileQueriesNeverReachTheFullTextSyntax) {
  // Both photos hold the same three words in a different order, so only a true phrase search tells
  // them apart.
  std::string exact = Photo("a.jpg"), apart = Photo("b.jpg");
  Text(exact, "red fox jumps");
  Text(apart, "red jumps fox");
  // Quotes, stars, operators and column filters are plain text: the words
  // between them make one phrase.
  struct Case {
    const char* query;
    std::vector<std::string> found;
  } cases[] = {
      {"\"red\" fox jumps*", {exact}},
      {"red:fox (jumps", {exact}},
      {"red-fox^jumps", {exact}},
      {"RED fox JUMPS", {exact}},
      {"red AND fox NOT jumps", {}},
      {"NEAR(red jumps)", {}},
      {"body:red fox", {}},
      {"jumps OR fox", {}},
  };
  // Operator words count as ordinary words of the phrase. "jumps OR fox" would find both photos as
  // an operator, but as the phrase "jumps or fox" it finds none.
  for (const Case& c : cases) EXPECT_EQ(Ids(Search(c.query)), c.found) << c.query;
  std::string words;
  // Builds w0 to w23, exactly the 24 words allowed; appending w24 makes 25 and must fail.
  for (int i = 0; i < 24; ++i) words += "w" + std::to_string(i) + " ";
  EXPECT_TRUE(SearchText(*store_, words, "ocr", {}, Context()));
  auto too_many = SearchText(*store_, words + "w24", "ocr", {}, Context());
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "enter a phrase of 1 to 24 words");
  // These queries are not blank, so they pass the length check, but they contain no word and fail
  // the word count instead.
  for (const char* query : {"\"*\"", "-- ..."}) {
    auto none = SearchText(*store_, query, "ocr", {}, Context());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "enter a phrase of 1 to 24 words");
  }
  // Spaces alone count as an empty query, and 513 bytes is one over the limit.
  EXPECT_EQ(SearchText(*store_, "   ", "ocr", {}, Context()).error().message(),
            "enter a search of up to 512 bytes");
  EXPECT_EQ(SearchText(*store_, std::string(513, 'a'), "ocr", {}, Context()).error().message(),
            "enter a search of up to 512 bytes");
  EXPECT_EQ(SearchText(*store_, "a", "tags", {}, Context()).error().message(),
            "unknown text search mode");
}

TEST_F(TagsTest, WordsAreLettersMarksAndDigits) {
  // The literals are split because a hex escape takes every hex digit that follows: without the
  // break, the "fe" or "5" would join the escape before it. The input shows that a mark stays
  // inside a word but cannot start one, and that an invalid byte ends a word.
  EXPECT_THAT(searchWords("Ca\xcc\x81"
                          "fe\xcc\x81 n\xc2\xba"
                          "5, \xcc\x81x \xe6\x9d\xb1\xe4\xba\xac\xff"
                          "2",
                          25),
              ElementsAre("Ca\xcc\x81"
                          "fe\xcc\x81",
                          "n\xc2\xba"
                          "5",
                          "x", "\xe6\x9d\xb1\xe4\xba\xac", "2"));
  EXPECT_THAT(searchWords("a b c", 2), ElementsAre("a", "b"));
}

TEST_F(TagsTest, PagingLimitsAndOrder) {
  std::vector<std::string> ids;
  for (int i = 0; i < 70; ++i) {
    // Starting at 100 keeps every number three digits long, so the names sort in numeric order.
    ids.push_back(Photo("shot" + std::to_string(100 + i) + ".jpg"));
    Text(ids.back(), "quay");
  }
  // Both a zero limit and one of 150 fall back to a page of 60, while the total still counts all
  // 70 matches.
  for (int64_t limit : {0, 150}) {
    Filter f{.limit = limit};
    TextPage page = Search("quay", "ocr", f);
    EXPECT_EQ(page.matches.size(), 60u) << limit;
    EXPECT_EQ(page.total, 70);
  }
  // A negative offset starts at the first match. All texts are equal, so this also checks that
  // tied photos keep the same order from one page size to another.
  TextPage first = Search("quay", "ocr", {.offset = -3, .limit = 5});
  TextPage all = Search("quay", "ocr", {.limit = 100});
  ASSERT_EQ(all.matches.size(), 70u);
  std::vector<std::string> all_ids = Ids(all);
  EXPECT_EQ(Ids(first), std::vector<std::string>(all_ids.begin(), all_ids.begin() + 5));
  // Name search: case-insensitive, by name; the filter's own name is ignored.
  TextPage names = Search("SHOT16", "filename", {.name = "nothing like it", .limit = 100});
  // Matches shot160 to shot169.
  EXPECT_EQ(names.total, 10);
  EXPECT_EQ(names.matches.front().name, "shot160.jpg");
  EXPECT_EQ(names.matches.front().snippet, "");
  EXPECT_EQ(names.ocr, 0);
}

TEST_F(TagsTest, SearchKeepsToTheFilter) {
  Exec(
      "INSERT INTO categories (id, name, name_key, query, position, clip, siglip) VALUES "
      "('c0000000-0000-4000-8000-000000000000', 'Signs', 'signs', 'q', 99, 1.3, 1.4)");
  std::string in = Photo("in.jpg", "c0000000-0000-4000-8000-000000000000"), out = Photo("out.jpg");
  Text(in, "exit");
  Text(out, "exit");
  EXPECT_THAT(Ids(Search("exit", "ocr", {.category = "c0000000-0000-4000-8000-000000000000"})),
              ElementsAre(in));
  // The special category value selects photos whose category is NULL.
  EXPECT_THAT(Ids(Search("exit", "ocr", {.category = "uncategorized"})), ElementsAre(out));
}

TEST_F(TagsTest, SummariesAndFacetsLeaveOutPerFaceTags) {
  std::string a = Photo("a.jpg"), b = Photo("b.jpg"), c = Photo("c.jpg");
  Replace(a, "face",
          {{.name = "face", .confidence = 0.9, .box = {0, 0, .1, .1}},
           {.name = "face", .confidence = 0.7, .box = {.5, .5, .1, .1}},
           {.name = "has 2 faces", .confidence = 0.8}});
  Replace(b, "classification",
          {{.name = "face", .confidence = 0.3}, {.name = "cat", .confidence = 0.4}});
  // Two boxes of the same name on one photo count as one photo, with the mean confidence (0.6 +
  // 0.8) / 2 = 0.7.
  Replace(c, "animal",
          {{.name = "Cat", .confidence = 0.6, .box = {0, 0, 1, 1}},
           {.name = "Cat", .confidence = 0.8, .box = {0, 0, .5, .5}}});
  Replace(a, "classification", {{.name = "cat", .confidence = 0.2}});

  auto summary = TagSummaries(*store_, Context());
  ASSERT_TRUE(summary) << summary.error().message();
  std::vector<std::string> rows;
  for (const auto& s : *summary)
    rows.push_back(s.name + "/" + s.source + "/" + std::to_string(s.count));
  // Only the tags named "face" from the face source are left out; the same name from the
  // classifier stays, as does "has 2 faces". Among equal counts, "Cat" comes first because
  // capitals sort before small letters.
  EXPECT_THAT(rows, ElementsAre("cat/classification/2", "Cat/animal/1", "face/classification/1",
                                "has 2 faces/face/1"));
  EXPECT_DOUBLE_EQ((*summary)[1].confidence, 0.7);

  // The search text is trimmed and ignores case, yet "cat" and "Cat" remain separate facets. The
  // filter's tag would match no photo if it were applied.
  auto facets = TagFacets(*store_, {.tags = {"nothing"}}, false, " CA ", Context());
  ASSERT_TRUE(facets) << facets.error().message();
  ASSERT_EQ(facets->size(), 2u);
  EXPECT_EQ((*facets)[0].name, "cat");
  EXPECT_EQ((*facets)[0].count, 2);
  EXPECT_EQ((*facets)[1].name, "Cat");
  auto every = TagFacets(*store_, {}, false, "", Context());
  std::vector<std::string> names;
  for (const auto& f : *every) names.push_back(f.name + "=" + std::to_string(f.count));
  EXPECT_THAT(names, ElementsAre("cat=2", "Cat=1", "face=1", "has 2 faces=1"));
  auto categorized = TagFacets(*store_, {}, true, "", Context());
  // No photo here was given a category, so nothing is left to count.
  EXPECT_THAT(*categorized, IsEmpty());

  auto by_photo = TagPhotos(*store_, {"face"}, Context());
  ASSERT_TRUE(by_photo);
  ASSERT_EQ(by_photo->size(), 1u);
  EXPECT_EQ(by_photo->at(a).size(), 2u);  // face and "has 2 faces", each once
  // An empty source list means no restriction, so all three photos appear.
  EXPECT_EQ(TagPhotos(*store_, {}, Context())->size(), 3u);
}

TEST_F(TagsTest, ClearRemovesTagsRecordsAndDocuments) {
  std::string a = Photo("a.jpg");
  Text(a, "dock");
  Replace(a, "animal", {{.name = "dog", .confidence = 0.6}});
  ASSERT_TRUE(ClearTags(*store_, Context()));
  EXPECT_THAT(*Tags(*store_, a, Context()), IsEmpty());
  EXPECT_EQ(*TagRevision(*store_, a, "text", Context()), "");
  EXPECT_EQ(Search("dock").ocr, 0);
  EXPECT_THAT(Ids(Search("dock")), IsEmpty());
  // Clearing removes what was derived from the photo, but the photo row itself must survive.
  EXPECT_TRUE(GetPhoto(*store_, a, Context()));
}

}  // namespace
}  // namespace vellora::catalog
