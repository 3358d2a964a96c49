#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/tags.h"

// Explore views over camera metadata: a smoothed density grid of two
// metadata axes, and the geotagged photos on a map with their hot spots.
// Pure functions of the photos given; any thread.
namespace vellora::library {

struct Terrain {
  int width = 0, height = 0;
  int64_t samples = 0, peak = 0;
  std::vector<int64_t> bins;    // width × height counts, row by row
  std::vector<double> heights;  // the same cells smoothed, 0 to 1
  std::array<double, 2> x_range = {0, 0}, z_range = {0, 0};
  std::vector<std::string> cameras;  // distinct, byte order
};

// The value of a metadata axis ("iso", "aperture", "focal", "exposure",
// "date", "hour", "camera") of one photo, or none. `cameras` numbers the
// camera names.
std::optional<double> axis(std::string_view name,
                           const std::map<std::string, int, std::less<>>& cameras,
                           const media::Metadata& metadata);

// The density of the photos over the two axes on a grid `width` columns
// wide (20 to 80).
Terrain MakeTerrain(const std::vector<catalog::Photo>& photos, std::string_view x_axis,
                    std::string_view z_axis, int width);

struct MapFilter {
  std::vector<std::string> categories = {};
  std::vector<std::string> cameras = {};
  std::string from = {}, to = {};  // YYYY-MM-DD, inclusive; empty for no bound
  std::string tag = {};
  bool hotspots = false;
};
struct MapPhoto {
  std::string id = {}, name = {}, category = {}, camera = {}, date = {};
  double lat = 0, lon = 0;
};
struct Hotspot {
  double lat = 0, lon = 0, radius = 0;
  int64_t count = 0;
};
struct PhotoMap {
  int64_t total = 0, geolocated = 0;
  std::vector<MapPhoto> photos;
  std::vector<Hotspot> hotspots;
  std::vector<std::string> cameras;
};

// The geotagged photos that pass the filter and, when asked, the groups of
// photos within 500 m of a seed photo. `tags` (by photo ID) is needed only
// for a tag filter.
Result<PhotoMap> Map(const Context& ctx, const std::vector<catalog::Photo>& photos,
                     const std::map<std::string, std::vector<catalog::TagSummary>>* tags,
                     const MapFilter& filter);

}  // namespace vellora::library
