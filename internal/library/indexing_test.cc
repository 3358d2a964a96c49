/*
 * Checks the indexing functions, the image crop, the choice of nearest rules and the review queue
 * against an in-process test encoder whose vectors follow colour. The indexing tests write real
 * image files, import them, run an index job or a single analysis, and then read the outcome back
 * from the catalog. The review tests skip files and encoding: they store photo rows and hand-made
 * vectors directly and ask a cache for pages. Order matters throughout, since categories must be
 * saved before rules are loaded and photos must be embedded before they can be ranked. Where a
 * cached or fast path exists, its result is compared with a plain sort or with a newly made cache.
 */
#include "internal/library/indexing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>

#include "internal/base/uuid.h"
#include "internal/catalog/categories.h"
#include "internal/catalog/embeddings.h"
#include "internal/catalog/runs.h"
#include "internal/catalog/test_store.h"
#include "internal/library/import.h"
#include "internal/library/review.h"
#include "internal/library/test_encoder.h"
#include "internal/media/test_images.h"
#include "internal/vision/pack.h"

namespace vellora::library {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// The query is put together before the name is moved into the category, since the name is empty or
// unspecified after the move. Both limits get the same value, so the tests that leave them alone
// do not depend on the encoder's family.
catalog::Category Colour(std::string name, double limit) {
  catalog::Category category;
  category.query = "a photo of " + name;
  category.name = std::move(name);
  category.clip = category.siglip = limit;
  return category;
}

// A catalog with photos of known colours and the colour test encoder.
class IndexingTest : public ColourEncoderTest {
 protected:
  void SetUp() override { ColourEncoderTest::SetUp(); }
  // Imports photos of the given colours, named after them.
  void AddPhotos(const std::map<std::string, std::array<uint8_t, 3>>& colours) {
    // The files have to be on disk before the import walks the root. Files with the same pixels
    // still become separate photos, which the ranking test uses for its equal distances.
    for (const auto& [name, rgb] : colours) {
      std::ofstream(photos_ / (name + ".jpg"), std::ios::binary) << Flat(rgb[0], rgb[1], rgb[2]);
    }
    auto root = catalog::AddRoot(*store_, *catalog::RecognizePath(photos_.path())).value();
    catalog::Job job{.id = NewUUID(), .kind = "import"};
    // The ASSERT macros return without a value, so this helper must stay void.
    ASSERT_TRUE(Import(Context(), *store_, job, [] {}, {root}));
  }
  // Reads the photo anew at each call, so a copy taken before a write keeps the old state. Tests
  // pass the name with or without its extension; it must pick out one photo, as only the first
  // match is returned.
  catalog::Photo PhotoNamed(const std::string& name) {
    return catalog::FindByName(*store_, name, 1).value().at(0);
  }
  std::string Save(const catalog::Category& category) {
    return catalog::SaveCategory(*store_, category).value();
  }
  // The rules are a snapshot of the categories saved so far. A test that saves or edits a category
  // has to call this again to see the change, as the stricter limit below does.
  std::vector<vision::Rule> Rules() {
    return LoadRules(Context(), *store_, *encoder_).value().rules;
  }

  // Holds the originals. Removing a file here after the import leaves its photo ready in the
  // catalog with nothing left to decode, which is how the tests provoke a failure or prove that a
  // stored vector was used.
  TestDir photos_;
};

TEST_F(IndexingTest, PhotosAreFiledIntoTheNearestRuleWithinItsLimit) {
  std::string red = Save(Colour("red", 0.5));
  Save(Colour("blue", 0.5));
  AddPhotos({{"crimson", {230, 20, 30}}, {"navy", {20, 30, 240}}, {"grey", {128, 128, 128}}});
  catalog::Job job{.id = NewUUID(), .kind = "index"};
  int ticks = 0;
  ASSERT_TRUE(Reindex(Context(), *store_, *encoder_, Rules(), job, [&] { ++ticks; }));
  EXPECT_EQ(job.total, 3);
  EXPECT_EQ(job.processed, 3);
  EXPECT_EQ(job.detail, "Semantic index is up to date");
  // Progress is reported once more than there are photos, 4 calls for 3 photos, so calls must not
  // be counted as photos.
  EXPECT_EQ(ticks, 4);
  EXPECT_EQ(PhotoNamed("crimson").category_name, "red");
  EXPECT_EQ(PhotoNamed("navy").category_name, "blue");
  catalog::Photo grey = PhotoNamed("grey");
  // Grey is further than 0.5 from both rules. It then has no distance at all, rather than the
  // distance to the nearest rule that refused it.
  EXPECT_EQ(grey.category, "");
  EXPECT_FALSE(grey.distance.has_value());
  EXPECT_EQ(PhotoNamed("crimson").space, encoder_->Space());

  // Stricter limits take the automatic assignment away again.
  catalog::Category strict = Colour("red", 0.0001);
  // With the ID set, saving replaces the existing red category. Without it a second category would
  // be saved and the first, with its limit of 0.5, could still take the photo.
  strict.id = red;
  Save(strict);
  ASSERT_TRUE(Analyze(Context(), *store_, *encoder_, Rules(), PhotoNamed("crimson")));
  EXPECT_EQ(PhotoNamed("crimson").category, "");
}

// The stored vector is reused: once embedded, a photo whose original is gone
// is still filed; a manual assignment keeps its category but gets the
// embedding and loses an old failure.
TEST_F(IndexingTest, AnalysisReusesTheStoredVectorAndLeavesManualPhotosAlone) {
  std::string red = Save(Colour("red", 0.5));
  std::string blue = Save(Colour("blue", 0.5));
  AddPhotos({{"crimson", {230, 20, 30}}, {"navy", {20, 30, 240}}});
  ASSERT_TRUE(Analyze(Context(), *store_, *encoder_, Rules(), PhotoNamed("crimson")));
  fs::remove(photos_ / "crimson.jpg");
  // Takes away the category that the first analysis gave. Otherwise the check below would pass
  // even if the second analysis did nothing.
  ASSERT_TRUE(catalog::Assign(*store_, PhotoNamed("crimson").id, {.space = ""}, true));
  ASSERT_TRUE(Analyze(Context(), *store_, *encoder_, Rules(), PhotoNamed("crimson")));
  EXPECT_EQ(PhotoNamed("crimson").category, red);

  catalog::Photo navy = PhotoNamed("navy");
  // Red is deliberately the wrong category for a navy photo: the blue rule is nearer and would
  // win. If analysis refiled manual photos, the category would change and the test would notice.
  ASSERT_TRUE(catalog::Assign(*store_, navy.id, {.category = red, .manual = true}, false));
  ASSERT_TRUE(catalog::SetAnalysisFailure(*store_, navy.id, encoder_->Space(), "earlier problem"));
  ASSERT_TRUE(Analyze(Context(), *store_, *encoder_, Rules(), PhotoNamed("navy")));
  EXPECT_EQ(PhotoNamed("navy").category, red);
  EXPECT_TRUE(PhotoNamed("navy").manual);
  EXPECT_TRUE(catalog::GetEmbedding(*store_, navy.id, encoder_->Space()));
  // An empty queue shows two things at once: both photos have a category, and the failure recorded
  // for navy no longer brings it back.
  auto candidates = catalog::TriageCandidates(*store_, encoder_->Space(), {}, Context()).value();
  EXPECT_TRUE(candidates.empty());
  (void)blue;
}

TEST_F(IndexingTest, AFailedAnalysisIsRecordedUnlessCancelled) {
  Save(Colour("red", 0.5));
  AddPhotos({{"gone", {230, 20, 30}}, {"later", {20, 30, 240}}});
  fs::remove(photos_ / "gone.jpg");
  catalog::Job job{.id = NewUUID(), .kind = "index"};
  // The job itself succeeds although one photo fails. The failure is told only through the count,
  // the detail and the photo's own state.
  ASSERT_TRUE(Reindex(Context(), *store_, *encoder_, Rules(), job, [] {}));
  EXPECT_EQ(job.failed, 1);
  EXPECT_THAT(job.detail, ::testing::StartsWith("gone.jpg: "));
  auto candidates = catalog::TriageCandidates(*store_, encoder_->Space(), {}, Context()).value();
  std::map<std::string, std::string> states;
  // Looking up an ID that is not among the candidates gives an empty state, so a missing photo
  // fails the comparison below instead of ending the test.
  for (const auto& c : candidates) states[c.id] = c.status;
  EXPECT_EQ(states[PhotoNamed("gone").id], "failed");

  CancelScope cancelled;
  cancelled.Cancel();
  catalog::Job again{.id = NewUUID(), .kind = "index"};
  // The context is cancelled before the job starts, so the job has to return the cancellation
  // itself as its error and count no photo.
  auto stopped = Reindex(cancelled.context(), *store_, *encoder_, Rules(), again, [] {});
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().IsCancelled());
  EXPECT_EQ(again.processed, 0);
}

// The originals are read ahead of the encoder: a job cancelled after its
// first photo stops there, and the photo read ahead gets neither a vector
// nor a failure.
TEST_F(IndexingTest, ACancelledIndexJobStopsAtThePhotoItReached) {
  Save(Colour("red", 0.5));
  AddPhotos({{"a", {230, 20, 30}}, {"b", {20, 30, 240}}, {"c", {20, 230, 30}}});
  CancelScope scope;
  catalog::Job job{.id = NewUUID(), .kind = "index"};
  // The callback reads the job by reference, which works because the job raises its processed
  // count before it reports progress. Cancelling at 1 lets exactly one photo finish.
  auto stopped = Reindex(scope.context(), *store_, *encoder_, Rules(), job, [&] {
    if (job.processed == 1) scope.Cancel();
  });
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().IsCancelled());
  EXPECT_EQ(job.processed, 1);
  EXPECT_EQ(job.failed, 0);
  // The job goes by photo ID, not by name, so which of the three was finished is not known here.
  // The test therefore counts the vectors instead of naming a photo.
  int embedded = 0;
  for (const char* name : {"a", "b", "c"}) {
    embedded += catalog::GetEmbedding(*store_, PhotoNamed(name).id, encoder_->Space()) ? 1 : 0;
  }
  EXPECT_EQ(embedded, 1);
  auto candidates = catalog::TriageCandidates(*store_, encoder_->Space(), {}, Context()).value();
  for (const auto& c : candidates) EXPECT_NE(c.status, "failed") << c.id;

  // The next job picks up where this one stopped.
  catalog::Job rest{.id = NewUUID(), .kind = "index"};
  ASSERT_TRUE(Reindex(Context(), *store_, *encoder_, Rules(), rest, [] {}));
  // The photo that already had its vector counts as processed too: the total covers the whole
  // library, not only the photos still to be encoded.
  EXPECT_EQ(rest.processed, 3);
  EXPECT_EQ(rest.detail, "Semantic index is up to date");
}

TEST_F(IndexingTest, DescriptionsAreAtMost2048Bytes) {
  catalog::Category category = Colour("red", 0.5);
  // The limit is inclusive and counts bytes: "red " has 4, and 2044 more make exactly 2048, which
  // is accepted. One further x makes 2049 and is refused. Blanks alone do not count as a
  // description either.
  category.query = "red " + std::string(2044, 'x');
  EXPECT_TRUE(Rule(Context(), *store_, *encoder_, category));
  category.query += "x";
  auto refused = Rule(Context(), *store_, *encoder_, category);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "enter a description of at most 2048 bytes");
  category.query = "   ";
  EXPECT_FALSE(Rule(Context(), *store_, *encoder_, category));

  // An example that cannot be decoded fails the category's own rule; the
  // rules of the library leave it out and name it.
  catalog::Category broken = Colour("stripes", 0.5);
  // The rule finds its examples by the category's ID, so the saved ID has to be copied back before
  // the example can take part.
  broken.id = Save(broken);
  ASSERT_TRUE(catalog::AddExample(*store_, broken.id, "stripes.jpg", "not a picture"));
  auto alone = Rule(Context(), *store_, *encoder_, broken);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().message(), "stripes.jpg: image: unknown format");
  auto rules = LoadRules(Context(), *store_, *encoder_);
  ASSERT_TRUE(rules) << rules.error().message();
  EXPECT_THAT(rules->skipped, ::testing::ElementsAre(
                                  "stripes: example stripes.jpg left out: image: unknown format"));
  // The category keeps its rule although its only example was left out, since the description's
  // vector is enough to build one.
  ASSERT_EQ(rules->rules.size(), 1u);
  EXPECT_EQ(rules->rules[0].id, broken.id);
}

// Left-out examples count as the job's issues; its own last problem stays
// first in the detail, an outcome without problems gives way to them.
TEST(NoteSkippedExamples, CountsThemAndNamesThemAfterTheJobsOwnProblem) {
  const std::vector<std::string> two = {"a: example x.jpg left out: bad",
                                        "b: example y.jpg left out: bad"};
  struct Case {
    int64_t failed;
    std::string detail;
    std::vector<std::string> skipped;
    int64_t want_failed;
    std::string want_detail;
  } cases[] = {
      {0, "Semantic index is up to date", {}, 0, "Semantic index is up to date"},
      {0, "Photo inventory updated", two, 2, two[0] + "; " + two[1]},
      {1, "p.jpg: image: unknown format", {two[0]}, 2, "p.jpg: image: unknown format; " + two[0]},
  };
  for (const Case& c : cases) {
    catalog::Job job{.failed = c.failed, .detail = c.detail};
    // With no failures the detail is only an outcome and is replaced by the notices. With one
    // failure and one left-out example the count becomes 2, and the notice is appended to the
    // existing problem after "; ". An empty list changes neither.
    NoteSkippedExamples(job, c.skipped);
    EXPECT_EQ(job.failed, c.want_failed) << c.detail;
    EXPECT_EQ(job.detail, c.want_detail) << c.detail;
  }
}

TEST_F(IndexingTest, ExamplesPullTheRuleTowardsThem) {
  catalog::Category lime = Colour("lime", 2);
  double alone = 0, with_example = 0;
  // The picture is encoded directly and brought to unit length, so that its distance to the rule
  // is measured the same way before and after the example is added.
  vision::Vector blue_photo =
      *vision::Unit(*encoder_->Image(Context(), media::Decode(Flat(20, 30, 240), "b.jpg")->image));
  lime.id = Save(lime);
  alone = vision::Distance(blue_photo, Rule(Context(), *store_, *encoder_, lime)->vector);
  ASSERT_TRUE(catalog::AddExample(*store_, lime.id, "blue.jpg", Flat(20, 30, 240)));
  with_example = vision::Distance(blue_photo, Rule(Context(), *store_, *encoder_, lime)->vector);
  // Only the direction of the change is checked. The mean of lime's text vector and a blue picture
  // must lie nearer to blue than the text vector alone; how much nearer depends on the encoder.
  EXPECT_LT(with_example, alone);
}

TEST_F(IndexingTest, RankingKeepsEachDistanceWithItsPhotoAndEqualDistancesInPhotoIdOrder) {
  AddPhotos({{"crimson", {230, 20, 30}},
             {"navy", {20, 30, 240}},
             {"twin-a", {128, 128, 128}},
             {"twin-b", {128, 128, 128}},
             {"twin-c", {128, 128, 128}}});
  catalog::Job job{.id = NewUUID(), .kind = "index"};
  // No rules are needed here: the job still gives each photo its vector, which is all that ranking
  // reads.
  ASSERT_TRUE(Reindex(Context(), *store_, *encoder_, {}, job, [] {}));
  const vision::Vector red = encoder_->Text(Context(), "red").value();
  VectorIndex index;
  auto ranked = Rank(Context(), *store_, index, *encoder_, red, {}).value();
  ASSERT_EQ(ranked.size(), 5u);
  EXPECT_EQ(ranked.id(0), PhotoNamed("crimson.jpg").id);
  EXPECT_EQ(ranked.id(4), PhotoNamed("navy.jpg").id);
  std::vector<std::string> twins;
  for (size_t i = 0; i < ranked.size(); ++i) {
    auto photo = catalog::PhotosByID(*store_, {std::string(ranked.id(i))}).value().at(0);
    auto stored = catalog::GetEmbedding(*store_, photo.id, encoder_->Space()).value();
    auto unit = vision::Unit(vision::DecodeEmbedding(stored, red.size()).value()).value();
    // Compared exactly, not within a tolerance. The index must give the same bits as a distance
    // computed from the stored vector, otherwise photos with equal vectors could stop being ties
    // and lose their ID order.
    EXPECT_EQ(ranked.distance(i), vision::Distance(vision::Unit(red).value(), unit));
    if (i > 0) {
      EXPECT_LE(ranked.distance(i - 1), ranked.distance(i));
    }
    if (photo.name.starts_with("twin")) twins.emplace_back(ranked.id(i));
  }
  ASSERT_EQ(twins.size(), 3u);
  // Crimson is first and navy last, so the twins fill places 1 to 3. As distances never fall along
  // the ranking, equal ends mean that the middle one is equal too.
  EXPECT_EQ(ranked.distance(1), ranked.distance(3));
  // The twins were collected in ranked order, so sorted IDs here prove that ties were broken by
  // ID.
  EXPECT_TRUE(std::is_sorted(twins.begin(), twins.end()));

  // A filter ranks only the photos that pass it.
  auto named = Rank(Context(), *store_, index, *encoder_, red, {.name = "twin"}).value();
  ASSERT_EQ(named.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(
                {std::string(named.id(0)), std::string(named.id(1)), std::string(named.id(2))}),
            twins);

  // A stored vector of the wrong size ends the ranking.
  ASSERT_TRUE(catalog::PutEmbedding(*store_, PhotoNamed("navy.jpg").id, encoder_->Space(), "xyz"));
  EXPECT_EQ(Rank(Context(), *store_, index, *encoder_, red, {}).error().message(),
            "invalid embedding size");
}

// The ranking's sort gives the order of a comparison sort by distance and
// then ID, over distances of every sign, size and repetition.
TEST(SortByDistanceTest, OrdersAsAComparisonByDistanceThenID) {
  // The fixed seed gives the same distances on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // 0.0 and -0.0 compare equal and so must be ordered by ID, which a sort on the raw bits of the
  // numbers would get wrong. The negative, the tiny value and the largest double below 2 test the
  // ends of the order in the same way.
  const std::vector<double> special = {0.0, -0.0, 4.0, 1e-300, -1.5, 1.9999999999999998, 0.5};
  for (size_t size : {size_t(0), size_t(1), size_t(7), size_t(5000)}) {
    std::vector<std::string> ids;
    std::vector<std::pair<double, uint32_t>> order;
    for (size_t i = 0; i < size; ++i) {
      ids.push_back(NewUUID());
      // About a third of the distances are special values; the rest are steps of 0.002 from 0 to
      // 1.998. That is at most 1007 different values, so 5000 rows are bound to contain many ties.
      double d = rng() % 3 == 0 ? special[rng() % special.size()] : double(rng() % 1000) / 500;
      order.emplace_back(d, uint32_t(i));
    }
    auto expected = order;
    std::sort(expected.begin(), expected.end(), [&](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      return ids[a.second] < ids[b.second];
    });
    sortByDistance(order, [&](uint32_t row) { return std::string_view(ids[row]); });
    ASSERT_EQ(order.size(), expected.size());
    for (size_t i = 0; i < size; ++i) {
      // The row is the stronger check: the comparison of distances below takes 0.0 and -0.0 for
      // the same number and would not show two such rows swapped.
      EXPECT_EQ(order[i].second, expected[i].second) << size << " at " << i;
      EXPECT_EQ(order[i].first, expected[i].first) << size << " at " << i;
    }
  }
}

TEST_F(IndexingTest, TheHistogramCountsStrictlyWithinTheLimit) {
  AddPhotos({{"crimson", {230, 20, 30}}, {"navy", {20, 30, 240}}, {"grey", {128, 128, 128}}});
  catalog::Job job{.id = NewUUID(), .kind = "index"};
  ASSERT_TRUE(Reindex(Context(), *store_, *encoder_, {}, job, [] {}));
  catalog::Category red = Colour("red", 2);
  VectorIndex index;
  // Ranks against the vector that the category's rule gives, so that the distances found here can
  // be set against the preview's counts further down.
  auto ranked = Rank(Context(), *store_, index, *encoder_,
                     Rule(Context(), *store_, *encoder_, red)->vector, {})
                    .value();
  ASSERT_EQ(ranked.size(), 3u);
  EXPECT_EQ(ranked.id(0), PhotoNamed("crimson.jpg").id);
  red.clip = ranked.distance(1);  // exactly at the limit is not within it
  auto histogram = MatchPreview(Context(), *store_, index, *encoder_, red).value();
  // The total covers the ranked photos whatever the limit, so tightening the limit changes only
  // the included count.
  EXPECT_EQ(histogram.total, 3);
  EXPECT_EQ(histogram.included, 1);
  int64_t binned = 0;
  for (int64_t n : histogram.bins) binned += n;
  EXPECT_EQ(binned, 3);
  // Multiplying by 20 and cutting off the fraction gives the bin of width 0.05: a distance of 0.12
  // gives 2.4 and so bin 2. The count of 1 also shows that neither other photo fell into the same
  // bin.
  EXPECT_EQ(histogram.bins[size_t(ranked.distance(0) * 20)], 1);
}

TEST(CropImageTest, CropsShareThePixelsAndRoundOutwards) {
  media::Image image = media::Image::Blank(10, 4);
  // The first channel of each pixel holds its position as row times 10 plus column, so one byte
  // tells where a crop begins: column 5 of row 2 reads 25.
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 10; ++x) image.rgba[(size_t(y) * 10 + x) * 4] = uint8_t(y * 10 + x);
  }
  media::OrientedImage upright(std::move(image), 1);
  struct Case {
    double x, y, w, h;
    int left, top, width, height;  // width 0: the error below
    const char* error;
  };
  // Edges are fractions of the size, rounded outwards. On 10 by 4 pixels, 0.21 to 0.22 covers 2.1
  // to 2.2 and becomes column 2, one wide. All zeros mean the whole picture, but a zero width with
  // a height of 1 is an error. A right edge at 1.0000005 is accepted as rounding, while 1.1 is
  // refused.
  const Case cases[] = {
      {0, 0, 0, 0, 0, 0, 10, 4, ""},
      {0, 0, 1, 1, 0, 0, 10, 4, ""},
      {0.5, 0.5, 0.5000005, 0.5, 5, 2, 5, 2, ""},
      {0.21, 0.26, 0.01, 0.01, 2, 1, 1, 1, ""},  // narrower than a pixel: still one
      {0.5, 0, 0.6, 1, 0, 0, 0, 0, "invalid normalized crop"},
      {-0.1, 0, 0.5, 1, 0, 0, 0, 0, "invalid normalized crop"},
      {0, 0, std::nan(""), 1, 0, 0, 0, 0, "invalid normalized crop"},
      {0, 0, 0, 1, 0, 0, 0, 0, "invalid normalized crop"},
  };
  for (const auto& c : cases) {
    auto crop = CropImage(upright, c.x, c.y, c.w, c.h);
    if (*c.error) {
      ASSERT_FALSE(crop) << c.x << " " << c.w;
      EXPECT_EQ(crop.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(crop) << crop.error().message();
    EXPECT_EQ(crop->Width(), c.width);
    EXPECT_EQ(crop->Height(), c.height);
    EXPECT_EQ(crop->At(0, 0)[0], c.top * 10 + c.left);
    EXPECT_EQ(&crop->underlying(), &upright.underlying()) << "no pixels are copied";
  }
  // A crop of a turned picture is taken in upright coordinates.
  media::Image tall = media::Image::Blank(2, 3);
  for (int i = 0; i < 6; ++i) tall.rgba[size_t(i) * 4] = uint8_t(i);
  media::OrientedImage turned(std::move(tall), 6);  // upright 3 wide, 2 high
  // On the upright size of 3 by 2, the left edge 2/3 is column 2 and the top edge 0.5 is row 1, so
  // the crop is the single pixel in the lower right corner. Taken on the stored size of 2 by 3,
  // the same fractions would name another pixel.
  auto corner = CropImage(turned, 2.0 / 3, 0.5, 1.0 / 3, 0.5).value();
  ASSERT_EQ(corner.Width(), 1);
  EXPECT_EQ(corner.At(0, 0)[0], turned.At(2, 1)[0]);
  media::Image upright_copy = corner.Upright();
  EXPECT_EQ(upright_copy.width, 1);
  EXPECT_EQ(upright_copy.rgba[0], turned.At(2, 1)[0]);
}

TEST(NearestTest, KeepsTheThreeNearestInRuleOrderOnTies) {
  auto rule = [](std::string id, std::vector<float> v, double limit) {
    return vision::Rule{.id = id, .name = id, .vector = v, .limit = limit};
  };
  std::vector<float> q = {1, 0};
  // The list is out of order on purpose. The rule with a vector of one number cannot be compared
  // with a query of two and is left out without an error. The three ties are equally far away, so
  // list order decides, and the last of them falls off because only three are kept.
  std::vector<vision::Rule> rules = {rule("far", {-1, 0}, 2), rule("tie-a", {0, 1}, 2),
                                     rule("same", {1, 0}, 0), rule("tie-b", {0, 1}, 1.5),
                                     rule("short", {1}, 2),   rule("tie-c", {0, 1}, 2)};
  auto kept = nearest(q, rules);
  std::vector<std::string> ids;
  for (const auto& s : kept) ids.push_back(s.match.id);
  EXPECT_THAT(ids, ElementsAre("same", "tie-a", "tie-b"));
  EXPECT_FALSE(kept[0].eligible) << "a distance equal to the limit is not within it";
  EXPECT_TRUE(kept[1].eligible);
  // The cutoff reported with a suggestion is the limit of its own rule, 1.5 for this one.
  EXPECT_EQ(kept[2].cutoff, 1.5);
  EXPECT_TRUE(nearest(q, {}).empty());
}

// The review queue over many uncategorised photos without files: the
// pages, the counts and when suggestions are given.
class ReviewTest : public IndexingTest {
 protected:
  // Saves n ready photos "p00.jpg"…, each embedded near red or blue.
  std::vector<std::string> SavePhotos(int n) {
    auto root =
        catalog::AddRoot(
            *store_,
            {.id = NewUUID(), .path = photos_.path(), .individual = false, .available = true})
            .value();
    std::vector<std::string> ids;
    // Two digits keep name order and creation order the same for up to 100 photos. Beyond that
    // "p100.jpg" sorts before "p11.jpg", so a test with more photos must not take the returned IDs
    // for name order.
    for (int i = 0; i < n; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "p%02d.jpg", i);
      catalog::Photo photo{.id = NewUUID(),
                           .path = photos_ / name,
                           .name = name,
                           .size = 1,
                           .modified = 1,
                           .status = "ready"};
      EXPECT_TRUE(catalog::SavePhoto(
          *store_, photo, {.root_id = root.id, .photo_id = photo.id, .relative = name}, ""));
      vision::Vector v(size_t(encoder_->descriptor().dimension), 0.f);
      // Even photos point along the first axis, which the red rule matches, and odd ones along the
      // third, which blue matches. The small fourth component keeps them slightly off the axis.
      v[i % 2 == 0 ? 0 : 2] = 1;
      v[3] = 0.1f;
      EXPECT_TRUE(
          catalog::PutEmbedding(*store_, photo.id, encoder_->Space(), vision::EncodeEmbedding(v)));
      ids.push_back(photo.id);
    }
    return ids;
  }
  TriagePage Page(catalog::Filter filter, std::string_view state = "", std::string_view focus = "",
                  bool scoring = true) {
    auto page = cache_.Triage(Context(), *store_, encoder_, filter, state, focus, scoring);
    // A failed page is reported and replaced by an empty one, so that the helper can return a
    // value and the calling test goes on to its own checks.
    EXPECT_TRUE(page) << page.error().message();
    return page ? *page : TriagePage{};
  }
  // One cache serves all pages of a test, so later calls meet whatever earlier ones left in it.
  // Tests that need an untouched cache make their own.
  ReviewCache cache_;
};

TEST_F(ReviewTest, PagesAreClampedSizedAndFocused) {
  Save(Colour("red", 0.5));
  auto ids = SavePhotos(30);
  struct Case {
    int64_t offset, limit;
    std::string focus;
    int64_t want_offset;
    size_t want_cards;
  };
  std::vector<std::string> by_name = ids;  // p00… are in name order
  // With 30 photos and pages of 24, offset 1000 falls back to 24, the start of the last page, with
  // 6 cards. Limits of 0 and 61 both become 24, while 60 is still accepted. A focused photo
  // overrides the offset: photo 25 opens the page at 24, and photo 3 the page at 0 even though 24
  // was asked for.
  const Case cases[] = {
      {1000, 24, "", 24, 6}, {0, 0, "", 0, 24},           {0, 61, "", 0, 24},
      {-5, 60, "", 0, 30},   {0, 24, by_name[25], 24, 6}, {24, 24, by_name[3], 0, 24},
  };
  for (const auto& c : cases) {
    auto page = Page({.sort = "name", .offset = c.offset, .limit = c.limit}, "", c.focus);
    EXPECT_EQ(page.total, 30);
    EXPECT_EQ(page.offset, c.want_offset) << c.offset << " " << c.limit;
    EXPECT_EQ(page.cards.size(), c.want_cards) << c.offset << " " << c.limit;
  }
  auto first = Page({.sort = "name", .limit = 24});
  EXPECT_EQ(first.cards.at(0).photo.name, "p00.jpg");
  EXPECT_EQ(first.counts.at("pending"), 30);
}

TEST_F(ReviewTest, SuggestionsComeOnlyWhenScoringIsAllowed) {
  std::string red = Save(Colour("red", 0.5));
  Save(Colour("blue", 0.5));
  auto ids = SavePhotos(4);
  auto page = Page({.sort = "name", .limit = 24});
  ASSERT_EQ(page.cards.size(), 4u);
  ASSERT_EQ(page.cards[0].suggestions.size(), 2u);
  EXPECT_EQ(page.cards[0].suggestions[0].match.id, red);
  EXPECT_TRUE(page.cards[0].suggestions[0].eligible);
  // Blue is beyond its limit for this photo and is still suggested, only marked as not eligible. A
  // suggestion is therefore not proof that the rule would file the photo.
  EXPECT_FALSE(page.cards[0].suggestions[1].eligible);

  EXPECT_TRUE(Page({.sort = "name", .limit = 24}, "", "", false).cards.at(0).suggestions.empty());
  ASSERT_TRUE(catalog::SetAnalysisFailure(*store_, ids[1], encoder_->Space(), "broken"));
  auto failed = Page({.sort = "name", .limit = 24}, "failed");
  ASSERT_EQ(failed.cards.size(), 1u);
  EXPECT_EQ(failed.cards[0].problem, "broken");
  EXPECT_TRUE(failed.cards[0].suggestions.empty());
  // The failed photo leaves the pending count, so the two counts add up to the 4 photos. They
  // cover the whole queue although this page shows only the failed state.
  EXPECT_EQ(failed.counts.at("pending"), 3);
  EXPECT_EQ(failed.counts.at("failed"), 1);

  // A category edited after the rules were cached is seen at the next page.
  catalog::Category lime = Colour("lime", 0.5);
  Save(lime);
  EXPECT_EQ(Page({.sort = "name", .limit = 24}).cards.at(0).suggestions.size(), 3u);
}

TEST_F(ReviewTest, BestOrdersTheWholeQueueByTheNearestSuggestion) {
  // More photos than one read of stored vectors holds, so that the scores
  // and the order span several reads.
  Save(Colour("red", 0.5));
  auto ids = SavePhotos(600);
  const size_t dimension = size_t(encoder_->descriptor().dimension);
  auto rules = cache_.Rules(Context(), *store_, *encoder_).value();
  std::map<std::string, double> distance;  // of the embedded photos, to red
  for (int i = 0; i < 600; ++i) {
    const std::string& id = ids[size_t(i)];
    // Hits photos 7, 57 and so on up to 557, 12 of the 600, which spreads the malformed vectors
    // over the separate reads.
    if (i % 50 == 7) {  // a malformed vector: no suggestions, not a failure
      ASSERT_TRUE(catalog::PutEmbedding(*store_, id, encoder_->Space(), "bad"));
      continue;
    }
    vision::Vector v(dimension, 0.f);
    v[0] = 1;
    // As 37 and 600 share no factor, the 600 products give 600 different values, from 0 to 1.198.
    // Photo 1 gets 0.074 and photo 17 gets 0.058, so the later photo has the smaller value.
    v[3] = float((i * 37) % 600) * 0.002f;  // neither ID nor name order
    ASSERT_TRUE(catalog::PutEmbedding(*store_, id, encoder_->Space(), vision::EncodeEmbedding(v)));
    distance[id] = vision::Distance(*vision::Unit(v), rules->rules.at(0).vector);
  }
  auto all = [&](const char* sort) {
    std::vector<TriageCard> cards;
    // Sixty is the largest page allowed, so ten pages cover the queue without a gap or an overlap.
    for (int64_t offset = 0; offset < 600; offset += 60) {
      auto page = Page({.sort = sort, .offset = offset, .limit = 60});
      EXPECT_EQ(page.total, 600);
      for (auto& card : page.cards) cards.push_back(std::move(card));
    }
    return cards;
  };
  // The recent order, stably sorted by distance; photos without one last.
  std::vector<std::string> want;
  for (const auto& card : all("recent")) want.push_back(card.photo.id);
  auto at = [&](const std::string& id) {
    // Checks for the ID first, because indexing the map with an unknown ID would insert it with
    // distance 0 and move a photo without a vector to the front.
    return distance.contains(id) ? distance[id] : std::numeric_limits<double>::infinity();
  };
  std::stable_sort(want.begin(), want.end(),
                   [&](const auto& a, const auto& b) { return at(a) < at(b); });

  std::vector<std::string> got;
  for (const auto& card : all("best")) {
    got.push_back(card.photo.id);
    EXPECT_EQ(card.suggestions.size(), distance.contains(card.photo.id) ? 1u : 0u);
  }
  EXPECT_EQ(got, want);
}

// Writes through the index rescore only the photos written; the queue they
// give is the one a cache scoring every photo afresh gives, card for card.
// The queue's candidates are kept between pages; every change of what they
// depend on gives the queue a cache made afresh gives, in both orders,
// every state and with a name filter.
TEST_F(ReviewTest, KeptCandidatesFollowEveryChangeTheyDependOn) {
  const std::string red = Save(Colour("red", 0.5));
  auto ids = SavePhotos(30);
  // Flattens the answers of a cache into text: 2 orders, 6 states, 2 name filters and 2 offsets
  // make 48 lines. Each line holds the total, the offset really used, the counts and the cards, so
  // one comparison of lists covers them all. Scoring is off, as only the choice of candidates is
  // tested.
  auto queue = [&](ReviewCache& cache) {
    std::vector<std::string> lines;
    for (const char* sort : {"recent", "name"}) {
      for (const char* state : {"", "pending", "failed", "unavailable", "manual", "unmatched"}) {
        for (const char* name : {"", "p1"}) {
          for (int64_t offset = 0; offset < 40; offset += 24) {
            auto page =
                cache.Triage(Context(), *store_, encoder_,
                             {.name = name, .sort = sort, .offset = offset}, state, "", false);
            EXPECT_TRUE(page) << page.error().message();
            // Returning early leaves the list short, so the comparison fails as well.
            if (!page) return lines;
            std::string line = std::string(sort) + " " + state + " " + name + " " +
                               std::to_string(page->total) + " @" + std::to_string(page->offset);
            for (const auto& [kind, count] : page->counts)
              line += " " + kind + "=" + std::to_string(count);
            for (const auto& card : page->cards)
              line += " " + card.photo.id + ":" + card.state + ":" + card.problem;
            lines.push_back(std::move(line));
          }
        }
      }
    }
    return lines;
  };
  // Besides checking the number of lines, this fills the shared cache before the first change.
  // Without it the first comparison would be between two caches that had both just read the
  // catalog.
  ASSERT_EQ(queue(cache_).size(), 48u);
  auto where = [&](size_t i) { return " WHERE id = '" + ids[i] + "'"; };
  const std::string space = encoder_->Space();
  // The changes build on one another and must run in this order: a link is removed before it is
  // put back, and a failure is recorded before it is replaced and cleared. Most are written as
  // plain SQL, so the cache cannot depend on being told of a change by the catalog's functions.
  const struct {
    const char* what;
    std::function<void()> change;
  } changes[] = {
      {"unreadable", [&] { Exec("UPDATE photos SET status = 'unreadable'" + where(1)); }},
      {"a problem", [&] { Exec("UPDATE photos SET problem = 'odd'" + where(2)); }},
      {"filed by hand", [&] { Exec("UPDATE photos SET manual = 1" + where(3)); }},
      {"assigned nowhere",
       [&] { Exec("UPDATE photos SET assigned_space = '" + space + "'" + where(4)); }},
      {"link missing",
       [&] { Exec("UPDATE root_photos SET present = 0 WHERE photo_id = '" + ids[5] + "'"); }},
      {"link removed", [&] { Exec("DELETE FROM root_photos WHERE photo_id = '" + ids[6] + "'"); }},
      {"link back",
       [&] {
         // Borrows the root's ID from any link that is left; there is only one root, so it does
         // not matter which. The photo's own link was deleted in the step before.
         Exec("INSERT INTO root_photos SELECT root_id, '" + ids[6] +
              "', 'back.jpg', 's', 1 FROM root_photos LIMIT 1");
       }},
      {"analysis failed",
       [&] { ASSERT_TRUE(catalog::SetAnalysisFailure(*store_, ids[7], space, "broken")); }},
      {"failed otherwise",
       [&] { ASSERT_TRUE(catalog::SetAnalysisFailure(*store_, ids[7], space, "worse")); }},
      {"failure cleared",
       [&] { ASSERT_TRUE(catalog::SetAnalysisFailure(*store_, ids[7], space, "")); }},
      {"categorized", [&] { Exec("UPDATE photos SET category_id = '" + red + "'" + where(8)); }},
      {"renamed", [&] { Exec("UPDATE photos SET name = 'p1z.jpg'" + where(9)); }},
      {"processed again", [&] { Exec("UPDATE photos SET processed = 99999" + where(10)); }},
      {"removed", [&] { Exec("DELETE FROM photos" + where(11)); }},
      {"added",
       [&] {
         // The new photo has no link to a root and no vector, and its name passes the "p1" filter,
         // so it can affect both the filtered and the unfiltered queues.
         Exec(
             "INSERT INTO photos (id, path, path_key, name, size, modified, digest, status, "
             "problem, metadata, processed) VALUES ('" +
             NewUUID() + "', '/n', '/n', 'p1n.jpg', 1, 1, 'd', 'ready', '', '{}', 5)");
       }},
  };
  for (const auto& change : changes) {
    change.change();
    // Made anew after each change, so that it holds nothing from before and can serve as the
    // expected answer.
    ReviewCache fresh;
    EXPECT_EQ(queue(cache_), queue(fresh)) << change.what;
  }
}

TEST_F(ReviewTest, ChangedEmbeddingsGiveTheQueueOfAFullRescore) {
  Save(Colour("red", 0.5));
  Save(Colour("blue", 0.5));
  Save(Colour("lime", 0.5));
  auto ids = SavePhotos(40);
  const size_t dimension = size_t(encoder_->descriptor().dimension);
  std::mt19937 rng(3);
  auto random = [&] {
    std::normal_distribution<float> value(0, 1);
    vision::Vector v(dimension);
    for (float& x : v) x = value(rng);
    return vision::EncodeEmbedding(v);
  };
  for (const auto& id : ids)
    ASSERT_TRUE(catalog::PutEmbedding(*store_, id, encoder_->Space(), random()));
  // One photo embedded in another space only, so that a write adds a row.
  ASSERT_TRUE(catalog::PutEmbedding(*store_, ids[5], "other:space", random()));
  auto all = [&](ReviewCache& cache, const char* sort) {
    std::vector<std::string> cards;
    for (int64_t offset = 0; offset < 40; offset += 24) {
      auto page = cache.Triage(Context(), *store_, encoder_, {.sort = sort, .offset = offset}, "",
                               "", true);
      EXPECT_TRUE(page) << page.error().message();
      if (!page) return cards;
      for (const auto& card : page->cards) {
        std::string text = card.photo.id + " " + card.state + ":";
        for (const auto& s : card.suggestions) {
          // Two numbers printed with %a take at most 24 characters each, which fits with the
          // spaces between them. The exact form makes a difference in the last bit visible, so a
          // rescored photo must get the very same distance as in a full rescore.
          char numbers[64];  // exactly, in hexadecimal
          std::snprintf(numbers, sizeof numbers, " %a %a", s.match.distance, s.cutoff);
          text += " " + s.match.id + " " + s.match.name + numbers + (s.eligible ? " in" : " out");
        }
        cards.push_back(std::move(text));
      }
    }
    return cards;
  };
  // Scores the whole queue once, so that the writes below meet a filled cache and have something
  // to update.
  ASSERT_EQ(all(cache_, "best").size(), 40u);
  // The writes add up, and each is a different case for the index: replacing a row, replacing it
  // again, adding one for a photo without a vector in this space, and storing data that cannot be
  // ranked. The zero vector has the right size but no direction, so it cannot be brought to unit
  // length.
  const struct {
    const char* what;
    size_t photo;
    std::string data;
  } writes[] = {
      {"a new vector", 11, random()},
      {"the same photo again", 11, random()},
      {"a photo's first vector", 5, random()},
      {"a malformed vector", 17, "bad"},
      {"a zero vector", 23, vision::EncodeEmbedding(vision::Vector(dimension, 0.f))},
  };
  for (const auto& write : writes) {
    // Written through the cache's own index, not straight to the catalog, because keeping the
    // index in step during such writes is what is being tested.
    ASSERT_TRUE(
        cache_.vectors().Put(Context(), *store_, ids[write.photo], encoder_->Space(), write.data));
    for (const char* sort : {"best", "recent", "name"}) {
      ReviewCache fresh;
      EXPECT_EQ(all(cache_, sort), all(fresh, sort)) << write.what << ", " << sort;
    }
  }
  // The one rebuild is the first filling of the index.
  EXPECT_EQ(cache_.vectors().rebuilds(), 1) << "every write was taken in without a rebuild";
}

}  // namespace
}  // namespace vellora::library
