/*
 * Pins down the numeric and ordering rules of embedding comparison: distances of unit vectors,
 * scaling and mixing, picking or ranking rules, cutting a ranked list, and the stored byte form.
 * Distance on a single pair is checked against known values first, and then serves as the
 * reference that the ranked, batched and matrix paths must match bit for bit. In the distance
 * calls a vector of another length is infinitely far and not an error.
 */
#include "internal/vision/rank.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vellora::vision {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The default limit of 2 is the distance between opposite unit vectors, the largest possible, so a
// test that does not care about limits can leave it out.
Rule R(std::string id, Vector v, double limit = 2) {
  return {id, id + " name", std::move(v), limit};
}

TEST(RankTest, Distances) {
  // For unit vectors the distance follows from the dot product d as sqrt(2 - 2d): d = 1 gives 0, d
  // = 0 gives sqrt(2) and d = -1 gives 2. A d just above 1 would put a negative number under the
  // root and yield NaN.
  struct Case {
    Vector q, r;
    double want;
  } cases[] = {
      {{1, 0}, {1, 0}, 0},
      {{1, 0}, {-1, 0}, 2},
      {{1, 0}, {0, 1}, std::sqrt(2.0)},
      {{1.0000001f, 0}, {1.0000001f, 0}, 0},  // dot above 1 from rounding is clamped
      {{}, {}, kInf},
      {{1, 0}, {1, 0, 0}, kInf},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(Distance(c.q, c.r), c.want);
}

TEST(RankTest, UnitAndMix) {
  auto u = Unit(Vector{3, 4});
  ASSERT_TRUE(u);
  EXPECT_THAT(*u, ::testing::ElementsAre(0.6f, 0.8f));
  // Zero and empty vectors have norm 0, and an infinite or NaN part makes the norm non-finite, so
  // there is nothing usable to divide by.
  for (Vector bad : {Vector{0, 0}, Vector{}, Vector{std::numeric_limits<float>::infinity(), 1},
                     Vector{std::nanf(""), 1}}) {
    EXPECT_EQ(Unit(bad).error().message(), "invalid embedding norm");
  }
  EXPECT_EQ(Mix({}).error().message(), "no inputs to embed");
  EXPECT_EQ(*Mix({{0, 0}}), (Vector{0, 0}));  // one vector comes back as it is
  // Opposite vectors cancel to (0, 0), which has no direction, so the mix fails just as Unit does.
  EXPECT_EQ(Mix({{1, 0}, {-1, 0}}).error().message(), "invalid embedding norm");
  EXPECT_EQ(Mix({{1, 0}, {1, 0, 0}}).error().message(), "incompatible embeddings");
  // The sum (1, 1) has norm sqrt(2), so after scaling each part is about 0.7071.
  auto mixed = Mix({{1, 0}, {0, 1}});
  ASSERT_TRUE(mixed);
  EXPECT_NEAR((*mixed)[0], std::sqrt(0.5), 1e-7);
}

TEST(RankTest, WinnerNeedsADistanceStrictlyBelowItsLimit) {
  Vector q = {1, 0};
  Vector orth = {0, 1};
  // The three orthogonal rules all lie at about 1.4142 from q. "short" has another length and
  // cannot match, even with the widest limit.
  std::vector<Rule> rules = {R("edge", orth, std::sqrt(2.0)), R("wide", orth, 1.5),
                             R("twin", orth, 1.5), R("short", {1, 0, 0}, 2)};
  auto w = Winner(q, rules);
  ASSERT_TRUE(w.found);
  EXPECT_EQ(w.match.id, "wide");  // "edge" sits exactly on its limit; the tie goes to the first
  auto none = Winner(q, {R("far", {-1, 0}, 1)});
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.match.id, "");
  EXPECT_TRUE(std::isinf(none.match.distance));
}

TEST(RankTest, RankIsStableAndSkipsOtherLengths) {
  Vector q = {1, 0};
  // "b" and "c" tie at sqrt(2) and keep their input order. "d" is exactly 2 away, equal to its
  // limit, and is still listed: ranking does not apply the strict limit test of Winner.
  std::vector<Rule> rules = {R("b", {0, 1}), R("short", {1}), R("a", {1, 0}), R("c", {0, 1}),
                             R("d", {-1, 0})};
  std::vector<std::string> ids;
  for (const Match& m : Rank(q, rules)) ids.push_back(m.id);
  EXPECT_THAT(ids, ::testing::ElementsAre("a", "b", "c", "d"));
  JsonWriter w;
  Rank(q, rules).front().Write(w);
  EXPECT_EQ(*std::move(w).Finish(), R"({"id":"a","name":"a name","distance":0})");
}

TEST(RankTest, BatchedDotProductsEqualTheOneAtATimeSum) {
  // Values whose sum depends on the order, so a reordered sum would show.
  Vector q(768), r(768);
  for (size_t i = 0; i < q.size(); ++i) {
    q[i] = float(std::sin(i * 1.3) * (i % 7 == 0 ? 1e-3 : 1));
    r[i] = float(std::cos(i * 0.7) * (i % 5 == 0 ? 1e3 : 1));
  }
  q = *Unit(q);
  r = *Unit(r);
  std::vector<Rule> rules(9, R("x", r));
  // Exact equality, since a last-bit difference could put a rule on the other side of its limit
  // depending on the path taken.
  for (const Match& m : Rank(q, rules)) EXPECT_EQ(m.distance, Distance(q, r));

  // Vectors scaled in place and compared in blocks give the same bits; one
  // of another length is infinitely far.
  Vector raw(768), scaled;
  for (size_t i = 0; i < raw.size(); ++i)
    raw[i] = float(std::cos(i * 0.7) * (i % 5 == 0 ? 1e3 : 1));
  scaled = raw;
  // The raw values are those r had before Unit, so scaling in place must reproduce r exactly.
  ASSERT_TRUE(Normalize(scaled));
  EXPECT_EQ(scaled, r);
  Vector shorter(767, 0.5f);
  // The spans only view scaled and shorter, which must stay alive and unresized. The odd length
  // sits at index 9, so its neighbours on both sides must stay unaffected.
  std::vector<std::span<const float>> vectors(11, scaled);
  vectors[9] = shorter;
  std::vector<double> out(vectors.size());
  Distances(q, vectors, out);
  for (size_t i = 0; i < out.size(); ++i) {
    if (i == 9) {
      EXPECT_TRUE(std::isinf(out[i]));
    } else {
      EXPECT_EQ(out[i], Distance(q, r)) << i;
    }
  }
  Vector zero(3, 0.0f);
  EXPECT_EQ(Normalize(zero).error().message(), "invalid embedding norm");
}

TEST(RankTest, RuleMatrixGivesExactlyTheDistancesOfEachRule) {
  // Order-sensitive values again, and rule counts around the blocks of
  // eight and the groups of four blocks; rules of another length in between.
  auto vector = [](size_t n, double phase) {
    Vector v(n);
    for (size_t i = 0; i < n; ++i)
      v[i] = float(std::sin(double(i) * 1.3 + phase) * (i % 7 == 0 ? 1e-3 : 1));
    return *Unit(v);
  };
  // 32 is four blocks of eight, with 31 and 33 on either side of it; 35 ends on rule 34, which has
  // the other length.
  for (size_t count : {0, 1, 7, 8, 9, 31, 32, 33, 35, 41}) {
    std::vector<Rule> rules;
    for (size_t k = 0; k < count; ++k)
      rules.push_back(R(std::to_string(k), vector(k % 10 == 4 ? 512 : 768, double(k))));
    RuleMatrix matrix(rules);
    // Starts empty and is reused, so each call has to size it and overwrite the earlier results.
    std::vector<double> got;
    for (double phase : {0.25, 2.5}) {
      Vector q = vector(768, phase);
      matrix.Distances(q, got);
      ASSERT_EQ(got.size(), count);
      for (size_t k = 0; k < count; ++k)
        EXPECT_EQ(got[k], Distance(q, rules[k].vector)) << count << " rules, rule " << k;
    }
    matrix.Distances(vector(3, 0), got);  // a query of another length
    EXPECT_EQ(got, std::vector<double>(count, kInf));
  }
}

TEST(RankTest, CutoffTable) {
  // Nine distances from 0.10 to 0.18, then the given one. A last value of 0.60 leaves a wide gap
  // that the adaptive mode cuts at, giving 9; a limit of 0.15 keeps 0.10 to 0.14, giving 5.
  auto ten = [](double last) {
    std::vector<double> d;
    for (int i = 0; i < 9; ++i) d.push_back(0.10 + 0.01 * i);
    d.push_back(last);
    return d;
  };
  std::vector<double> nine = ten(0.19);
  nine.pop_back();
  struct Case {
    std::vector<double> distances;
    bool adaptive;
    double limit;
    size_t want;
  } cases[] = {
      {nine, true, 1, 9},        {ten(0.19), true, 1, 10},    {ten(0.60), true, 1, 9},
      {ten(0.60), false, 1, 10}, {ten(0.19), false, 0.15, 5}, {{}, true, 1, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Cutoff(c.distances, c.adaptive, c.limit), c.want);
}

TEST(RankTest, StoredEmbeddingsAreLittleEndianFloatsOfExactLength) {
  Vector v = {1.0f, -2.5f, 0.1f};
  std::string blob = EncodeEmbedding(v);
  // The explicit length is needed because the literal starts with a NUL byte.
  EXPECT_EQ(blob.substr(0, 4), std::string("\x00\x00\x80\x3F", 4));
  EXPECT_EQ(*DecodeEmbedding(blob, 3), v);
  // 768 floats take 3072 bytes, so this is one byte short.
  std::string clip(3071, '\0');
  EXPECT_EQ(DecodeEmbedding(clip, 768).error().message(), "invalid embedding size");
  EXPECT_TRUE(DecodeEmbedding(std::string(3072, '\0'), 768));
  Vector into(3);
  ASSERT_TRUE(DecodeEmbedding(blob, std::span<float>(into)));
  EXPECT_EQ(into, v);
  // The destination sets the expected size here: four floats need 16 bytes and the blob has 12.
  Vector wrong(4);
  EXPECT_EQ(DecodeEmbedding(blob, std::span<float>(wrong)).error().message(),
            "invalid embedding size");
}

}  // namespace
}  // namespace vellora::vision
