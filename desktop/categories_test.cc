/*
 * Checks the category commands against a test library and the JSON of the records they return. The
 * fixture's tests call the commands directly, without the bridge, and script the file dialogs
 * through dialogs_.answers. Where vectors matter, a test creates colour categories, imports
 * flat-coloured photos, installs the pack and reindexes, in that order, because importing without
 * a pack leaves the photos without vectors. The last suite needs no library and compares encoded
 * records with golden files.
 */
#include "desktop/categories.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/records.h"
#include "desktop/test_contract.h"
#include "desktop/test_library.h"
#include "internal/catalog/embeddings.h"

namespace vellora::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Adds shortcuts to the library fixture, which brings the library, the photo folder and the
// scripted dialogs.
class CategoriesTest : public LibraryFixture {
 protected:
  CategoryCommands& commands() { return library_->categories(); }
  // Turns a status into a single string, so one comparison covers success ("ok") and the exact
  // text of a failure.
  std::string Message(const Status& s) { return s ? "ok" : s.error().message(); }
};

// Walks one photo through three states: no model, a model without a vector for the photo, and an
// indexed photo.
TEST_F(CategoriesTest, SuggestionsNeedThePhotosVectorOfTheActiveModel) {
  auto ids = ColourCategories({"red", "blue"});
  ImportPhotos({{"red.jpg", {230, 20, 30}}});
  std::string photo = PhotoNamed("red.jpg").id;
  EXPECT_THAT(commands().Suggestions(Context(), photo).value(), IsEmpty())
      << "no pack, no suggestions";

  // The photo was imported before the pack, so it has no vector in the pack's space until the
  // reindex below.
  InstallPack();
  auto missing = commands().Suggestions(Context(), photo);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "index this photo with the active model first");
  ASSERT_EQ(Finish(library_->models().Reindex()).state, "completed");
  auto suggestions = commands().Suggestions(Context(), photo).value();
  // Two categories exist, fewer than the limit of three, so both come back, and the red photo has
  // to be nearer to red.
  ASSERT_EQ(suggestions.size(), 2u);
  EXPECT_EQ(suggestions[0].id, ids["red"]);
  EXPECT_EQ(suggestions[1].id, ids["blue"]);
  EXPECT_LT(suggestions[0].distance, suggestions[1].distance);
}

// One undo record: the last manual assignment, restored exactly.
TEST_F(CategoriesTest, UndoRestoresOnlyTheLastManualAssignment) {
  auto ids = ColourCategories({"red", "blue"});
  ImportPhotos({{"p.jpg", {230, 20, 30}}, {"q.jpg", {20, 30, 240}}});
  InstallPack();
  ASSERT_EQ(Finish(library_->models().Reindex()).state, "completed");
  catalog::Photo q = PhotoNamed("q.jpg");
  // The reindex has filed q under blue by itself and with a distance. This automatic assignment is
  // what the undo must bring back later, so the test first makes sure that it exists.
  ASSERT_EQ(q.category, ids["blue"]);
  ASSERT_TRUE(q.distance.has_value());

  std::string p = PhotoNamed("p.jpg").id;
  // Two assignments in a row: the record for p is replaced by the one for q.
  EXPECT_EQ(Message(commands().Assign(Context(), p, ids["blue"])), "ok");
  EXPECT_EQ(Message(commands().Assign(Context(), q.id, ids["red"])), "ok");
  EXPECT_TRUE(PhotoNamed("q.jpg").manual);
  // Refused because the record now belongs to q. The refusal must not use up that record, which
  // the successful Undo below depends on.
  EXPECT_EQ(Message(commands().UndoTriageAssignment(Context(), p)),
            "that assignment can no longer be undone here");
  // A malformed id is refused before the undo record is looked at, hence the different message.
  EXPECT_EQ(Message(commands().UndoTriageAssignment(Context(), "nope")), "invalid photo");
  EXPECT_EQ(Message(commands().Undo(Context())), "ok");
  // Category, manual flag, distance and space are compared, as these are the four values the
  // record holds.
  catalog::Photo restored = PhotoNamed("q.jpg");
  EXPECT_EQ(restored.category, q.category);
  EXPECT_FALSE(restored.manual);
  EXPECT_EQ(restored.distance, q.distance);
  EXPECT_EQ(restored.space, q.space);
  // The first undo used up the record, so there is no second step back.
  EXPECT_EQ(Message(commands().Undo(Context())), "that assignment can no longer be undone here");

  // The empty category is refused first. The second call fails because p is still filed under
  // blue, as its undo was refused above.
  EXPECT_EQ(Message(commands().AssignUncategorized(Context(), p, "")), "choose a category");
  EXPECT_EQ(Message(commands().AssignUncategorized(Context(), p, ids["red"])),
            "this photo already has a category; refresh the review");
}

TEST_F(CategoriesTest, TheReviewQueueShowsUncategorisedPhotosWithSuggestions) {
  // With red as the only category, the reindex files red.jpg and leaves blue.jpg as the one photo
  // for the queue.
  ColourCategories({"red"});
  ImportPhotos({{"blue.jpg", {20, 30, 240}}, {"red.jpg", {230, 20, 30}}});
  InstallPack();
  ASSERT_EQ(Finish(library_->models().Reindex()).state, "completed");
  auto page = commands().Triage(Context(), {.sort = "name"}, "", "").value();
  ASSERT_EQ(page.cards.size(), 1u);
  EXPECT_EQ(page.cards[0].photo.name, "blue.jpg");
  EXPECT_EQ(page.cards[0].state, "unmatched");
  // The nearest category is suggested even though it is too far away to be assigned automatically;
  // eligible tells the page the difference.
  ASSERT_EQ(page.cards[0].suggestions.size(), 1u);
  EXPECT_FALSE(page.cards[0].suggestions[0].eligible);

  // Filing by hand ignores that limit. The photo then leaves the queue, so the total falls to 0,
  // and the undo brings it back to 1.
  std::string blue = page.cards[0].photo.id;
  EXPECT_TRUE(
      commands().AssignUncategorized(Context(), blue, page.cards[0].suggestions[0].match.id));
  EXPECT_EQ(commands().Triage(Context(), {}, "", "")->total, 0);
  EXPECT_TRUE(commands().UndoTriageAssignment(Context(), blue));
  EXPECT_EQ(commands().Triage(Context(), {}, "", "")->total, 1);
}

// An example image that cannot be read (a camera photo cut off before its
// image data) is left out of its category's rule with a notice naming it;
// review, index and import go on with the rest.
TEST_F(CategoriesTest, AnUnreadableExampleIsLeftOutOfReviewIndexAndImportWithANotice) {
  auto ids = ColourCategories({"red"});
  const std::string cut =
      ReadFileForTest(std::string(VELLORA_SOURCE_DIR) + "/tests/corpus/orientation/Landscape_1.jpg")
          .substr(0, 300);
  // Stored through the catalog directly, since the AddExample command decodes the image first and
  // would refuse this one.
  ASSERT_TRUE(catalog::AddExample(*library_->db(), ids["red"], "cut.jpg", cut));
  ImportPhotos({{"red.jpg", {230, 20, 30}}, {"blue.jpg", {20, 30, 240}}});
  InstallPack();
  // Only the start of the notice is fixed here. The later checks compare with the full text of
  // indexed.detail, so index, review and import must word it alike.
  const std::string notice = "red: example cut.jpg left out: ";

  // Both photos are processed, and the single failure is the example. That makes the job partial
  // although no photo was lost.
  auto indexed = Finish(library_->models().Reindex());
  EXPECT_EQ(indexed.state, "partial");
  EXPECT_EQ(indexed.processed, 2);
  EXPECT_EQ(indexed.failed, 1);
  EXPECT_THAT(indexed.detail, ::testing::StartsWith(notice));
  // The category still works without its broken example, so the red photo is filed.
  EXPECT_EQ(PhotoNamed("red.jpg").category, ids["red"]);

  auto page = commands().Triage(Context(), {.sort = "best"}, "", "");
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->cards.size(), 1u);
  EXPECT_EQ(page->cards[0].photo.name, "blue.jpg");
  EXPECT_EQ(page->cards[0].suggestions.size(), 1u);
  // The review succeeds and reports the example beside the cards instead of failing as a whole.
  ASSERT_EQ(page->skipped_examples.size(), 1u);
  EXPECT_EQ(page->skipped_examples[0], indexed.detail);

  // A new file with a colour close to red, so the rescan has something to import and must file it
  // with the same reduced rule.
  std::ofstream(photos_ / "crimson.jpg", std::ios::binary) << FlatJpeg(220, 30, 40);
  auto imported = Finish(library_->sources().Rescan(Context(), ""));
  EXPECT_EQ(imported.state, "partial");
  EXPECT_EQ(imported.failed, 1);
  EXPECT_EQ(imported.detail, indexed.detail);
  EXPECT_EQ(PhotoNamed("crimson.jpg").category, ids["red"]);
}

// The commands take the scripted answers in order, one per dialog, so the seven calls below must
// stay in step with the seven answers.
TEST_F(CategoriesTest, DefinitionFilesAndExampleImagesAreChecked) {
  TestDir files;
  std::ofstream(files / "taken.yaml") << "keep";
  // 600 << 10 is 614400 bytes, which is over the limit for definitions files.
  std::ofstream(files / "big.yaml") << std::string(600 << 10, '#');
  // 17 << 20 is 17825792 bytes, above the 16777216 allowed for an example. The content is no image
  // either, so the message expected below also shows that the size is checked before decoding.
  std::ofstream(files / "big.jpg", std::ios::binary) << std::string(17 << 20, 'x');
  std::ofstream(files / "notes.txt") << "text";
  std::ofstream(files / "red.jpg", std::ios::binary) << FlatJpeg(230, 20, 30);
  auto ids = ColourCategories({"red"});
  dialogs_.answers = {std::vector<std::string>{files / "taken.yaml"},
                      std::vector<std::string>{files / "big.yaml"},
                      std::vector<std::string>{files / "out.yaml"},
                      std::vector<std::string>{files / "big.jpg"},
                      std::vector<std::string>{files / "notes.txt"},
                      std::vector<std::string>{files / "red.jpg"},
                      std::nullopt};
  EXPECT_THAT(Message(commands().ExportCategories(Context(), false)),
              ::testing::EndsWith("file exists"));
  // The refused export must have left the existing file untouched.
  EXPECT_EQ(ReadFileForTest(files / "taken.yaml"), "keep");
  // The result holds a count and not a Status, so the error is read directly instead of through
  // Message.
  auto too_large = commands().ImportCategories(Context(), false);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), "file type or size is not supported");
  EXPECT_TRUE(commands().ExportCategories(Context(), false));
  EXPECT_THAT(ReadFileForTest(files / "out.yaml"), ::testing::HasSubstr("red"));
  EXPECT_EQ(Message(commands().AddExample(Context(), ids["red"])),
            "big.jpg: example image exceeds 16 MiB");
  EXPECT_EQ(Message(commands().AddExample(Context(), ids["red"])), "choose an image");
  EXPECT_EQ(Message(commands().AddExample(Context(), ids["red"])), "ok");
  // The final answer is nullopt. It gives "ok" like the successful call before it, so the example
  // count below is what proves that nothing was added.
  EXPECT_EQ(Message(commands().AddExample(Context(), ids["red"])), "ok") << "a cancelled dialog";
  auto categories = commands().Categories(Context()).value();
  ASSERT_EQ(categories.size(), 1u);
  // Of the four AddExample calls only the one with red.jpg stored anything.
  ASSERT_EQ(categories[0].examples.size(), 1u);
  EXPECT_EQ(categories[0].examples[0].name, "red.jpg");
  // Dialogs are counted from 0, so index 3 is the fourth one shown: the first for an example,
  // after two exports and an import.
  EXPECT_EQ(dialogs_.shown[3].title, "Choose an example image");
}

// Expects complete messages, because the user sees them as they are: the file's name first, then
// the reason.
TEST_F(CategoriesTest, RefusedFilesAreNamedWithWhatIsWrong) {
  TestDir files;
  // The example flag selects AddExample instead of ImportCategories. In the table, the literal for
  // "1–500" is split after its escape, because a hex escape takes in every hex digit that follows
  // and would swallow the 500.
  struct Case {
    std::string file, content, message;
    bool example;
  } cases[] = {
      {"empty.yaml", "", "empty.yaml: the file is empty (EOF)", false},
      {"deep.yaml", "categories:\n  - name: " + std::string(5000, '['),
       "deep.yaml: lists or mappings nest too deeply (yaml: line 2: bad file)", false},
      {"none.yaml", "categories: []\n",
       "none.yaml: expected 1\xE2\x80\x93"
       "500 categories",
       false},
      {"far.yaml", "categories:\n  - name: far\n    query: q\n    maxDistance: 1e400\n",
       "far.yaml: yaml: unmarshal errors:\n  line 4: cannot unmarshal !!str `1e400` into float64",
       false},
      {"long.yaml",
       "categories:\n  - name: far\n    query: q\n    maxDistance: 1" + std::string(399, '0') +
           "\n",
       "long.yaml: yaml: unmarshal errors:\n  line 4: cannot unmarshal !!str `1" +
           std::string(23, '0') + "\xE2\x80\xA6` into float64",
       false},
      {"broken.jpg", "not a jpeg at all", "broken.jpg: image: unknown format", true},
  };
  // far.yaml and long.yaml both hold numbers too large for a double, which ends near 1.8e308. The
  // long one has 400 digits, and the expected message shows its first 24 characters and an
  // ellipsis.
  auto ids = ColourCategories({"red"});
  for (const Case& c : cases) {
    // Binary mode writes the content byte for byte, with no translation of line ends.
    std::ofstream(files / c.file, std::ios::binary) << c.content;
    // Assigned anew for each case, as every case opens exactly one dialog.
    dialogs_.answers = {std::vector<std::string>{files / c.file}};
    std::string message;
    if (c.example) {
      message = Message(commands().AddExample(Context(), ids["red"]));
    } else {
      auto imported = commands().ImportCategories(Context(), false);
      // A successful import would give "ok", which matches none of the expected messages and so
      // fails the case.
      message = imported ? "ok" : imported.error().message();
    }
    // The file name is added to a failure to show which case of the loop it came from.
    EXPECT_EQ(message, c.message) << c.file;
  }
}

// The records of the rule editor, the gallery and the review queue encode as
// their golden examples, which the page's types are checked against.
TEST(CategoryRecordsTest, EncodeAsTheGoldenExamples) {
  // Used as the same category's id in the category, gallery, review and match records below.
  const std::string beach = "5c6d7e8f-9a0b-4c1d-8e2f-3a4b5c6d7e8f";
  catalog::Category category{.id = beach,
                             .name = "Beach",
                             .query = "a photo of a sandy beach by the sea",
                             .clip = 1.3,
                             .siglip = 1.369,
                             .count = 42,
                             .examples = {{.id = "2d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f6a",
                                           .name = "dune.jpg",
                                           .data = {0xff, 0xd8}}}};
  EXPECT_EQ(Encoded(category), Golden("category.json"));

  catalog::CategoryGallery gallery{.cards = {{.id = beach,
                                              .name = "Beach",
                                              .query = "a photo of a sandy beach by the sea",
                                              .count = 42,
                                              .matches = 7,
                                              .cutoff = 1.3,
                                              .cover = "0b6f3c1e-8a52-4d3e-9f10-2c7a5e4b9d01",
                                              .cover_at = 1766500041000}},
                                   .total_categories = 35,
                                   .total_photos = 100,
                                   .matching_photos = 7};
  EXPECT_EQ(Encoded(gallery), Golden("category_gallery.json"));

  catalog::Photo photo{.id = "1b6f3c1e-8a52-4d3e-9f10-2c7a5e4b9d02",
                       .path = "/never/sent/broken.jpg",
                       .name = "broken.jpg",
                       .size = 600,
                       .status = "unreadable",
                       .problem = "invalid image or metadata",
                       .processed = 1766500041000};
  // The page is the second kind a user can reach: with an offset of 24 and a total of 30, it does
  // not start at the first card.
  library::TriagePage page{
      .cards = {{.photo = photo,
                 .state = "pending",
                 .problem = "",
                 .suggestions = {{.match = {.id = beach, .name = "Beach", .distance = 1.125},
                                  .cutoff = 1.3,
                                  .eligible = true}}}},
      .counts = {{"failed", 2}, {"pending", 30}},
      .total = 30,
      .offset = 24,
      .skipped_examples = {"Beach: example shore.jpg left out: image: unknown format"}};
  EXPECT_EQ(Encoded(page), Golden("triage_page.json"));

  // The empty initialiser sets every bin to zero, so only the bins filled below differ from it.
  library::Histogram histogram{.bins = {}, .included = 17, .total = 45};
  // These seven values go to bins 20 to 26 and sum to 43; the 2 in bin 39 brings the sum to the
  // stated total of 45.
  const int64_t middle[] = {3, 5, 8, 13, 9, 4, 1};
  for (size_t i = 0; i < std::size(middle); ++i) histogram.bins[20 + i] = middle[i];
  histogram.bins[39] = 2;
  EXPECT_EQ(Encoded(histogram), Golden("histogram.json"));

  // Encoded alone here, while the review page above holds a match nested in a suggestion.
  EXPECT_EQ(Encoded(vision::Match{.id = beach, .name = "Beach", .distance = 0.875}),
            Golden("match.json"));
}

}  // namespace
}  // namespace vellora::desktop
