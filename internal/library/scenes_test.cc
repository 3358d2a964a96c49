/*
 * Checks the random generator and both scene builders by properties a caller can observe, such as
 * repeatable output, radius, order, edge weights, limits and error messages, rather than by stored
 * coordinates. The photos and tags are synthetic and built in memory, with fixed generator seeds,
 * so a run needs no catalog or model. For large collections the nearest representative is
 * recomputed by brute force and Cluster's positions are held against it.
 */
#include "internal/library/scenes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "internal/vision/rank.h"

namespace vellora::library {
namespace {

catalog::Embedding Photo(std::string id, std::string category, std::vector<float> v) {
  catalog::Embedding e;
  e.id = id;
  e.name = id + ".jpg";
  e.category = std::move(category);
  e.data = vision::EncodeEmbedding(v);
  return e;
}

TEST(Pcg64DxsmTest, ASeedGivesOneSequenceOfUniformsInRange) {
  Pcg64Dxsm a(23, 58), b(23, 58), c(23, 59);
  bool differs = false;
  for (int i = 0; i < 1000; ++i) {
    // a and b share seed and sequence and must agree at each step; c differs from them in the
    // sequence alone.
    uint64_t x = a.Next();
    EXPECT_EQ(x, b.Next());
    differs = differs || x != c.Next();
  }
  EXPECT_TRUE(differs) << "another sequence gives other numbers";
  double sum = 0, squares = 0;
  Pcg64Dxsm d(41, 7);
  for (int i = 0; i < 20000; ++i) {
    double u = d.Uniform();
    ASSERT_GE(u, 0);
    ASSERT_LT(u, 1);
    double n = d.Normal();
    sum += n;
    squares += n * n;
  }
  // With 20,000 draws the standard error is about 0.007 for the mean and 0.01 for the mean square,
  // so 0.05 leaves at least five of them on either side.
  EXPECT_NEAR(sum / 20000, 0, 0.05);
  EXPECT_NEAR(squares / 20000, 1, 0.05);
}

TEST(ClusterTest, LayoutsAreRepeatableAndLinkCategories) {
  std::vector<catalog::Embedding> photos;
  for (int i = 0; i < 12; ++i) {
    std::vector<float> v(8, 0.01f);
    v[i % 3] = 1;
    // The first three places choose the cluster and the last five vary it: photo 7 gets v[1] = 1
    // and v[5] = 0.21. The two remainders repeat together only after 15 photos, so these 12
    // vectors all differ.
    v[3 + i % 5] += 0.2f;
    photos.push_back(Photo("p" + std::to_string(i), i % 3 == 0 ? "red" : "", v));
  }
  auto first = Cluster(Context(), photos, 8).value();
  auto second = Cluster(Context(), photos, 8).value();
  ASSERT_EQ(first.points.size(), 12u);
  for (size_t i = 0; i < 12; ++i) {
    // Compared exactly, not within a tolerance: the same input must give the same bits.
    EXPECT_EQ(first.points[i].xyz, second.points[i].xyz);
    EXPECT_EQ(first.points[i].id, photos[i].id);
  }
  double r = 0;
  for (const auto& p : first.points) r = std::max(r, std::hypot(p.xyz[0], p.xyz[1], p.xyz[2]));
  // The scene is scaled so that its farthest point lies at radius 8; a lone photo below has to
  // land there too.
  EXPECT_NEAR(r, 8, 1e-9);
  for (const auto& e : first.edges) {
    EXPECT_EQ(first.points[size_t(e.a)].group, first.points[size_t(e.b)].group);
    EXPECT_LT(e.a, e.b);
  }

  auto single = Cluster(Context(), {Photo("only", "red", {1, 0, 0, 0})}, 4).value();
  ASSERT_EQ(single.points.size(), 1u);
  EXPECT_NEAR(std::hypot(single.points[0].xyz[0], single.points[0].xyz[1], single.points[0].xyz[2]),
              8, 1e-9);
  EXPECT_TRUE(single.edges.empty());

  auto bad = Cluster(Context(), {Photo("short", "", {1, 0})}, 4);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid embedding size");
  // These embeddings hold no data either, so getting this message shows that the count is checked
  // before the sizes.
  std::vector<catalog::Embedding> too_many(100001);
  EXPECT_EQ(Cluster(Context(), too_many, 4).error().message(),
            "select a category or album to project a collection over 100,000 images");
  EXPECT_TRUE(Cluster(Context(), {}, 4)->points.empty());
}

// Beyond 1,000 photos the first 1,000 of a single group are laid out and
// every later photo sits within the jitter of its nearest one, by the same
// distance as everywhere else (the first on ties).
TEST(ClusterTest, PhotosBeyondTheRepresentativesJoinTheirNearest) {
  Pcg64Dxsm random(5, 9);
  const size_t dimension = 13;  // not a multiple of any vector width
  std::vector<catalog::Embedding> photos;
  std::vector<vision::Vector> units;
  for (int i = 0; i < 1030; ++i) {
    std::vector<float> v(dimension);
    for (float& x : v) x = float(random.Normal());
    // A few exact copies of representatives, so ties and zero distances occur.
    if (i >= 1020)
      v = vision::DecodeEmbedding(photos[size_t(i - 1020) * 7].data, dimension).value();
    photos.push_back(Photo("p" + std::to_string(i), "", v));
    units.push_back(vision::Unit(v).value());
  }
  auto scene = Cluster(Context(), photos, int(dimension)).value();
  ASSERT_EQ(scene.points.size(), photos.size());
  for (size_t i = 1000; i < photos.size(); ++i) {
    size_t best = 0;
    double best_distance = INFINITY;
    for (size_t r = 0; r < 1000; ++r) {
      const double d = vision::Distance(units[i], units[r]);
      // The strict comparison keeps the lowest index on equal distances, which is the tie rule
      // Cluster has to match.
      if (d < best_distance) best_distance = d, best = r;
    }
    for (int k = 0; k < 3; ++k) {
      // The jitter is bounded for each coordinate, not for the distance; 1e-12 allows for
      // rounding.
      EXPECT_NEAR(scene.points[i].xyz[k], scene.points[best].xyz[k], 0.02 + 1e-12)
          << "photo " << i << " should join representative " << best;
    }
  }

  CancelScope cancelled;
  cancelled.Cancel();
  auto stopped = Cluster(cancelled.context(), photos, int(dimension));
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().IsCancelled());
}

TEST(NebulaTest, FrequentTagsAndTheirPairs) {
  std::map<std::string, std::vector<catalog::TagSummary>> tags;
  auto tag = [](std::string name, std::string source = "scene") {
    catalog::TagSummary t;
    t.name = std::move(name);
    t.source = std::move(source);
    return t;
  };
  tags["p1"] = {tag("A"), tag("B"), tag("C"), tag("rare")};
  // B occurs twice on p2 from two sources but must count once for the pair: A–B weighs 2, not 3.
  tags["p2"] = {tag("A"), tag("B", "text"), tag("B")};
  tags["p3"] = {tag("A"), tag("C")};
  auto scene = Nebula(Context(), tags, 2, 1).value();
  std::vector<std::string> labels;
  for (const auto& p : scene.points) labels.push_back(p.label);
  EXPECT_THAT(labels, ::testing::ElementsAre("A", "B", "C"))
      << "by weight, then name; rare is dropped";
  EXPECT_EQ(scene.points[1].group, "scene") << "the smallest source of the name";
  EXPECT_EQ(scene.points[0].weight, 3);
  ASSERT_EQ(scene.edges.size(), 3u);
  EXPECT_EQ(scene.edges[0].weight, 2);  // A–B on p1 and p2 (or A–C)
  EXPECT_EQ(scene.edges[2].weight, 1);  // B–C on p1

  std::map<std::string, std::vector<catalog::TagSummary>> many;
  for (int i = 0; i < 151; ++i) {
    char name[8];
    // Zero padding makes text order equal number order, and as all 151 tags weigh 1, the name
    // alone decides which one is dropped.
    std::snprintf(name, sizeof name, "t%03d", i);
    many["photo"].push_back(tag(name));
  }
  auto crowded = Nebula(Context(), many, 1, 1).value();
  ASSERT_EQ(crowded.points.size(), 150u);
  EXPECT_EQ(crowded.points.back().label, "t149") << "t150 sorts last and is dropped";
  // The 150 tags that remain form 150 * 149 / 2 = 11,175 pairs, so the edge limit applies here.
  EXPECT_EQ(crowded.edges.size(), 200u);
}

}  // namespace
}  // namespace vellora::library
