#include "internal/library/duplicates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <numeric>
#include <random>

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

// Unit vectors in the plane at the given angles (radians).
std::vector<catalog::Embedding> OnACircle(const std::vector<double>& angles) {
  std::vector<catalog::Embedding> out;
  for (size_t i = 0; i < angles.size(); ++i) {
    out.push_back(Photo("p" + std::to_string(i),
                        {float(std::cos(angles[i])), float(std::sin(angles[i])), 0}));
  }
  return out;
}

// The angle between unit vectors at the given distance.
double Apart(double distance) { return 2 * std::asin(distance / 2); }

// A at 0.06 from B, B at 0.07 from C, A and C 0.125 apart: the links chain
// A to C through B, but a group holds only photos that are all closer than
// the preset, so B goes with its nearer A and C stays alone.
TEST(DuplicatesTest, GroupsHoldOnlyPhotosAllCloserThanThePreset) {
  const double ab = Apart(0.06), bc = Apart(0.07);
  const double cos_ac = 1 - 0.125 * 0.125 / 2;
  const double cos_phi = (cos_ac - std::cos(ab) * std::cos(bc)) / (std::sin(ab) * std::sin(bc));
  const double sin_phi = std::sqrt(1 - cos_phi * cos_phi);
  vision::Vector b = {1, 0, 0};
  vision::Vector a = {float(std::cos(ab)), float(std::sin(ab)), 0};
  vision::Vector c = {float(std::cos(bc)), float(std::sin(bc) * cos_phi),
                      float(std::sin(bc) * sin_phi)};
  vision::Vector far = {0, 0, 1};
  ASSERT_NEAR(vision::Distance(a, c), 0.125, 1e-6);

  auto groups = Duplicates(
      Context(), {Photo("c", c), Photo("b", b), Photo("far", far), Photo("a", a)}, 3, 0.08);
  ASSERT_TRUE(groups) << groups.error().message();
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_THAT((*groups)[0].photos, ElementsAre("b", "a"));
  EXPECT_NEAR((*groups)[0].span, 0.06, 1e-6);
  EXPECT_FALSE((*groups)[0].review);

  auto all = Duplicates(Context(), {Photo("a", a), Photo("b", b), Photo("c", c)}, 3, 0.18).value();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_THAT(all[0].photos, ElementsAre("a", "b", "c")) << "all three are within 0.18";
  EXPECT_NEAR(all[0].span, 0.125, 1e-6);

  auto pair = Duplicates(Context(), {Photo("a", a), Photo("c", c)}, 3, 0.08).value();
  EXPECT_THAT(pair, IsEmpty()) << "0.125 is beyond the preset";
  EXPECT_THAT(Duplicates(Context(), {Photo("a", a)}, 3, 0.18).value(), IsEmpty());
}

// A slow pan: each photo 0.05 from the next, so under 0.12 each links to
// two on either side and the whole row is one linked set. It becomes groups
// of photos that are all within 0.12 of each other, the best-connected
// first; a tight burst beside it stays one group.
TEST(DuplicatesTest, AChainOfLinksIsSplitIntoCloseGroups) {
  std::vector<double> angles;
  for (int i = 0; i < 10; ++i) angles.push_back(i * Apart(0.05));
  for (int i = 0; i < 3; ++i) angles.push_back(2.0 + i * Apart(0.03));  // the burst
  auto groups = Duplicates(Context(), OnACircle(angles), 3, 0.12).value();
  std::vector<std::vector<std::string>> found;
  for (const auto& g : groups) {
    EXPECT_LT(g.span, 0.12) << ::testing::PrintToString(g.photos);
    found.push_back(g.photos);
  }
  std::sort(found.begin(), found.end());
  EXPECT_THAT(found, ElementsAre(ElementsAre("p1", "p2", "p3"), ElementsAre("p10", "p11", "p12"),
                                 ElementsAre("p5", "p6", "p7"), ElementsAre("p8", "p9")));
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

// The pass works in panels and blocks of rows and columns, spread over
// workers, and gives up on a tile early when a bound shows that no pair in
// it can be close: near-copies at distances on both sides of every preset,
// placed far from their originals, on either side of every kind of boundary
// and at the very end, are found exactly as a plain comparison of every
// pair finds them, in a dimension that fills no whole vector and passes
// several checkpoints of the bound.
TEST(DuplicatesTest, EveryPairIsCompared) {
  const size_t n = 700, dimension = 301;
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  std::vector<vision::Vector> vectors(n, vision::Vector(dimension));
  for (auto& v : vectors) {
    for (float& x : v) x = normal(rng);
  }
  // (original, copy, relative disturbance, about the distance): same panel,
  // neighbouring panels and blocks, far apart, and the last photo.
  const struct {
    size_t from, to;
    float noise;
  } planted[] = {{0, 1, 0.002f},     {5, 6, 0.07f},     {15, 16, 0.1f},   {95, 96, 0.15f},
                 {100, 690, 0.002f}, {127, 128, 0.09f}, {191, 192, 0.2f}, {3, 699, 0.13f},
                 {400, 401, 0.05f},  {401, 650, 0.05f}, {500, 501, 0.17f}};
  for (auto [from, to, noise] : planted) {
    for (size_t k = 0; k < dimension; ++k) vectors[to][k] = vectors[from][k] + noise * normal(rng);
  }
  std::vector<vision::Vector> units;
  std::vector<catalog::Embedding> photos;
  for (size_t i = 0; i < n; ++i) {
    photos.push_back(Photo("p" + std::to_string(i), vectors[i]));
    units.push_back(vision::Unit(vectors[i]).value());
  }

  size_t previous = 0;
  for (double t : kDuplicatePresets) {
    // Connected sets by a plain comparison of every pair.
    std::vector<size_t> label(n);
    std::iota(label.begin(), label.end(), size_t(0));
    std::function<size_t(size_t)> root = [&](size_t x) {
      return label[x] == x ? x : label[x] = root(label[x]);
    };
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = i + 1; j < n; ++j) {
        if (vision::Distance(units[i], units[j]) < t) {
          label[std::max(root(i), root(j))] = std::min(root(i), root(j));
        }
      }
    }
    std::map<size_t, std::vector<std::string>> sets;
    for (size_t i = 0; i < n; ++i) sets[root(i)].push_back("p" + std::to_string(i));
    std::vector<std::vector<std::string>> expected;
    for (auto& [_, members] : sets) {
      if (members.size() > 1) expected.push_back(members);
    }
    std::sort(expected.begin(), expected.end());
    // Each looser preset takes in more of the planted copies.
    EXPECT_GT(expected.size(), previous) << t;
    previous = expected.size();

    // A set that links photos farther apart than the preset is split:
    // its groups are found inside it, each of photos all within t.
    std::map<std::string, size_t> position;
    for (size_t i = 0; i < n; ++i) position["p" + std::to_string(i)] = i;
    auto within = [&](const std::vector<std::string>& members) {
      for (size_t a = 0; a < members.size(); ++a) {
        for (size_t b = a + 1; b < members.size(); ++b) {
          if (vision::Distance(units[position[members[a]]], units[position[members[b]]]) >= t)
            return false;
        }
      }
      return true;
    };
    std::vector<std::vector<std::string>> close, chained;
    for (auto& members : expected) (within(members) ? close : chained).push_back(members);

    std::vector<std::vector<std::string>> found, found_close;
    auto groups = Duplicates(Context(), photos, dimension, t);
    ASSERT_TRUE(groups) << groups.error().message();
    for (const auto& g : *groups) {
      found.push_back(g.photos);
      if (std::find(close.begin(), close.end(), g.photos) != close.end()) {
        found_close.push_back(g.photos);
        continue;
      }
      EXPECT_TRUE(within(g.photos)) << t;
      EXPECT_TRUE(std::any_of(chained.begin(), chained.end(), [&](const auto& set) {
        return std::includes(
            set.begin(), set.end(), g.photos.begin(), g.photos.end(),
            [&](const std::string& x, const std::string& y) { return position[x] < position[y]; });
      })) << t;
    }
    std::sort(found_close.begin(), found_close.end());
    EXPECT_EQ(found_close, close) << t;
    EXPECT_GE(found.size(), expected.size()) << t;
  }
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
