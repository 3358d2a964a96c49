/*
 * Checks the catalog statistics two ways: fixed inputs with expected numbers written out, and a
 * comparison of Stats with a recount over the plain rows. The fixture writes photos, tags and
 * categories straight into the tables by SQL, so whatever the database keeps beside them has to
 * follow on its own. ExpectPlain is the hinge: it calls Stats, then Plain, and compares most of
 * their fields. Both take the catalog's single connection, so a test must let go of its own lease
 * before calling them. The histogram, mean and median of the recount come from distanceSummary,
 * which separate tests pin down without a database.
 */
#include "internal/catalog/statistics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "internal/base/uuid.h"
#include "internal/catalog/migrate.h"
#include "internal/catalog/test_store.h"

namespace vellora::catalog {
namespace {

using ::testing::ElementsAre;

class StatisticsTest : public CatalogTest {
 protected:
  // Clears the categories the base fixture may leave, so that category counts and the distribution
  // start from nothing.
  void SetUp() override {
    CatalogTest::SetUp();
    Exec("DELETE FROM categories");
  }
  // Returns the new id for use in Photo. The name goes into the SQL text as it stands and doubles
  // as name_key, so it must hold no quote.
  std::string Category(const std::string& name, int position) {
    std::string id = NewUUID();
    Exec("INSERT INTO categories (id, name, name_key, query, position, clip, siglip) VALUES ('" +
         id + "', '" + name + "', '" + name + "', 'q', " + std::to_string(position) +
         ", 1.3, 1.4)");
    return id;
  }
  // An empty category stores NULL. The distance is SQL text placed without quotes, so "1.3"
  // arrives as a number and the default as NULL; the id in path and path_key keeps those distinct
  // between photos.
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
  // The first column of the result as text. The lease ends on return, so the caller can run
  // further statements with the values; a failed query is reported and gives an empty list.
  std::vector<std::string> Texts(const std::string& sql) {
    std::vector<std::string> out;
    auto lease = store_->Acquire();
    EXPECT_TRUE(lease);
    if (!lease) return out;
    auto rows = lease->Query(sql);
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows) return out;
    while (*rows->Next()) out.push_back(rows->Text(0));
    return out;
  }
  // The statistics as plain counts over every row give them, with the
  // distances summarised from all of them.
  Statistics Plain() {
    Statistics s;
    auto lease = store_->Acquire().value();
    auto count = [&](const std::string& sql) { return lease.QueryRow(sql).value().Int(0); };
    s.total = count("SELECT count(*) FROM photos");
    s.categorized = count("SELECT count(*) FROM photos WHERE category_id IS NOT NULL");
    s.uncategorized = s.total - s.categorized;
    s.categories = count("SELECT count(*) FROM categories");
    s.tagged = count("SELECT count(DISTINCT photo_id) FROM tags");
    s.sessions = count("SELECT count(*) FROM jobs WHERE kind = 'import'");
    // The inner join gives no row for a category without photos, so such a category is missing
    // from the distribution, as it must be in Stats.
    auto rows = lease
                    .Query(
                        "SELECT c.id, c.name, count(*) FROM categories c JOIN photos p ON "
                        "p.category_id = c.id GROUP BY c.id ORDER BY c.position, c.id")
                    .value();
    while (*rows.Next())
      s.distribution.push_back({.id = rows.Text(0), .label = rows.Text(1), .count = rows.Int(2)});
    // Stable, so categories with equal counts stay in the order of position and id that the query
    // gave them.
    std::stable_sort(s.distribution.begin(), s.distribution.end(),
                     [](const Count& a, const Count& b) { return a.count > b.count; });
    auto sources =
        lease.Query("SELECT source, count(*) FROM tags GROUP BY source ORDER BY source").value();
    while (*sources.Next())
      s.tag_sources.push_back({.label = sources.Text(0), .count = sources.Int(1)});
    std::vector<double> distances;
    // distanceSummary takes the median by position and so needs ascending input; the query does
    // the sorting here.
    auto values = lease
                      .Query(
                          "SELECT distance FROM photos WHERE category_id IS NOT NULL AND "
                          "distance IS NOT NULL ORDER BY distance")
                      .value();
    while (*values.Next()) distances.push_back(values.Double(0));
    distanceSummary(distances, s);
    return s;
  }
  void ExpectPlain(const std::string& when) {
    SCOPED_TRACE(when);
    auto kept = Stats(*store_, Context());
    ASSERT_TRUE(kept) << kept.error().message();
    Statistics plain = Plain();
    EXPECT_EQ(kept->total, plain.total);
    EXPECT_EQ(kept->categorized, plain.categorized);
    EXPECT_EQ(kept->uncategorized, plain.uncategorized);
    EXPECT_EQ(kept->categories, plain.categories);
    EXPECT_EQ(kept->tagged, plain.tagged);
    // Flattens the bars to text such as "id/label=7", so one comparison covers content and order
    // and a mismatch prints readably.
    auto bars = [](const std::vector<Count>& counts) {
      std::vector<std::string> out;
      for (const Count& c : counts)
        out.push_back(c.id + "/" + c.label + "=" + std::to_string(c.count));
      return out;
    };
    EXPECT_EQ(bars(kept->distribution), bars(plain.distribution));
    EXPECT_EQ(bars(kept->tag_sources), bars(plain.tag_sources));
    EXPECT_EQ(kept->histogram, plain.histogram);
    // Exact equality holds because both sides average the same stored middle values, not
    // approximations from the bins.
    EXPECT_EQ(kept->median, plain.median);
    ASSERT_EQ(kept->mean.has_value(), plain.mean.has_value());
    if (plain.mean) {
      // Stats adds up per-bin totals while Plain adds the distances one by one; the different
      // order of additions can round differently in the last digits.
      EXPECT_NEAR(*kept->mean, *plain.mean, 1e-12);
    }
  }
};

// With no distances the mean and median are null rather than 0, while the histogram still has all
// its 20 bars.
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
  // Counts towards the four categories but has no photos, so the distribution below has only three
  // bars.
  Category("empty", 3);
  for (int i = 0; i < 5; ++i) Photo(a);
  for (int i = 0; i < 7; ++i) Photo(b);
  for (int i = 0; i < 5; ++i) Photo(c);
  std::string loose = Photo("");
  // Three tags on one photo: tagged counts photos and gives 1, while the sources count tags and
  // give scene 2, text 1.
  Tag(loose, "scene", "sky");
  Tag(loose, "scene", "sea");
  Tag(loose, "text", "word");
  // Twelve imports started at 100 to 111: sessions counts them all, recent keeps ten, and the
  // newest, 111, comes first.
  for (int i = 0; i < 12; ++i) {
    Exec("INSERT INTO jobs (id, kind, target, state, started) VALUES ('" + NewUUID() +
         "', 'import', '', 'completed', " + std::to_string(100 + i) + ")");
  }
  // Started later than all the imports, so it would head the recent list if the kind were not
  // filtered.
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
  // A tagger's bar has an empty id, so the key is left out; a category's bar has it. The writer
  // puts nothing between two top-level values.
  WriteCount(w, stats->tag_sources[1]);
  WriteCount(w, stats->distribution[0]);
  EXPECT_EQ(*std::move(w).Finish(),
            "{\"label\":\"text\",\"count\":1}{\"id\":\"" + b + "\",\"label\":\"b\",\"count\":7}");
}

// In doubles 1.3 - 1.1 is slightly under 0.2, so the division by 0.02 stays below 10 and floors to
// 9; 1.50 likewise gives 19. 1.51 gives 20, one past the last bin.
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
    // Exact comparison is fine for one distance: the sum is the value itself, divided by 1.
    EXPECT_EQ(s.mean, c.distance) << "outside the bins it still counts";
  }
}

TEST(DistanceSummaryTest, MeanAndMedian) {
  Statistics even;
  // Four values: the median averages positions 1 and 2, 1.3 and 1.4. With three values below, both
  // positions are 1, so the middle value is averaged with itself.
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
  // Inserted out of order on purpose; the mean divides by the three distances, not by the four
  // photos of the category.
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
  // 1.45 would fall in bin 17, so a zero here shows that the uncategorized photo was left out.
  EXPECT_EQ(stats->histogram[17], 0);
}

// The kept counts against plain counts over the rows, after writes of every
// kind the catalog sees, cascades and an abandoned transaction included;
// the distances lie on and beside the histogram's edges.
TEST_F(StatisticsTest, KeptCountsMatchPlainCountsAfterRandomWrites) {
  // The fixed seed gives the same stream of numbers on every run.
  std::mt19937 rng(29);
  auto pick = [&](size_t n) { return size_t(rng() % n); };
  // These also probe the stored bins of width 1/4096: 1.5 * 4096 is exactly 6144, while
  // 1.4999999999999998, the double just below it, belongs to 6143. Negative and large values lie
  // outside the histogram but still count for mean and median.
  const std::vector<std::string> distances = {
      "NULL", "1.1",  "1.12",  "1.2",  "1.3", "1.5",   "1.51",
      "1.09", "0.95", "-0.25", "2.75", "1.3", "1.119", "1.4999999999999998",
      "1.38"};
  auto distance = [&] {
    // Two draws in three come from the list; the rest spread from 0.9 to just under 1.7, past both
    // ends of the histogram. 17 significant digits are enough to tell any double from its
    // neighbours.
    if (rng() % 3) return distances[pick(distances.size())];
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", 0.9 + double(rng() % 100000) / 125000);
    return std::string(text);
  };
  const std::vector<std::string> sources = {"scene", "text", "faces"};
  const std::vector<std::string> names = {"sky", "sea", "dog", "word"};
  std::vector<std::string> categories = {Category("a", 0), Category("b", 1), Category("c", 2)};
  // Gives an SQL literal: NULL for about one draw in four or when no category is left, otherwise a
  // quoted id.
  auto category = [&]() -> std::string {
    if (categories.empty() || rng() % 4 == 0) return "NULL";
    return "'" + categories[pick(categories.size())] + "'";
  };
  // A random row's id, or rowid for tags; empty when the table has no rows, which callers check
  // before using it.
  auto some = [&](const std::string& table) {
    auto rows = Texts("SELECT " + std::string(table == "tags" ? "rowid" : "id") + " FROM " + table +
                      " ORDER BY 1");
    return rows.empty() ? std::string() : rows[pick(rows.size())];
  };
  for (int i = 0; i < 40; ++i) Photo(categories[pick(3)], distance());
  ExpectPlain("after the first photos");
  for (int step = 0; step < 600; ++step) {
    const std::string photo = some("photos");
    switch (rng() % 12) {
      case 0:
      case 1:
        // category() only decides between NULL and a category here, since Photo adds its own
        // quotes. It gives "NULL" when the list is empty, so pick is never called with 0, which
        // would divide by zero.
        Photo(category() == "NULL" ? "" : categories[pick(categories.size())], distance());
        break;
      case 2:
        // Category and distance are drawn independently, so a photo can end with a distance but no
        // category, and that distance must leave the counts.
        if (!photo.empty())
          Exec("UPDATE photos SET category_id = " + category() + ", distance = " + distance() +
               " WHERE id = '" + photo + "'");
        break;
      case 3:
        if (!photo.empty())
          Exec("UPDATE photos SET distance = " + distance() + " WHERE id = '" + photo + "'");
        break;
      case 4:
        if (!photo.empty()) Exec("DELETE FROM photos WHERE id = '" + photo + "'");
        break;
      case 5:
      case 6:
        if (!photo.empty()) Tag(photo, sources[pick(3)], names[pick(4)]);
        break;
      case 7:
        if (auto tag = some("tags"); !tag.empty()) Exec("DELETE FROM tags WHERE rowid = " + tag);
        break;
      case 8: {
        const std::string tag = some("tags");
        if (!tag.empty() && !photo.empty()) {
          // Moving a tag can leave its old photo untagged and make another one tagged, besides
          // shifting the count between sources.
          Exec("UPDATE tags SET photo_id = '" + photo + "', source = '" + sources[pick(3)] +
               "' WHERE rowid = " + tag);
        }
        break;
      }
      case 9:
        // A record read again: an upsert that drops its automatic category.
        if (!photo.empty())
          Exec(
              "INSERT INTO photos (id, path, path_key, name, size, modified, digest, status, "
              "problem, metadata, processed) VALUES ('" +
              photo +
              "', 'p', 'k', 'x.jpg', 1, 1, '', 'ready', '', '{}', 2) ON CONFLICT (id) DO "
              "UPDATE SET category_id = NULL, distance = NULL");
        break;
      case 10:
        if (rng() % 3 == 0 && !categories.empty()) {
          const size_t gone = pick(categories.size());
          Exec("DELETE FROM categories WHERE id = '" + categories[gone] + "'");
          // The list has to follow the table, or later steps would assign a category that no
          // longer exists.
          categories.erase(categories.begin() + ptrdiff_t(gone));
        } else if (categories.size() < 6) {
          // After a deletion the size can repeat a position already in use; the order then falls
          // to the id, in Stats and Plain alike.
          categories.push_back(Category("n" + std::to_string(step), int(categories.size())));
        }
        break;
      case 11:
        // Writes of every kind that are rolled back, as a crash would.
        Exec(
            "BEGIN; UPDATE photos SET category_id = NULL; DELETE FROM tags; INSERT INTO photos "
            "(id, path, path_key, name, size, modified, digest, status, problem, metadata, "
            "processed, category_id, distance) SELECT id || 'x', path || 'x', path_key || 'x', "
            "name, size, modified, digest, status, problem, metadata, processed, category_id, "
            "distance FROM photos; ROLLBACK");
        break;
    }
    // Compares after steps 24, 49 and so on up to 599, the last one, so the final state is covered
    // too.
    if (step % 25 == 24) ExpectPlain("after step " + std::to_string(step));
    // A failed ASSERT inside ExpectPlain returns from that method only; this ends the test as
    // well.
    if (HasFatalFailure()) return;
  }
  Exec("DELETE FROM photos");
  ExpectPlain("after every photo went");
  EXPECT_TRUE(Texts("SELECT bin FROM distance_counts").empty()) << "empty bins go";
}

// A catalog of the step before the counts gets them from its rows.
TEST_F(StatisticsTest, TheCountsStepCountsTheRowsAlreadyThere) {
  std::string a = Category("a", 0), b = Category("b", 1);
  // 1.1 * 4096 is 4505.6, so its stored bin runs from about 1.09985 to 1.10010, across the
  // histogram's first edge, and its values have to be read one by one. 1.52 lies beyond the last
  // bar.
  for (const char* d : {"1.1", "1.2", "1.3", "1.3", "1.52", "NULL"}) Photo(a, d);
  std::string tagged = Photo(b, "1.25");
  Photo("", "1.4");
  Tag(tagged, "scene", "sky");
  Tag(tagged, "text", "word");
  {
    // The block gives the connection back before ExpectPlain asks for it.
    auto lease = store_->Acquire().value();
    ASSERT_TRUE(lease.Script(std::string(kDropCountsStep) + "PRAGMA user_version = 6"));
    auto tx = Transaction::Begin(std::move(lease)).value();
    ASSERT_TRUE(tx.Script(std::string(migrationScript(7))));
    // Without the commit the transaction would roll back when destroyed and the step would be
    // undone.
    ASSERT_TRUE(tx.Commit());
  }
  ExpectPlain("after the step");
  // A write after the step shows that the counts are kept up from then on, not just filled once.
  Photo(a, "1.35");
  ExpectPlain("after a photo more");
}

// A catalog of a build before the counts, read as the console tool reads
// it (not migrated), gives the same statistics from its rows.
TEST_F(StatisticsTest, ACatalogBeforeTheCountsIsCountedFromItsRows) {
  std::string a = Category("a", 0), b = Category("b", 1);
  for (const char* d : {"1.1", "1.2", "1.3", "1.52", "NULL"}) Photo(a, d);
  Tag(Photo(b, "1.25"), "scene", "sky");
  Photo("", "1.4");
  // Stats looks for the photo_counts table and, when it is absent, goes through the rows instead;
  // the expected values stay the same.
  Exec(std::string(kDropCountsStep) + "PRAGMA user_version = 6");
  ExpectPlain("before the step");
}

}  // namespace
}  // namespace vellora::catalog
