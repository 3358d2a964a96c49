/*
 * Checks how photo metadata becomes a terrain grid and a map. The terrain tests go from grid sizes
 * and single axis values to whole grids built by MakeTerrain, where samples are counted in bins
 * and then smoothed into heights. The map test runs one set of photos through Map three times, for
 * hot spots, for a camera and date filter, and for a tag search. Photos are built in memory, with
 * no catalog behind them.
 */
#include "internal/library/terrain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace vellora::library {
namespace {

catalog::Photo WithMetadata(media::Metadata m, std::string id = "p") {
  catalog::Photo p;
  p.id = std::move(id);
  // Reads p.id, not id, which has been moved from by now.
  p.name = p.id + ".jpg";
  p.metadata = std::move(m);
  return p;
}

TEST(TerrainTest, GridSizesAndAxes) {
  struct Size {
    int asked, width, height;
  };
  // The expected sizes fit a width held to 20..80 and a height of three quarters of it, but at
  // least 20: 40 gives 40 × 30, while 5 gives 20 × 20 rather than 20 × 15.
  for (auto [asked, width, height] : {Size{5, 20, 20}, Size{100, 80, 60}, Size{40, 40, 30}}) {
    Terrain t = MakeTerrain({}, "iso", "focal", asked);
    EXPECT_EQ(t.width, width);
    EXPECT_EQ(t.height, height);
    EXPECT_EQ(t.bins.size(), size_t(width * height));
  }
  std::map<std::string, int, std::less<>> cameras = {{"A", 0}, {"B", 1}};
  media::Metadata m{.camera = "B", .captured = "2024-07-14T14:45:59", .exposure = 0.125};
  // Exposure is placed by its base-2 logarithm, log2(0.125) = -3, so a zero exposure further down
  // has no position.
  EXPECT_EQ(axis("exposure", cameras, m), -3);
  // 14 + 45 / 60; the 59 seconds do not count towards the hour, though they do towards the date.
  EXPECT_EQ(axis("hour", cameras, m), 14.75);
  EXPECT_EQ(axis("camera", cameras, m), 1);
  // Days since 1970-01-01, with the time of day as a fraction.
  EXPECT_NEAR(*axis("date", cameras, m), 19918 + (14 * 3600 + 45 * 60 + 59) / 86400.0, 1e-9);
  m.exposure = 0;
  EXPECT_FALSE(axis("exposure", cameras, m));
  EXPECT_FALSE(axis("colour", cameras, m));
  m.captured = "2024-07-14 14:45:59";
  EXPECT_FALSE(axis("hour", cameras, m));
}

TEST(TerrainTest, OnlyRealCaptureTimesHaveADateOrHour) {
  std::map<std::string, int, std::less<>> cameras;
  for (const char* impossible :
       {"2021-13-45T10:00:00", "2021-00-10T10:00:00", "2021-04-31T10:00:00", "2021-02-29T10:00:00",
        "2021-04-00T10:00:00", "2021-04-10T24:00:00", "2021-04-10T10:60:00",
        "2021-04-10T10:00:60"}) {
    media::Metadata m{.captured = impossible};
    EXPECT_FALSE(axis("date", cameras, m)) << impossible;
    EXPECT_FALSE(axis("hour", cameras, m)) << impossible;
  }
  media::Metadata leap{.captured = "2024-02-29T23:59:59"};
  EXPECT_NEAR(*axis("date", cameras, leap), 19782 + 86399 / 86400.0, 1e-9);
  EXPECT_EQ(axis("hour", cameras, leap), 23 + 59 / 60.0);
  media::Metadata century{.captured = "2000-02-29T00:00:00"};
  // 2000 is a leap year because 400 divides it; 1900 is not, so its 29 February is refused.
  EXPECT_EQ(axis("date", cameras, century), 11016);
  EXPECT_FALSE(axis("date", cameras, media::Metadata{.captured = "1900-02-29T00:00:00"}));
}

TEST(TerrainTest, SamplesLandInTheirCellsAndSmooth) {
  Terrain one = MakeTerrain({WithMetadata({.iso = 100, .focal_length = 35})}, "iso", "focal", 20);
  EXPECT_EQ(one.samples, 1);
  EXPECT_EQ(one.peak, 0);

  std::vector<catalog::Photo> same_x = {WithMetadata({.iso = 100, .focal_length = 10}),
                                        WithMetadata({.iso = 100, .focal_length = 50})};
  Terrain middle = MakeTerrain(same_x, "iso", "focal", 20);
  // Bins are stored row by row, so a cell is at row × width + column.
  EXPECT_EQ(middle.bins[size_t(0) * 20 + 10], 1) << "all x equal: the middle column";
  EXPECT_EQ(middle.bins[size_t(19) * 20 + 10], 1) << "the largest z value: the last row";
  EXPECT_EQ(middle.peak, 1);
  // The block covers rows 0..1 and columns 9..11; its one sample is shared among 6 cells, not 9.
  EXPECT_DOUBLE_EQ(middle.heights[size_t(0) * 20 + 10], 1.0 / 6)
      << "an edge cell's block has 6 cells";
  EXPECT_EQ(middle.z_range[0], 10);
  EXPECT_EQ(middle.z_range[1], 50);
}

// Points 400 m and 600 m north of a seed, and a lone photo far away.
TEST(MapTest, HotSpotsGroupPhotosWithin500Metres) {
  // Degrees of latitude per metre on a sphere of radius 6371 km.
  const double metre = 180.0 / (3.14159265358979323846 * 6371000);
  auto at = [&](std::string id, double north, std::string date = "") {
    return WithMetadata(
        {.camera = "Cam", .captured = date, .latitude = 45 + north * metre, .longitude = 7}, id);
  };
  std::vector<catalog::Photo> photos = {
      at("seed", 0, "2024-07-31T23:59:59"), at("near", 400, "2024-08-01T00:00:00"), at("far", 600),
      WithMetadata({.camera = "Other", .latitude = -33, .longitude = 151}, "lone"),
      WithMetadata({.camera = "Nowhere"}, "unplaced")};
  auto map = Map(Context(), photos, nullptr, {.hotspots = true}).value();
  EXPECT_EQ(map.total, 5);
  EXPECT_EQ(map.geolocated, 4);
  EXPECT_THAT(map.cameras, ::testing::ElementsAre("Cam", "Other"));
  // "far" is only 200 m from "near" but 600 m from "seed", so it stays out, and neither it nor
  // "lone" makes a hot spot by itself.
  ASSERT_EQ(map.hotspots.size(), 1u);
  EXPECT_EQ(map.hotspots[0].count, 2);
  EXPECT_NEAR(map.hotspots[0].radius, 200, 1);
  EXPECT_NEAR(map.hotspots[0].lat, 45 + 200 * metre, 1e-6);

  auto july = Map(Context(), photos, nullptr,
                  {.cameras = {"Cam"}, .from = "2024-07-01", .to = "2024-07-31"})
                  .value();
  std::vector<std::string> ids;
  for (const auto& p : july.photos) ids.push_back(p.id);
  EXPECT_THAT(ids, ::testing::ElementsAre("seed", "far"))
      << "the last second of the last day, and no date";
  // The camera list still has "Other", although the filter leaves only photos by "Cam".
  EXPECT_THAT(july.cameras, ::testing::ElementsAre("Cam", "Other"));

  std::map<std::string, std::vector<catalog::TagSummary>> tags = {
      {"far", {{.name = "Mountain", .source = "scene"}}}};
  // Part of a tag's name is enough, in either case: "mount" finds "Mountain".
  auto tagged = Map(Context(), photos, &tags, {.tag = "mount"}).value();
  ASSERT_EQ(tagged.photos.size(), 1u);
  EXPECT_EQ(tagged.photos[0].id, "far");
}

}  // namespace
}  // namespace vellora::library
