/*
 * Runs the category functions against a test store and compares results, error texts and exported
 * bytes with literal expectations. The fixture empties the category table first; its helpers then
 * create categories through SaveCategory, while photos, tags and thumbnails go in as plain SQL
 * rows, so a test can set up states without any import step. Changes are read back through
 * Categories, Examples, GetCategoryGallery or a direct count in the database. The tagged gallery
 * is also compared with a slower reference query over seeded random data, again after each of a
 * series of table changes.
 */
#include "internal/catalog/categories.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "internal/base/uuid.h"
#include "internal/catalog/definitions.h"
#include "internal/catalog/runs.h"
#include "internal/catalog/test_store.h"

namespace vellora::catalog {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Fixture whose helpers return IDs, so later steps can address the rows they made. Tests rely on
// starting without categories: they compare complete name lists and index results from 0.
class CategoriesTest : public CatalogTest {
 protected:
  // Starts from no categories at all.
  void SetUp() override {
    // The base set-up goes first, as the DELETE needs the store it prepares.
    CatalogTest::SetUp();
    Exec("DELETE FROM categories");
  }
  // Inserts through SaveCategory by leaving the ID empty, so names are trimmed and validated as in
  // real use. The default limits differ (1.3 and 1.4), which lets a mix-up of the two families
  // show.
  std::string Save(const std::string& name, double clip = 1.3, double siglip = 1.4,
                   const std::string& query = "a photo") {
    auto id = SaveCategory(*store_, {.id = "",
                                     .name = name,
                                     .query = query,
                                     .clip = clip,
                                     .siglip = siglip,
                                     .count = 0,
                                     .examples = {}});
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and cannot be used
    // in a function that returns a string. A failure is recorded and the caller gets an empty ID.
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : "";
  }
  // Names in stored position order, so comparing them with ElementsAre also checks the positions.
  std::vector<std::string> Names() {
    auto all = Categories(*store_, Context());
    EXPECT_TRUE(all) << all.error().message();
    std::vector<std::string> names;
    for (const Category& c : *all) names.push_back(c.name);
    return names;
  }
  // Reads the first column of the first row. A failed query gives -1, which no count can equal, so
  // the caller's comparison fails too.
  int64_t Count(const std::string& sql) {
    auto lease = store_->Acquire();
    auto row = lease->QueryRow(sql);
    return row ? row->Int(0) : -1;
  }
  // A photo with an optional category, thumbnail and tag, processed at `at`.
  std::string Photo(const std::string& category, int64_t at, bool thumb,
                    const std::string& tag = "") {
    // The fresh UUID also serves as path and path key, which keeps photos distinct although they
    // share the file name x.jpg.
    std::string id = NewUUID();
    // An empty category becomes SQL NULL, not an empty string, since uncategorized photos are
    // those with a NULL category_id. The values are joined into the statement as text, so
    // arguments must not contain a single quote.
    Exec(
        "INSERT INTO photos (id, path, path_key, name, size, modified, digest, status, problem, "
        "metadata, processed, category_id) VALUES ('" +
        id + "', '/p/" + id + "', '/p/" + id + "', 'x.jpg', 1, 1, '', 'ready', '', '{}', " +
        std::to_string(at) + ", " + (category.empty() ? "NULL" : "'" + category + "'") + ")");
    // One byte is enough, as the gallery tests depend on whether a thumbnail row exists and not on
    // its content.
    if (thumb) Exec("INSERT INTO thumbs (photo_id, data) VALUES ('" + id + "', x'ff')");
    if (!tag.empty()) {
      Exec("INSERT INTO tags (photo_id, source, name, confidence, text, box) VALUES ('" + id +
           "', 'scene', '" + tag + "', 0.9, '', '')");
    }
    return id;
  }
};

TEST_F(CategoriesTest, SaveInsertsAtTheEndAndUpdatesByID) {
  // The surrounding spaces must be gone in the list below. "beach" also stays before "Alps", which
  // shows that order comes from insertion and not from the alphabet.
  std::string a = Save("  beach  ");
  std::string b = Save("Alps");
  EXPECT_THAT(Names(), ElementsAre("beach", "Alps"));
  // Saving with an existing ID returns that same ID and keeps the position: the renamed category
  // is still at index 0 and b at index 1.
  auto updated = SaveCategory(*store_, {.id = a,
                                        .name = "sea",
                                        .query = " waves ",
                                        .clip = 1.2,
                                        .siglip = 1.3,
                                        .count = 0,
                                        .examples = {}});
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(*updated, a);
  auto all = Categories(*store_, Context());
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)[0].name, "sea");
  EXPECT_EQ((*all)[0].query, "waves");
  EXPECT_EQ((*all)[0].clip, 1.2);
  EXPECT_TRUE((*all)[0].examples.empty());
  EXPECT_EQ((*all)[1].id, b);

  // An unknown ID is an error and not an insert, so saving a category that was deleted meanwhile
  // does not bring it back.
  auto gone = SaveCategory(*store_, {.id = NewUUID(),
                                     .name = "x",
                                     .query = "q",
                                     .clip = 1,
                                     .siglip = 1,
                                     .count = 0,
                                     .examples = {}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "entry no longer exists or limit reached");
  // Names are unique regardless of letter case. The message quotes the stored spelling "Alps", not
  // the "ALPS" that was passed in.
  auto twice = SaveCategory(
      *store_,
      {.id = "", .name = "ALPS", .query = "q", .clip = 1, .siglip = 1, .count = 0, .examples = {}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "a category named \"Alps\" already exists");
  // The same rule holds for updates: a may not take b's name in another case.
  auto renamed = SaveCategory(
      *store_,
      {.id = a, .name = "alps", .query = "q", .clip = 1, .siglip = 1, .count = 0, .examples = {}});
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message(), "a category named \"Alps\" already exists");
  // The uniqueness check must leave out the row being updated, or this change of case would
  // collide with itself.
  auto recased = SaveCategory(
      *store_,
      {.id = b, .name = "ALPS", .query = "q", .clip = 1, .siglip = 1, .count = 0, .examples = {}});
  EXPECT_TRUE(recased) << "a category may change the case of its own name";
}

TEST_F(CategoriesTest, SaveRefusesInvalidCategoriesSayingWhy) {
  // Each row breaks one rule, so the reason in the message is unambiguous. Lengths and the upper
  // distance sit just past their limits: 121 bytes, 2049 bytes and 2.0001. A distance of 0 is
  // refused as well, so the lower bound is exclusive.
  struct Case {
    std::string name, query;
    double clip, siglip;
    std::string why;
  } cases[] = {
      {"Uncategorized", "q", 1, 1, "\"Uncategorized\" is kept for photos without a category"},
      {"   ", "q", 1, 1, "the name is empty"},
      {"a/b", "q", 1, 1, "the name may not contain \"/\""},
      {"Trips: 2024", "q", 1, 1, "the name may not contain \":\""},
      {"end.", "q", 1, 1, "the name may not begin or end with \".\""},
      {"tab\there", "q", 1, 1, "the name may not contain a control character"},
      {"com1", "q", 1, 1, "\"com1\" is reserved for a device"},
      {"ok", "  ", 1, 1, "the prompt is empty"},
      {"ok", std::string(2049, 'q'), 1, 1, "the prompt is longer than 2048 bytes"},
      {"ok", "q", 0, 1, "a distance is not between 0 and 2"},
      {"ok", "q", 1, 2.0001, "a distance is not between 0 and 2"},
      {std::string(121, 'n'), "q", 1, 1, "the name is longer than 120 bytes"},
  };
  for (const Case& c : cases) {
    auto saved = SaveCategory(*store_, {.id = "",
                                        .name = c.name,
                                        .query = c.query,
                                        .clip = c.clip,
                                        .siglip = c.siglip,
                                        .count = 0,
                                        .examples = {}});
    ASSERT_FALSE(saved) << c.name;
    // The general sentence is the same for each case; only the reason in parentheses differs.
    EXPECT_EQ(
        saved.error().message(),
        "enter a portable category name, a prompt, and distances between 0 and 2 (" + c.why + ")");
  }
  // The limits themselves are accepted: 120 bytes of name, 2048 bytes of prompt and a distance of
  // exactly 2.
  EXPECT_FALSE(Save(std::string(120, 'n'), 2, 2, std::string(2048, 'q')).empty());
}

TEST_F(CategoriesTest, CategoriesCountPhotosAndListExamples) {
  std::string a = Save("a");
  Save("b");
  Photo(a, 1, false);
  Photo(a, 2, false);
  // Belongs to no category, so it must not appear in either count: a has 2 and b has 0.
  Photo("", 3, false);
  ASSERT_TRUE(AddExample(*store_, a, "one.jpg", "bytes"));
  auto all = Categories(*store_, Context());
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)[0].count, 2);
  ASSERT_EQ((*all)[0].examples.size(), 1u);
  EXPECT_EQ((*all)[0].examples[0].name, "one.jpg");
  EXPECT_TRUE((*all)[0].examples[0].data.empty()) << "listings carry no image bytes";
  EXPECT_EQ((*all)[1].count, 0);
}

TEST_F(CategoriesTest, DeleteUncategorizesItsPhotosManualOrNot) {
  std::string a = Save("a");
  std::string manual = Photo(a, 1, false);
  // Makes the photo a manual assignment with a distance and a space, so that the check after the
  // deletion can see each of these fields being cleared. Without a WHERE clause it touches the one
  // photo there is.
  Exec("UPDATE photos SET manual = 1, distance = 0.5, assigned_space = 's'");
  ASSERT_TRUE(AddExample(*store_, a, "e.jpg", "x"));
  ASSERT_TRUE(DeleteCategory(*store_, a));
  // One row has to meet all four conditions at once, so a photo that lost its category but kept
  // its manual flag or distance would give 0.
  EXPECT_EQ(Count("SELECT count(*) FROM photos WHERE category_id IS NULL AND manual = 0 AND "
                  "distance IS NULL AND assigned_space = ''"),
            1);
  // The examples go with their category.
  EXPECT_EQ(Count("SELECT count(*) FROM examples"), 0);
  EXPECT_EQ(DeleteCategory(*store_, a).error().message(),
            "entry no longer exists or limit reached");
}

TEST_F(CategoriesTest, ResetBringsBackTheDefaultsAndDropsEveryAssignment) {
  std::string a = Save("mine");
  Photo(a, 1, false);
  Exec("UPDATE photos SET manual = 1");
  ASSERT_TRUE(ResetCategories(*store_));
  auto names = Names();
  // The default set has 35 entries, so "mine" is replaced and not kept beside them.
  ASSERT_EQ(names.size(), 35u);
  EXPECT_EQ(names.front(), "cats");
  EXPECT_EQ(names.back(), "screenshots");
  EXPECT_EQ(Count("SELECT count(*) FROM photos WHERE category_id IS NULL AND manual = 0"), 1);
}

TEST_F(CategoriesTest, ReorderIsAllOrNothing) {
  std::string a = Save("a"), b = Save("b"), c = Save("c");
  ASSERT_TRUE(Reorder(*store_, {c, a, b}));
  EXPECT_THAT(Names(), ElementsAre("c", "a", "b"));
  // The first two lists have the wrong length. {b, a, b} has the right length but repeats b and
  // leaves out c. The last one has three different IDs, one of them unknown and placed after the
  // valid b, so a move of b made before the error must not remain.
  struct Case {
    std::vector<std::string> ids;
    std::string message;
  } cases[] = {
      {{a, b}, "category list changed"},
      {{a, b, c, NewUUID()}, "category list changed"},
      {{b, a, b}, "category repeated"},
      {{b, NewUUID(), a}, "entry no longer exists or limit reached"},
  };
  for (const Case& t : cases) {
    auto s = Reorder(*store_, t.ids);
    ASSERT_FALSE(s) << t.message;
    EXPECT_EQ(s.error().message(), t.message);
    // Still the order set by the successful call above, checked after each refusal.
    EXPECT_THAT(Names(), ElementsAre("c", "a", "b")) << "positions unchanged";
  }
}

TEST_F(CategoriesTest, ReorderMovesTheRulesCounterSoOlderRunsCannotStart) {
  std::string a = Save("a"), b = Save("b");
  // Read after both saves, so the difference below comes from Reorder alone.
  auto before = GetReviewVersion(*store_);
  ASSERT_TRUE(before);
  ASSERT_TRUE(Reorder(*store_, {b, a}));
  auto after = GetReviewVersion(*store_);
  ASSERT_TRUE(after);
  // Swapping two categories gives both a new position, hence two steps of the counter.
  EXPECT_EQ(after->rules, before->rules + 2) << "one per changed row";
  // The spec carries the counter from before the reorder. CreateRun compares it with the current
  // one and refuses, so a run cannot start on rules that differ from those it was prepared with.
  RunSpec spec{.id = NewUUID(), .revision = before->rules};
  auto created = CreateRun(*store_, spec, {{.seq = 1, .path = "/p/a.jpg"}});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "category rules changed; preview the selection again");
}

TEST_F(CategoriesTest, ImportAddsOnlyNewNamesAndCountsThem) {
  Save("Cats", 1.1, 1.2);
  // The last argument is false, so maxDistance is read as the CLIP limit. "cats" matches the
  // stored "Cats" apart from case and is skipped, which leaves dogs as the one addition.
  auto added = ImportCategories(*store_,
                                "categories:\n"
                                "  - name: cats\n    query: other\n    maxDistance: 1.3\n"
                                "  - name: dogs\n    query: a dog\n    maxDistance: 1.28\n",
                                false);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(*added, 1);
  auto all = Categories(*store_, Context());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].query, "a photo") << "existing categories are not changed";
  EXPECT_EQ((*all)[0].clip, 1.1);
  EXPECT_EQ((*all)[1].name, "dogs");
  // The file gave dogs only a CLIP limit, so the import fills in the SigLIP 2 limit itself: 1.28
  // leads to 1.356.
  EXPECT_EQ((*all)[1].siglip, 1.356);

  // fish is valid and comes before the faulty entry, so it would be stored if entries were written
  // as they are read. The distance 2.5 is above the maximum of 2.
  auto bad = ImportCategories(*store_,
                              "categories:\n  - name: fish\n    query: q\n    maxDistance: 1.3\n"
                              "  - name: far\n    query: q\n    maxDistance: 2.5\n",
                              false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid or duplicated category \"far\"");
  // all was read before the bad import and still holds two categories, so equal sizes mean that
  // fish was not stored.
  EXPECT_EQ(all->size(), Names().size()) << "nothing of a bad file is added";
}

TEST_F(CategoriesTest, ExportWritesBlockStyleWithFourSpacesAndShortestNumbers) {
  // The comma is harmless in a block-style YAML value, so this text needs no quotes. 1.30 is
  // written as 1.3, and the 2 below without a decimal point.
  Save("cats", 1.30, 1.338, "a photo of a cat, kitten, or feline");
  // Needs quotes, as ": " would start a mapping and " #" a comment.
  Save("odd", 2, 1.25, "key: value # not a comment");
  // Unquoted, yes and true could be read back as booleans instead of strings.
  Save("yes", 1.25, 1.4, "true");
  auto clip = ExportCategories(*store_, false, Context());
  ASSERT_TRUE(clip) << clip.error().message();
  EXPECT_EQ(*clip,
            "categories:\n"
            "    - name: cats\n"
            "      query: a photo of a cat, kitten, or feline\n"
            "      maxDistance: 1.3\n"
            "    - name: odd\n"
            "      query: 'key: value # not a comment'\n"
            "      maxDistance: 2\n"
            "    - name: \"yes\"\n"
            "      query: \"true\"\n"
            "      maxDistance: 1.25\n");
  auto siglip = ExportCategories(*store_, true, Context());
  ASSERT_TRUE(siglip);
  EXPECT_THAT(*siglip, HasSubstr("maxDistance: 1.338\n"));
}

TEST(DefinitionsYAMLTest, ExportReadsBackAsTheSameDefinitions) {
  std::vector<Category> written;
  // Texts that YAML could take for something else when unquoted: indicators at the start, numbers,
  // dates, null, comments and mappings. Tabs, line breaks, backslashes and UTF-8 bytes have to
  // survive as well.
  for (std::string query :
       {"plain words", "- dash", "[brackets]", "it's",  "tab\tin",    "line\nbreak", "null",
        "0x1F",        "1e3",    "ends with:", "#hash", "\"quoted\"", "caf\xC3\xA9", "back\\slash",
        "2024-01-02",  "@at",    "%pct",       "a: b",  "x #y",       "{b}",         "12:30"}) {
    // The index makes each name unique, as the parser refuses duplicates, and each limit
    // different: n0 gets 1.00 and n20 gets 1.20. An entry out of place would therefore show.
    written.push_back({.id = "",
                       .name = "n" + std::to_string(written.size()),
                       .query = query,
                       .clip = 1.0 + double(written.size()) / 100,
                       .siglip = 1,
                       .count = 0,
                       .examples = {}});
  }
  // Both calls get false for siglip, so maxDistance means the CLIP limit when written and when
  // read.
  auto read = parseDefinitions(definitionsYAML(written, false), false);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->size(), written.size());
  for (size_t i = 0; i < written.size(); ++i) {
    EXPECT_EQ((*read)[i].query, written[i].query);
    // Exact equality is intended: the shortest number text must still parse to the same double.
    EXPECT_EQ((*read)[i].clip, written[i].clip);
  }
}

TEST_F(CategoriesTest, AnEleventhExampleIsRefusedUntilOneIsRemoved) {
  std::string a = Save("a");
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(
        AddExample(*store_, a, "e" + std::to_string(i) + ".jpg", "bytes" + std::to_string(i)));
  }
  auto eleventh = AddExample(*store_, a, "e10.jpg", "x");
  ASSERT_FALSE(eleventh);
  // A full category gives the same message as a missing entry.
  EXPECT_EQ(eleventh.error().message(), "entry no longer exists or limit reached");
  auto examples = Examples(*store_, a);
  ASSERT_TRUE(examples);
  ASSERT_EQ(examples->size(), 10u);
  EXPECT_EQ((*examples)[3].name, "e3.jpg") << "in insertion order";
  EXPECT_EQ(BlobText((*examples)[3].data), "bytes3");
  // examples is a list read earlier, so its IDs stay usable after the row is gone. Removing one
  // frees a place for the next add, and removing the same ID again is an error.
  ASSERT_TRUE(RemoveExample(*store_, (*examples)[0].id));
  EXPECT_TRUE(AddExample(*store_, a, "e10.jpg", "x"));
  EXPECT_EQ(RemoveExample(*store_, (*examples)[0].id).error().message(),
            "entry no longer exists or limit reached");
  // An unknown category has no examples and so is not stopped by the limit of ten; the database's
  // foreign key refuses the row instead.
  EXPECT_THAT(AddExample(*store_, NewUUID(), "e.jpg", "x").error().message(),
              HasSubstr("FOREIGN KEY"));
}

TEST_F(CategoriesTest, GalleryCoversPreferPhotosWithThumbnails) {
  std::string a = Save("alpha"), b = Save("beta"), c = Save("gamma");
  std::string older = Photo(a, 10, true);
  Photo(a, 20, false);  // newest, but without a thumbnail
  Photo(b, 30, false);
  // Without tags each photo of a category counts as a match, and gamma still gets a card although
  // it has no photos.
  auto gallery = GetCategoryGallery(*store_, "", "", "clip", {}, false, Context());
  ASSERT_TRUE(gallery) << gallery.error().message();
  ASSERT_EQ(gallery->cards.size(), 3u);
  const CategoryCover& first = gallery->cards[0];
  EXPECT_EQ(first.cover, older);
  // The time belongs to the photo chosen as cover, so it is 10 and not the 20 of the newer photo
  // without a thumbnail.
  EXPECT_EQ(first.cover_at, 10);
  EXPECT_EQ(first.count, 2);
  EXPECT_EQ(first.matches, 2);
  EXPECT_EQ(gallery->cards[1].cover, "") << "no match has a thumbnail";
  // With no cover to take the time from, the newest matching photo supplies it; a category without
  // photos gets 0.
  EXPECT_EQ(gallery->cards[1].cover_at, 30);
  EXPECT_EQ(gallery->cards[2].id, c);
  EXPECT_EQ(gallery->cards[2].cover_at, 0);
  EXPECT_EQ(gallery->total_categories, 3);
  EXPECT_EQ(gallery->total_photos, 3);
  EXPECT_EQ(gallery->matching_photos, 3);
}

TEST_F(CategoriesTest, GallerySortsSearchesAndFiltersByTags) {
  // The two limits order the categories differently, so sorting by the wrong family would be
  // noticed: by CLIP it is b, c, a and by SigLIP 2 it is c, a, b.
  std::string a = Save("alpha", 1.3, 1.2, "mountains"), b = Save("Beta", 1.1, 1.5, "sea");
  std::string c = Save("gamma", 1.2, 1.1, "sea shore");
  Photo(b, 1, true, "boat");
  Photo(b, 2, true, "wave");
  Photo(c, 3, true, "boat");
  Photo(a, 4, true);
  // Returns the card IDs in display order, which lets each line below check filter and sort
  // together.
  auto ids = [&](std::string_view search, std::string_view sort, std::string_view family,
                 const std::vector<std::string>& tags, bool all) {
    auto g = GetCategoryGallery(*store_, search, sort, family, tags, all, Context());
    EXPECT_TRUE(g) << g.error().message();
    std::vector<std::string> out;
    for (const auto& card : g->cards) out.push_back(card.id);
    return out;
  };
  // A plain byte comparison would put "Beta" first, because capitals come before small letters.
  EXPECT_THAT(ids("", "", "", {}, false), ElementsAre(a, b, c)) << "by lower-cased name";
  // b has two photos; a and c have one each, and their tie is broken by name.
  EXPECT_THAT(ids("", "count", "", {}, false), ElementsAre(b, a, c));
  EXPECT_THAT(ids("", "threshold", "", {}, false), ElementsAre(b, c, a));
  EXPECT_THAT(ids("", "threshold", "siglip2", {}, false), ElementsAre(c, a, b));
  // The search text is trimmed and compared without regard to case. It finds "sea" and "sea shore"
  // in the queries, since neither name contains it.
  EXPECT_THAT(ids("  SEA ", "", "", {}, false), ElementsAre(b, c)) << "query matches";
  EXPECT_THAT(ids("bet", "", "", {}, false), ElementsAre(b)) << "name matches";
  // b and c each have one photo tagged boat, so the name decides. alpha has a photo without that
  // tag and drops out.
  EXPECT_THAT(ids("", "count", "", {"boat"}, false), ElementsAre(b, c));
  // b has one photo with boat and another with wave. All tags must be on the same photo, so this
  // is no match.
  EXPECT_THAT(ids("", "", "", {"boat", "wave"}, true), ElementsAre()) << "no photo has both";

  auto tagged = GetCategoryGallery(*store_, "", "", "", {"kite"}, false, Context());
  ASSERT_TRUE(tagged);
  EXPECT_TRUE(tagged->cards.empty());
  // The totals ignore the filter; only the cards and matching_photos follow it.
  EXPECT_EQ(tagged->total_categories, 3);
  EXPECT_EQ(tagged->total_photos, 4);
  EXPECT_EQ(tagged->matching_photos, 0);

  auto boats = GetCategoryGallery(*store_, "", "", "", {"boat"}, false, Context());
  ASSERT_TRUE(boats);
  // matches counts the photos that pass the tag filter, count all photos of the category: one of
  // Beta's two carries boat.
  EXPECT_EQ(boats->cards[0].matches, 1);
  EXPECT_EQ(boats->cards[0].count, 2);
  EXPECT_EQ(boats->matching_photos, 2);
}

// Cards filtered by tags, in every sort and with a search, are those of
// the plain query over every categorized photo's tags, also after the tags,
// the photos and their thumbnails change.
TEST_F(CategoriesTest, TaggedCardsAreThoseOfThePlainQuery) {
  std::vector<std::string> categories = {Save("alpha", 1.3, 1.2), Save("Beta", 1.1, 1.5),
                                         Save("gamma", 1.2, 1.1), Save("delta", 1.2, 1.3)};
  // The fixed seed gives the same sequence of draws in each run.
  std::mt19937 rng(17);
  const std::vector<std::string> tags = {"sky", "sea", "dog"};
  std::vector<std::string> photos;
  for (int i = 0; i < 120; ++i) {
    // About one photo in five stays uncategorized, and such photos must not reach any card.
    const std::string category = rng() % 5 ? categories[rng() % 4] : "";
    // 120 photos share 30 possible times, so equal times are certain and the choice of cover also
    // depends on the tie-break by photo ID.
    photos.push_back(Photo(category, int64_t(rng() % 30), rng() % 3 != 0));
    for (const std::string& tag : tags) {
      if (rng() % 3 == 0) {
        Exec("INSERT INTO tags (photo_id, source, name, confidence, text, box) VALUES ('" +
             photos.back() + "', 'scene', '" + tag + "', 0.9, '', '')");
      }
    }
  }
  // Computes the expected cards by checking tags photo by photo, without relying on the gallery
  // code under test. names must not be empty, as the first name opens the parenthesis that is
  // closed after the loop.
  auto plain = [&](const std::string& search, const std::string& sort,
                   const std::vector<std::string>& names, bool all) {
    std::string condition;
    // For sea and dog with all set, this builds " AND (EXISTS … sea … AND EXISTS … dog …"; without
    // all, the second joint is OR.
    for (size_t i = 0; i < names.size(); ++i) {
      condition += i == 0 ? " AND (" : all ? " AND " : " OR ";
      condition +=
          "EXISTS (SELECT 1 FROM tags t WHERE t.photo_id = p.id AND t.name = '" + names[i] + "')";
    }
    condition += ")";
    // Shared by the match count, the cover and the newest time, so the three always speak of the
    // same photos. It refers to c.id and so works only inside the query over categories.
    const std::string matching = " FROM photos p WHERE p.category_id = c.id" + condition;
    // Name and ID follow as tie-breaks, which makes the order complete and lets the lists be
    // compared element by element.
    const std::string order = sort == "count"       ? "matches DESC, name_key, id"
                              : sort == "threshold" ? "cutoff, name_key, id"
                                                    : "name_key, id";
    auto lease = store_->Acquire().value();
    auto rows =
        lease
            .Query(
                "SELECT id, count, matches, ifnull(cover, ''), CASE WHEN cover IS NULL THEN "
                "ifnull(newest, 0) ELSE (SELECT processed FROM photos WHERE id = cover) END FROM "
                "(SELECT c.id, c.name_key, c.clip AS cutoff, (SELECT count(*) FROM photos a WHERE "
                "a.category_id = c.id) AS count, (SELECT count(*)" +
                    matching + ") AS matches, (SELECT p.id" + matching +
                    " AND EXISTS (SELECT 1 FROM thumbs t WHERE t.photo_id = p.id) ORDER BY "
                    "p.processed DESC, p.id LIMIT 1) AS cover, (SELECT max(p.processed)" +
                    matching +
                    ") AS newest FROM categories c WHERE (? = '' OR instr(c.name_key, "
                    "lower(?)) > 0)) WHERE matches > 0 ORDER BY " +
                    order,
                {search, search})
            .value();
    std::vector<std::string> cards;
    while (*rows.Next()) {
      // The fields and separators must stay the same as in the strings built from the gallery's
      // cards below.
      cards.push_back(rows.Text(0) + " " + std::to_string(rows.Int(1)) + " " +
                      std::to_string(rows.Int(2)) + " " + rows.Text(3) + " " +
                      std::to_string(rows.Int(4)));
    }
    return cards;
  };
  // Tries 18 combinations: two searches, three sorts and three tag filters. The text passed in
  // names the state of the tables when one fails.
  auto expect = [&](const std::string& when) {
    // "a" occurs in each of the four names. The reference looks only at names, while the gallery
    // also searches queries, and with this text both select the same categories.
    for (const std::string search : {"", "a"}) {
      for (const std::string sort : {"", "count", "threshold"}) {
        for (const auto& [names, all] : std::vector<std::pair<std::vector<std::string>, bool>>{
                 {{"sky"}, false}, {{"sky", "dog"}, false}, {{"sea", "dog"}, true}}) {
          auto gallery = GetCategoryGallery(*store_, search, sort, "clip", names, all, Context());
          ASSERT_TRUE(gallery) << gallery.error().message();
          std::vector<std::string> cards;
          int64_t matching = 0;
          for (const CategoryCover& c : gallery->cards) {
            cards.push_back(c.id + " " + std::to_string(c.count) + " " + std::to_string(c.matches) +
                            " " + c.cover + " " + std::to_string(c.cover_at));
            matching += c.matches;
          }
          EXPECT_EQ(cards, plain(search, sort, names, all))
              << when << ": " << search << " " << sort << " " << names[0] << " " << all;
          // The gallery's total must equal the sum over its own cards.
          EXPECT_EQ(gallery->matching_photos, matching);
        }
      }
    }
  };
  expect("as made");
  // Applied one after another without being undone, so each check sees the effects of the earlier
  // changes too. They go straight to the tables, so the cards have to follow the stored rows. The
  // time 40 lies above the random range of 0 to 29, which makes those photos the newest.
  const struct {
    const char* what;
    std::string sql;
  } changes[] = {
      {"tags removed", "DELETE FROM tags WHERE rowid % 4 = 0"},
      {"thumbnails removed", "DELETE FROM thumbs WHERE rowid % 3 = 0"},
      {"recategorized",
       "UPDATE photos SET category_id = '" + categories[0] + "' WHERE rowid % 5 = 1"},
      {"processed again", "UPDATE photos SET processed = 40 WHERE rowid % 7 = 2"},
      {"photos removed", "DELETE FROM photos WHERE rowid % 6 = 3"},
      {"category removed", "DELETE FROM categories WHERE id = '" + categories[1] + "'"},
  };
  for (const auto& change : changes) {
    Exec(change.sql);
    expect(change.what);
  }
}

TEST_F(CategoriesTest, JsonFormsUseThePageKeys) {
  // "<" must come out as an escape in the JSON, and the two image bytes must not come out at all.
  Category c{.id = "i",
             .name = "n<",
             .query = "q",
             .clip = 1.3,
             .siglip = 1.25,
             .count = 2,
             .examples = {{.id = "e", .name = "x.jpg", .data = {1, 2}}}};
  JsonWriter w;
  WriteCategories(w, {c});
  EXPECT_EQ(*std::move(w).Finish(),
            "[{\"id\":\"i\",\"name\":\"n\\u003c\",\"query\":\"q\",\"clip\":1.3,\"siglip\":1.25,"
            "\"count\":2,\"examples\":[{\"id\":\"e\",\"name\":\"x.jpg\"}]}]");
  // Finish consumes its writer, so the second form gets a new one.
  JsonWriter g;
  WriteCategoryGallery(g, {.cards = {{.id = "i",
                                      .name = "n",
                                      .query = "q",
                                      .count = 1,
                                      .matches = 1,
                                      .cutoff = 1.3,
                                      .cover = "p",
                                      .cover_at = 5}},
                           .total_categories = 1,
                           .total_photos = 1,
                           .matching_photos = 1});
  EXPECT_EQ(*std::move(g).Finish(),
            "{\"cards\":[{\"id\":\"i\",\"name\":\"n\",\"query\":\"q\",\"count\":1,\"matches\":1,"
            "\"cutoff\":1.3,\"cover\":\"p\",\"coverAt\":5}],\"totalCategories\":1,"
            "\"totalPhotos\":1,\"matchingPhotos\":1}");
}

}  // namespace
}  // namespace vellora::catalog
