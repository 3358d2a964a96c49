#include "internal/library/ranking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <thread>

#include "internal/base/uuid.h"
#include "internal/library/indexing.h"
#include "internal/vision/rank.h"

namespace vellora::library {
namespace {

constexpr double kUnranked = std::numeric_limits<double>::infinity();

// Rows with distances of many repeats (and -0 beside 0), some rows not
// ranked, and the order a full sort gives them.
struct Rows {
  std::vector<double> distances;
  RowIds ids;
  std::vector<std::pair<double, uint32_t>> sorted;
};

Rows MakeRows(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  auto bytes = std::make_shared<std::string>();
  auto ends = std::make_shared<std::vector<uint32_t>>();
  Rows rows;
  const std::vector<double> special = {0.0, -0.0, 1e-300, 0.5, 1.25, 1.9999999999999998};
  for (size_t row = 0; row < size; ++row) {
    bytes->append(NewUUID());
    ends->push_back(uint32_t(bytes->size()));
    const uint32_t pick = rng() % 10;
    double d = pick == 0   ? kUnranked
               : pick <= 3 ? special[rng() % special.size()]
                           : double(rng() % 1500) / 750;
    rows.distances.push_back(d);
    if (d < kUnranked) rows.sorted.emplace_back(d, uint32_t(row));
  }
  // The padding Distances leaves after the rows is not ranked either.
  rows.distances.resize(size + 7, kUnranked);
  rows.ids = RowIds{.bytes = bytes, .ends = ends, .rows = size};
  const RowIds ids = rows.ids;
  sortByDistance(rows.sorted, [&](uint32_t row) { return ids.id(row); });
  return rows;
}

// Pages read in a given order give each rank the full sort's photo and
// distance, whichever pages came before.
TEST(RankingTest, EveryPageIsThePageOfTheFullSort) {
  for (size_t size : {size_t(0), size_t(1), size_t(59), size_t(61), size_t(5000), size_t(20000)}) {
    const Rows rows = MakeRows(size, uint32_t(size) + 1);
    const size_t n = rows.sorted.size();
    const size_t pages = (n + 59) / 60;
    std::vector<size_t> forwards(pages), backwards(pages), shuffled(pages);
    for (size_t p = 0; p < pages; ++p) forwards[p] = backwards[pages - 1 - p] = shuffled[p] = p;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
    for (const auto& walk : {forwards, backwards, shuffled}) {
      const Ranking ranking(rows.distances, rows.ids);
      ASSERT_EQ(ranking.size(), n);
      for (size_t p : walk) {
        for (size_t i = p * 60; i < std::min(n, p * 60 + 60); ++i) {
          ASSERT_EQ(ranking.id(i), rows.ids.id(rows.sorted[i].second)) << size << " at " << i;
          ASSERT_EQ(ranking.distance(i), rows.sorted[i].first) << size << " at " << i;
        }
      }
    }
  }
}

// The cut-off of a ranking read this far or that far is vision::Cutoff of
// the full sort's distances.
TEST(RankingTest, TheCutoffIsTheCutoffOfTheFullSort) {
  const Rows rows = MakeRows(20000, 11);
  std::vector<double> ascending;
  for (const auto& [distance, row] : rows.sorted) ascending.push_back(distance);
  struct Case {
    double limit;
    bool adaptive;
  };
  const std::vector<Case> cases = {{0, true},    {0.5, false}, {0.5, true},  {1e-300, true},
                                   {1.25, true}, {1.3, true},  {2.0, false}, {2.0, true}};
  for (size_t read : {size_t(0), size_t(1), size_t(3000), size_t(17000)}) {
    for (const Case& c : cases) {
      const Ranking ranking(rows.distances, rows.ids);
      if (read > 0) (void)ranking.id(read - 1);
      EXPECT_EQ(ranking.Cutoff(c.adaptive, c.limit), vision::Cutoff(ascending, c.adaptive, c.limit))
          << "limit " << c.limit << " adaptive " << c.adaptive << " after reading " << read;
      // And the pages within it are still those of the full sort.
      const size_t within = ranking.Cutoff(c.adaptive, c.limit);
      if (within > 0) {
        EXPECT_EQ(ranking.id(within - 1), rows.ids.id(rows.sorted[within - 1].second));
      }
    }
  }
}

// Threads reading one ranking at once, each its own way through it, all
// read the full sort.
TEST(RankingTest, ThreadsReadingAtOnceReadTheFullSort) {
  const Rows rows = MakeRows(20000, 17);
  const Ranking ranking(rows.distances, rows.ids);
  const size_t n = rows.sorted.size();
  std::vector<std::thread> readers;
  std::vector<size_t> wrong(4, 0);
  for (size_t k = 0; k < wrong.size(); ++k) {
    readers.emplace_back([&, k] {
      std::vector<size_t> ranks(n);
      for (size_t i = 0; i < n; ++i) ranks[i] = i;
      if (k % 2 == 1) std::shuffle(ranks.begin(), ranks.end(), std::mt19937(uint32_t(k)));
      for (size_t i : ranks) {
        if (ranking.id(i) != rows.ids.id(rows.sorted[i].second) ||
            ranking.distance(i) != rows.sorted[i].first)
          ++wrong[k];
      }
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong, std::vector<size_t>(4, 0));
}

TEST(RankingTest, GivesEachRankedDistanceOnceWithMinusZeroAsZero) {
  const Rows rows = MakeRows(3000, 5);
  const Ranking ranking(rows.distances, rows.ids);
  std::vector<double> seen;
  ranking.ForEachDistance([&](double d) { seen.push_back(d); });
  std::vector<double> expected;
  for (const auto& [distance, row] : rows.sorted) expected.push_back(distance);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, expected);
  EXPECT_FALSE(std::signbit(seen.front()));
}

}  // namespace
}  // namespace vellora::library
