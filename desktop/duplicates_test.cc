/*
 * Tests the duplicate commands against a real library fixture, from the JSON encoding of a group
 * to stored decisions. Most cases import small flat-coloured JPEGs, install a model pack and
 * reindex before they scan, because a scan needs a model and stored vectors. Where exact group
 * sizes matter, the vectors from indexing are replaced with hand-made ones. Failures are checked
 * by their message text, so rewording a message in the commands or the catalog breaks these tests.
 */
#include "desktop/duplicates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/records.h"
#include "desktop/test_contract.h"
#include "desktop/test_library.h"
#include "internal/catalog/embeddings.h"
#include "internal/vision/rank.h"

namespace vellora::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The span 0.0625 is a power of two, so it has an exact binary value and the comparison with the
// golden number cannot fail on rounding.
TEST(DuplicateRecordsTest, EncodeAsTheGoldenExamples) {
  library::DuplicateGroup group{
      .photos = {"0b6f3c1e-8a52-4d3e-9f10-2c7a5e4b9d01", "1b6f3c1e-8a52-4d3e-9f10-2c7a5e4b9d02"},
      .span = 0.0625,
      .key = "3f2a9c0e51b84d7f6a1e0c9b8d7f6e5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d9e",
      .review = catalog::DuplicateDecision{.action = "keep",
                                           .keeper = "0b6f3c1e-8a52-4d3e-9f10-2c7a5e4b9d01"}};
  EXPECT_EQ(Encoded(group), Golden("duplicate_group.json"));
  // A dismissed group has no keeper, and the empty string must vanish from the JSON instead of
  // being sent as "".
  group.review = catalog::DuplicateDecision{.action = "dismiss", .keeper = ""};
  EXPECT_EQ(Encoded(group)["review"], JsonValue({{"action", "dismiss"}}));
  // Without a decision the key itself is absent, not null.
  group.review.reset();
  EXPECT_FALSE(Encoded(group).contains("review"));

  ComparePhoto side{.photo = {.id = "1b6f3c1e-8a52-4d3e-9f10-2c7a5e4b9d02",
                              .path = "/home/ann/Pictures/IMG_7.jpg",
                              .name = "IMG_7.jpg",
                              .size = 2400000,
                              .modified = 5,
                              .digest = "not sent",
                              .status = "ready",
                              .present = true,
                              .processed = 1766500041000},
                    .folder = "/home/ann/Pictures"};
  side.photo.metadata.width = 4032;
  side.photo.metadata.height = 3024;
  side.photo.metadata.camera = "Pixel 8";
  side.photo.metadata.captured = "2024-07-14T18:03:22";
  EXPECT_EQ(Encoded(side), Golden("compare_photo.json"));
}

class DuplicateCommandsTest : public LibraryFixture {
 protected:
  DuplicateCommands& commands() { return library_->duplicates(); }
  template <typename T>
  std::string Message(const Result<T>& r) {
    // Folds success and failure into one string, so a single comparison checks both that a call
    // failed and why. An unexpected error then shows its text in the test output.
    return r ? "ok" : r.error().message();
  }
  // The active space and its dimension, from a stored vector.
  std::pair<std::string, size_t> Space() {
    // Needs at least one stored embedding, so it works only after a Reindex. A vector is stored as
    // 4-byte floats, hence the division: 2048 bytes would mean 512 dimensions.
    auto lease = library_->db()->Acquire();
    auto row = lease->QueryRow("SELECT space, length(data) FROM embeddings LIMIT 1").value();
    return {row.Text(0), size_t(row.Int(1)) / 4};
  }
  // Gives the photos these vectors in the active space: the axis given,
  // tipped a little towards the next one.
  void Place(const std::map<std::string, std::pair<int, float>>& photos) {
    auto [space, dimension] = Space();
    for (const auto& [name, place] : photos) {
      // Axis 10 with a tip of 0.02 gives 1 at index 10 and 0.02 at index 11. Photos on the same
      // axis differ by a degree or two at most, while axes 0, 10, 20 and 30 share no non-zero
      // index and stand at right angles. The index after the axis must still lie inside the
      // dimension.
      vision::Vector v(dimension, 0.0f);
      v[size_t(place.first)] = 1;
      v[size_t(place.first) + 1] = place.second;
      // A failed ASSERT leaves Place but not the calling test, which goes on with the vectors
      // stored so far.
      ASSERT_TRUE(catalog::PutEmbedding(*library_->db(), PhotoNamed(name).id, space,
                                        vision::EncodeEmbedding(v)));
    }
  }
  std::vector<std::string> Names(const library::DuplicateGroup& group) {
    std::vector<std::string> names;
    for (const auto& id : group.photos)
      names.push_back(catalog::GetPhoto(*library_->db(), id, Context()).value().name);
    // Members come in photo ID order, which says nothing about the names, so they are sorted for a
    // stable comparison. In plain byte order '-' precedes '.', which puts "red-small.jpg" before
    // "red.jpg".
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(DuplicateCommandsTest, NearIdenticalPhotosGroupAndDistinctOnesDoNot) {
  ImportPhotos(
      {{"red.jpg", {230, 20, 30}}, {"blue.jpg", {20, 30, 240}}, {"lime.jpg", {40, 230, 30}}});
  // The photos are imported but no pack is installed yet, so the scan stops at the model check.
  EXPECT_EQ(Message(commands().Duplicates(Context(), {}, 0.08)), "index photos with a model first");
  // The same red re-encoded at another quality and at another size.
  std::vector<uint8_t> red;
  // 64 × 48 pixels of three bytes, 9216 bytes in all.
  for (int i = 0; i < 64 * 48; ++i) red.insert(red.end(), {230, 20, 30});
  std::ofstream(photos_ / "red-small.jpg", std::ios::binary)
      << media::testing::EncodeJpeg(64, 48, red, 60);
  std::ofstream(photos_ / "red-again.jpg", std::ios::binary) << FlatJpeg(231, 21, 30);
  // The answer must be queued before ChooseFolder asks for it. Choosing the same folder again
  // imports the two files just written, which makes five photos.
  dialogs_.answers.push_back(std::vector<std::string>{photos_.path()});
  ASSERT_EQ(Finish(library_->sources().ChooseFolder(Context())).state, "completed");
  InstallPack();
  ASSERT_EQ(Finish(library_->models().Reindex()).state, "completed");

  // The three reds must form the single group at the strictest preset as well as the loosest, with
  // blue and lime left out of it.
  for (double threshold : library::kDuplicatePresets) {
    auto groups = commands().Duplicates(Context(), {}, threshold);
    ASSERT_TRUE(groups) << groups.error().message();
    ASSERT_THAT(*groups, SizeIs(1)) << threshold;
    EXPECT_THAT(Names((*groups)[0]), ElementsAre("red-again.jpg", "red-small.jpg", "red.jpg"));
    EXPECT_LT((*groups)[0].span, threshold);
  }
  // 0.1 is not one of the presets, and it is refused instead of being rounded to a near one.
  EXPECT_EQ(Message(commands().Duplicates(Context(), {}, 0.1)),
            "choose one of the duplicate distance presets");
  // The name filter leaves a single photo, and one photo makes no group.
  EXPECT_THAT(commands().Duplicates(Context(), {.name = "blue"}, 0.18).value(), IsEmpty())
      << "the filter applies";
  // Five photos are indexed, one more than this limit. The scan must refuse outright instead of
  // comparing a part of them.
  commands().SetLimit(4);
  EXPECT_EQ(Message(commands().Duplicates(Context(), {}, 0.08)),
            "narrow the selection to at most 4 indexed photos for exact comparison");
}

TEST_F(DuplicateCommandsTest, LargerGroupsComeFirstThenByFirstPhoto) {
  std::map<std::string, std::array<uint8_t, 3>> files;
  // Red runs from 0 to 220 in steps of 20, which fits in a byte and gives twelve files of
  // different content.
  for (int i = 0; i < 12; ++i) files["p" + std::to_string(i) + ".jpg"] = {uint8_t(20 * i), 0, 0};
  ImportPhotos(files);
  InstallPack();
  // Indexing comes before Place, which reads the space and dimension from a stored row.
  ASSERT_EQ(Finish(library_->models().Reindex()).state, "completed");
  // Groups of 2 (p0 p1), 3 (p2 p3 p4), 4 (p5 … p8), 3 (p9 p10 p11).
  Place({{"p0.jpg", {0, 0}},
         {"p1.jpg", {0, 0.01f}},
         {"p2.jpg", {10, 0}},
         {"p3.jpg", {10, 0.01f}},
         {"p4.jpg", {10, 0.02f}},
         {"p5.jpg", {20, 0}},
         {"p6.jpg", {20, 0.01f}},
         {"p7.jpg", {20, 0.02f}},
         {"p8.jpg", {20, 0.03f}},
         {"p9.jpg", {30, 0}},
         {"p10.jpg", {30, 0.01f}},
         {"p11.jpg", {30, 0.02f}}});
  auto groups = commands().Duplicates(Context(), {}, 0.08).value();
  ASSERT_THAT(groups, SizeIs(4));
  EXPECT_THAT(groups[0].photos, SizeIs(4));
  EXPECT_THAT(groups[1].photos, SizeIs(3));
  EXPECT_THAT(groups[2].photos, SizeIs(3));
  // Which of the two groups of three leads depends on the IDs given at import, so the test
  // compares their first IDs instead of naming the photos.
  EXPECT_LT(groups[1].photos.front(), groups[2].photos.front());
  EXPECT_THAT(groups[3].photos, SizeIs(2));
  for (const auto& group : groups) {
    EXPECT_TRUE(std::is_sorted(group.photos.begin(), group.photos.end())) << "members by photo ID";
  }
}

TEST_F(DuplicateCommandsTest, DecisionsAreStoredShownAndUndone) {
  ImportPhotos({{"a.jpg", {230, 20, 30}}, {"b.jpg", {231, 20, 30}}, {"c.jpg", {20, 30, 240}}});
  InstallPack();
  ASSERT_EQ(Finish(library_->models().Reindex()).state, "completed");
  auto group = commands().Duplicates(Context(), {}, 0.12).value().at(0);
  ASSERT_THAT(group.photos, SizeIs(2));
  EXPECT_FALSE(group.review);

  // The second member is chosen so that code falling back to the first photo as keeper would fail
  // here.
  const std::string keeper = group.photos[1];
  EXPECT_EQ(Message(commands().ReviewDuplicate(Context(), group.key, group.photos, "keep", "")),
            "choose a keeper from the group or dismiss the group");
  EXPECT_EQ(Message(commands().ReviewDuplicate(Context(), group.key, group.photos, "keep", keeper)),
            "ok");
  // A fresh scan must produce the same key for unchanged photos; otherwise the stored decision
  // would not be found again.
  auto reviewed = commands().Duplicates(Context(), {}, 0.12).value().at(0);
  ASSERT_TRUE(reviewed.review);
  EXPECT_EQ(reviewed.review->action, "keep");
  EXPECT_EQ(reviewed.review->keeper, keeper);
  EXPECT_EQ(reviewed.key, group.key);

  // A new decision replaces the stored one without an undo in between.
  EXPECT_EQ(Message(commands().ReviewDuplicate(Context(), group.key, group.photos, "dismiss", "")),
            "ok");
  EXPECT_EQ(commands().Duplicates(Context(), {}, 0.12).value().at(0).review->action, "dismiss");
  EXPECT_EQ(Message(commands().UndoDuplicate(Context(), group.key)), "ok");
  EXPECT_FALSE(commands().Duplicates(Context(), {}, 0.12).value().at(0).review);
  // Undoing a group that has no decision left is still a success, so a repeated undo does no harm.
  EXPECT_EQ(Message(commands().UndoDuplicate(Context(), group.key)), "ok");

  // A member re-imported with new content: the old key no longer fits.
  std::ofstream(photos_ / "b.jpg", std::ios::binary) << FlatJpeg(232, 20, 31);
  const std::string source = library_->sources().Sources(Context()).value().at(0).id;
  ASSERT_EQ(Finish(library_->sources().Rescan(Context(), source)).state, "completed");
  // The variable group still holds the key and members from before the rescan. The member IDs
  // alone are not enough: the decision is refused because the content behind the key has changed.
  EXPECT_EQ(Message(commands().ReviewDuplicate(Context(), group.key, group.photos, "keep", keeper)),
            "the photos changed; scan for duplicates again");
}

TEST_F(DuplicateCommandsTest, ComparesTwoPhotosInTheOrderAsked) {
  ImportPhotos({{"a.jpg", {230, 20, 30}}, {"b.jpg", {20, 30, 240}}});
  const std::string a = PhotoNamed("a.jpg").id, b = PhotoNamed("b.jpg").id;
  // Both orders are tried because one of them could match the catalog's own row order by chance.
  for (const auto& order : {std::vector<std::string>{a, b}, std::vector<std::string>{b, a}}) {
    auto sides = commands().ComparePhotos(Context(), order);
    ASSERT_TRUE(sides) << sides.error().message();
    ASSERT_THAT(*sides, SizeIs(2));
    EXPECT_EQ((*sides)[0].photo.id, order[0]);
    EXPECT_EQ((*sides)[1].photo.id, order[1]);
    // Stored paths have symbolic links resolved, so the expected folder must be made canonical
    // too.
    EXPECT_EQ((*sides)[0].folder, std::filesystem::canonical(photos_.path()).string());
  }
  EXPECT_EQ(Message(commands().ComparePhotos(Context(), {a})), "select two photos to compare");
  EXPECT_EQ(Message(commands().ComparePhotos(Context(), {a, b, a})),
            "select two photos to compare");
  // The second ID is well formed but belongs to no photo, so one row comes back for two IDs.
  EXPECT_EQ(
      Message(commands().ComparePhotos(Context(), {a, "0c000000-0000-4000-8000-000000000003"})),
      "one of these photos is no longer in the library");
  // The same ID twice passes the count check of two; this refusal comes from the catalog lookup.
  EXPECT_EQ(Message(commands().ComparePhotos(Context(), {a, a})), "invalid photo selection");
}

}  // namespace
}  // namespace vellora::desktop
