#include "internal/library/duplicates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "internal/vision/rank.h"

namespace vellora::library {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

catalog::Embedding Photo(std::string id, const vision::Vector& v) {
  return {.id = id,
          .name = id + ".jpg",
          .category = "",
          .data = vision::EncodeEmbedding(v),
          .digest = "digest of " + id};
}

std::string Message(const Result<std::vector<DuplicateGroup>>& r) {
  return r ? "ok" : r.error().message();
}

TEST(DuplicatesTest, AcceptsOnlyThePresets) {
  std::vector<catalog::Embedding> none;
  for (double t : {0.1, 0.0, 0.079999, 2.0}) {
    EXPECT_EQ(Message(Duplicates(Context(), none, 3, t)),
              "choose one of the duplicate distance presets")
        << t;
  }
  for (double t : kDuplicatePresets)
    EXPECT_EQ(Message(Duplicates(Context(), none, 3, t)), "ok") << t;
}

TEST(DuplicatesTest, RefusesMoreThanTheLimitBeforeComparing) {
  std::vector<catalog::Embedding> many(kDuplicateLimit + 1, Photo("p", {1, 0}));
  EXPECT_EQ(Message(Duplicates(Context(), many, 2, 0.12)),
            "narrow the selection to at most 20,000 indexed photos for exact comparison");
  std::vector<catalog::Embedding> three(3, Photo("p", {1, 0}));
  EXPECT_EQ(Message(Duplicates(Context(), three, 2, 0.12, {.limit = 3})), "ok");
  three.push_back(Photo("q", {1, 0}));
  EXPECT_EQ(Message(Duplicates(Context(), three, 2, 0.12, {.limit = 3})),
            "narrow the selection to at most 3 indexed photos for exact comparison");
}

TEST(DuplicatesTest, RefusesBadVectors) {
  EXPECT_EQ(Message(Duplicates(Context(), {Photo("a", {1, 0, 0})}, 2, 0.12)),
            "invalid embedding size");
  EXPECT_EQ(Message(Duplicates(Context(), {Photo("a", {0, 0})}, 2, 0.12)),
            "invalid embedding norm");
  EXPECT_EQ(Message(Duplicates(Context(), {Photo("a", {NAN, 1})}, 2, 0.12)),
            "invalid embedding norm");
}

// A at 0.07 from B, B at 0.07 from C, A and C 0.13 apart: one group of
// three through B, although A and C alone would not be linked.
TEST(DuplicatesTest, GroupsAreConnectedSetsWithTheirSpan) {
  const double alpha = 2 * std::asin(0.07 / 2);
  const double cos_ac = 1 - 0.13 * 0.13 / 2;
  const double cos_phi =
      (cos_ac - std::cos(alpha) * std::cos(alpha)) / (std::sin(alpha) * std::sin(alpha));
  const double sin_phi = std::sqrt(1 - cos_phi * cos_phi);
  vision::Vector b = {1, 0, 0};
  vision::Vector a = {float(std::cos(alpha)), float(std::sin(alpha)), 0};
  vision::Vector c = {float(std::cos(alpha)), float(std::sin(alpha) * cos_phi),
                      float(std::sin(alpha) * sin_phi)};
  vision::Vector far = {0, 0, 1};
  ASSERT_NEAR(vision::Distance(a, c), 0.13, 1e-6);

  auto groups = Duplicates(
      Context(), {Photo("a", a), Photo("b", b), Photo("far", far), Photo("c", c)}, 3, 0.08);
  ASSERT_TRUE(groups) << groups.error().message();
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_THAT((*groups)[0].photos, ElementsAre("a", "b", "c"));
  EXPECT_NEAR((*groups)[0].span, 0.13, 1e-6);
  EXPECT_FALSE((*groups)[0].review);

  auto pair = Duplicates(Context(), {Photo("a", a), Photo("c", c)}, 3, 0.08).value();
  EXPECT_THAT(pair, IsEmpty()) << "0.13 is beyond the preset";
  EXPECT_THAT(Duplicates(Context(), {Photo("a", a)}, 3, 0.18).value(), IsEmpty());
}

TEST(DuplicatesTest, TheKeyNamesTheSetWhateverTheInputOrder) {
  vision::Vector x = {1, 0.01f}, y = {1, 0.02f}, z = {0, 1};
  auto first =
      Duplicates(Context(), {Photo("x", x), Photo("y", y), Photo("z", z)}, 2, 0.12).value();
  auto second =
      Duplicates(Context(), {Photo("z", z), Photo("y", y), Photo("x", x)}, 2, 0.12).value();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_THAT(first[0].photos, ElementsAre("x", "y"));
  EXPECT_THAT(second[0].photos, ElementsAre("y", "x")) << "members in input order";
  EXPECT_EQ(first[0].key, second[0].key);
  EXPECT_EQ(first[0].key, catalog::DuplicateKey({{"x", "digest of x"}, {"y", "digest of y"}}));
}

// No float pair lies at exactly a preset's distance, so the boundary is
// tested on the pairs closest to it on either side: every pair is linked
// exactly when its distance is strictly below the threshold.
TEST(DuplicatesTest, LinksExactlyThePairsStrictlyBelowTheThreshold) {
  for (double t : kDuplicatePresets) {
    const vision::Vector origin = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    float x = float(1 - t * t / 2);
    for (int k = 0; k < 24; ++k) x = std::nextafter(x, 0.0f);
    int linked = 0, apart = 0;
    for (int k = 0; k < 48; ++k, x = std::nextafter(x, 2.0f)) {
      vision::Vector v = {x, float(std::sqrt(1 - double(x) * x)), 0, 0, 0, 0, 0, 0, 0, 0};
      const bool below =
          vision::Distance(vision::Unit(origin).value(), vision::Unit(v).value()) < t;
      auto groups = Duplicates(Context(), {Photo("o", origin), Photo("v", v)}, 10, t).value();
      EXPECT_EQ(groups.size(), below ? 1u : 0u) << t << " at step " << k;
      (below ? linked : apart)++;
    }
    EXPECT_GT(linked, 0) << t;
    EXPECT_GT(apart, 0) << t;
  }
}

// The pass works in tiles: copies placed far from their originals, across
// tile and row-group boundaries, are all found.
TEST(DuplicatesTest, EveryPairIsCompared) {
  const size_t n = 300;
  std::vector<catalog::Embedding> photos;
  auto axis = [&](size_t i) {
    vision::Vector v(n, 0.0f);
    v[i] = 1;
    return v;
  };
  for (size_t i = 0; i < n; ++i) photos.push_back(Photo("p" + std::to_string(i), axis(i)));
  for (size_t i : {0, 95, 200}) photos.push_back(Photo("copy" + std::to_string(i), axis(i)));
  auto groups = Duplicates(Context(), photos, n, 0.08).value();
  std::vector<std::vector<std::string>> found;
  for (const auto& g : groups) {
    found.push_back(g.photos);
    EXPECT_EQ(g.span, 0);
  }
  std::sort(found.begin(), found.end());
  EXPECT_THAT(found, ElementsAre(ElementsAre("p0", "copy0"), ElementsAre("p200", "copy200"),
                                 ElementsAre("p95", "copy95")));
}

TEST(DuplicatesTest, ACancelledScanGivesNoGroups) {
  CancelScope scope;
  scope.Cancel();
  auto groups = Duplicates(scope.context(), {Photo("a", {1, 0}), Photo("b", {1, 0})}, 2, 0.08);
  ASSERT_FALSE(groups);
  EXPECT_TRUE(groups.error().IsCancelled());
}

}  // namespace
}  // namespace vellora::library
