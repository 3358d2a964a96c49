#include "internal/catalog/statistics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/uuid.h"
#include "internal/catalog/test_store.h"

namespace vellora::catalog {
namespace {

using ::testing::ElementsAre;

class StatisticsTest : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    Exec("DELETE FROM categories");
  }
  std::string Category(const std::string& name, int position) {
    std::string id = NewUUID();
    Exec("INSERT INTO categories (id, name, name_key, query, position, clip, siglip) VALUES ('" +
         id + "', '" + name + "', '" + name + "', 'q', " + std::to_string(position) +
         ", 1.3, 1.4)");
    return id;
  }
  std::string Photo(const std::string& category, const std::string& distance = "NULL") {
    std::string id = NewUUID();
    Exec(
        "INSERT INTO photos (id, path, path_key, name, size, modified, digest, status, problem, "
        "metadata, processed, category_id, distance) VALUES ('" +
        id + "', '/p/" + id + "', '/p/" + id + "', 'x.jpg', 1, 1, '', 'ready', '', '{}', 1, " +
        (category.empty() ? "NULL" : "'" + category + "'") + ", " + distance + ")");
    return id;
  }
  void Tag(const std::string& photo, const std::string& source, const std::string& name) {
    Exec("INSERT INTO tags (photo_id, source, name, confidence, text, box) VALUES ('" + photo +
         "', '" + source + "', '" + name + "', 0.5, '', '')");
  }
};

TEST_F(StatisticsTest, EmptyCatalog) {
  auto stats = Stats(*store_, Context());
  ASSERT_TRUE(stats) << stats.error().message();
  JsonWriter w;
  WriteStatistics(w, *stats);
  EXPECT_EQ(*std::move(w).Finish(),
            "{\"total\":0,\"categorized\":0,\"uncategorized\":0,\"categories\":0,\"tagged\":0,"
            "\"sessions\":0,\"distribution\":[],\"tagSources\":[],"
            "\"histogram\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],\"mean\":null,"
            "\"median\":null,\"recent\":[]}");
}

TEST_F(StatisticsTest, CountsDistributionTagsAndRecentImports) {
  std::string a = Category("a", 0), b = Category("b", 1), c = Category("c", 2);
  Category("empty", 3);
  for (int i = 0; i < 5; ++i) Photo(a);
  for (int i = 0; i < 7; ++i) Photo(b);
  for (int i = 0; i < 5; ++i) Photo(c);
  std::string loose = Photo("");
  Tag(loose, "scene", "sky");
  Tag(loose, "scene", "sea");
  Tag(loose, "text", "word");
  for (int i = 0; i < 12; ++i) {
    Exec("INSERT INTO jobs (id, kind, target, state, started) VALUES ('" + NewUUID() +
         "', 'import', '', 'completed', " + std::to_string(100 + i) + ")");
  }
  Exec(
      "INSERT INTO jobs (id, kind, target, state, started) VALUES ('x', 'index', '', "
      "'completed', 500)");
  auto stats = Stats(*store_, Context());
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->total, 18);
  EXPECT_EQ(stats->categorized, 17);
  EXPECT_EQ(stats->uncategorized, 1);
  EXPECT_EQ(stats->categories, 4);
  EXPECT_EQ(stats->tagged, 1);
  EXPECT_EQ(stats->sessions, 12);
  std::vector<std::string> bars;
  for (const auto& d : stats->distribution) bars.push_back(d.label + std::to_string(d.count));
  EXPECT_THAT(bars, ElementsAre("b7", "a5", "c5")) << "equal counts keep the category order";
  ASSERT_EQ(stats->tag_sources.size(), 2u);
  EXPECT_EQ(stats->tag_sources[0].label, "scene");
  EXPECT_EQ(stats->tag_sources[0].count, 2);
  EXPECT_EQ(stats->tag_sources[0].id, "");
  ASSERT_EQ(stats->recent.size(), 10u);
  EXPECT_EQ(stats->recent[0].started, 111);
  JsonWriter w;
  WriteCount(w, stats->tag_sources[1]);
  WriteCount(w, stats->distribution[0]);
  EXPECT_EQ(*std::move(w).Finish(),
            "{\"label\":\"text\",\"count\":1}{\"id\":\"" + b + "\",\"label\":\"b\",\"count\":7}");
}

TEST(DistanceSummaryTest, BinEdges) {
  struct Case {
    double distance;
    int bin;  // -1: in no bin
  } cases[] = {{1.09, -1}, {1.10, 0}, {1.119, 0}, {1.12, 1}, {1.3, 9}, {1.50, 19}, {1.51, -1}};
  for (const Case& c : cases) {
    Statistics s;
    distanceSummary({c.distance}, s);
    std::array<int64_t, kHistogramBins> expected = {};
    if (c.bin >= 0) expected[size_t(c.bin)] = 1;
    EXPECT_EQ(s.histogram, expected) << c.distance;
    EXPECT_EQ(s.mean, c.distance) << "outside the bins it still counts";
  }
}

TEST(DistanceSummaryTest, MeanAndMedian) {
  Statistics even;
  distanceSummary({1.2, 1.3, 1.4, 1.5}, even);
  EXPECT_DOUBLE_EQ(*even.mean, 1.35);
  EXPECT_DOUBLE_EQ(*even.median, 1.35);
  Statistics odd;
  distanceSummary({1.2, 1.3, 1.5}, odd);
  EXPECT_DOUBLE_EQ(*odd.median, 1.3);
  Statistics none;
  distanceSummary({}, none);
  EXPECT_FALSE(none.mean);
  EXPECT_FALSE(none.median);
}

TEST_F(StatisticsTest, DistancesOfCategorizedPhotosOnly) {
  std::string a = Category("a", 0);
  Photo(a, "1.5");
  Photo(a, "1.2");
  Photo(a, "1.3");
  Photo(a);           // manual: no distance
  Photo("", "1.45");  // a distance without a category does not count
  auto stats = Stats(*store_, Context());
  ASSERT_TRUE(stats);
  EXPECT_DOUBLE_EQ(*stats->median, 1.3) << "sorted before the middle is taken";
  EXPECT_DOUBLE_EQ(*stats->mean, 4.0 / 3);
  EXPECT_EQ(stats->histogram[4], 1) << "1.2 lies just below its decimal edge";
  EXPECT_EQ(stats->histogram[9], 1);
  EXPECT_EQ(stats->histogram[19], 1);
  EXPECT_EQ(stats->histogram[17], 0);
}

}  // namespace
}  // namespace vellora::catalog
