/*
 * Photo metadata becomes two summaries here, and both work by sorting points into cells.
 * MakeTerrain runs axis twice per photo, keeps the pairs where both values exist, scales them to
 * grid cells by their observed range, then averages neighbouring cells. Map filters photos that
 * have coordinates and, if asked, projects the survivors onto a unit sphere and groups them
 * greedily through a hash of small cubes. Capture times pass through ParseCapture before
 * DaysFromCivil sees them, so the calendar arithmetic works on validated dates. No state outlives
 * a call.
 */
#include "internal/library/terrain.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>

#include "internal/base/text.h"

namespace vellora::library {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr size_t kHotspotLimit = 30000;
constexpr double kEarthDiameter = 12742000;  // metres
constexpr double kMinimumRadius = 50;

// Reads past the end count as failure, so callers need no length check of their own. After a false
// return, out may hold the digits read so far.
bool Digits(std::string_view text, size_t at, size_t count, int& out) {
  out = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counting years from March puts the leap day last, so month offsets don't depend on leap years.
  // For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
  // 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The month must be 1 to 12, since it indexes the table directly.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

struct Capture {
  int year, month, day, hour, minute, second;
};
// "YYYY-MM-DDTHH:MM:SS", nothing before or after it, naming a real moment:
// month 1-12, a day of that month, hour 0-23, minute and second 0-59.
std::optional<Capture> ParseCapture(std::string_view text) {
  Capture c{};
  // The length test comes first because the fixed indexes after it rely on 19 characters.
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  if (!Digits(text, 0, 4, c.year) || !Digits(text, 5, 2, c.month) || !Digits(text, 8, 2, c.day) ||
      !Digits(text, 11, 2, c.hour) || !Digits(text, 14, 2, c.minute) ||
      !Digits(text, 17, 2, c.second)) {
    return std::nullopt;
  }
  // Month is tested before day so that DaysInMonth never gets a month outside its table.
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > DaysInMonth(c.year, c.month) ||
      c.hour > 23 || c.minute > 59 || c.second > 59) {
    return std::nullopt;
  }
  return c;
}

using Cell = std::array<int64_t, 3>;
struct CellHash {
  size_t operator()(const Cell& c) const {
    // Negative coordinates wrap to large unsigned values, which is well defined. Different cells
    // may share a hash; the map still tells them apart by comparing the cells.
    return size_t(c[0]) * 73856093u ^ size_t(c[1]) * 19349663u ^ size_t(c[2]) * 83492791u;
  }
};

}  // namespace

std::optional<double> axis(std::string_view name,
                           const std::map<std::string, int, std::less<>>& cameras,
                           const media::Metadata& m) {
  if (name == "iso") return m.iso;
  if (name == "aperture") return m.aperture;
  if (name == "focal") return m.focal_length;
  if (name == "exposure") {
    // The negated comparison rejects NaN as well as zero and negatives, for which log2 has no
    // finite result. On this scale, doubling the exposure adds 1: 0.5 gives -1 and 1 gives 0.
    if (!m.exposure || !(*m.exposure > 0)) return std::nullopt;
    return std::log2(*m.exposure);
  }
  if (name == "date" || name == "hour") {
    auto c = ParseCapture(m.captured);
    if (!c) return std::nullopt;
    // Seconds are ignored: 14:30:45 gives 14.5.
    if (name == "hour") return c->hour + c->minute / 60.0;
    // The fraction is the time of day, so 1970-01-02T12:00:00 gives 1.5.
    return double(DaysFromCivil(c->year, c->month, c->day)) +
           (c->hour * 3600 + c->minute * 60 + c->second) / 86400.0;
  }
  if (name == "camera") {
    auto it = cameras.find(m.camera);
    if (m.camera.empty() || it == cameras.end()) return std::nullopt;
    return it->second;
  }
  return std::nullopt;
}

Terrain MakeTerrain(const std::vector<catalog::Photo>& photos, std::string_view x_axis,
                    std::string_view z_axis, int width) {
  Terrain t;
  t.width = std::clamp(width, 20, 80);
  // Width 80 gives 60 rows; width 20 would give 15, so the minimum of 20 applies.
  t.height = std::max(3 * t.width / 4, 20);
  const size_t cells = size_t(t.width) * size_t(t.height);
  t.bins.assign(cells, 0);
  t.heights.assign(cells, 0);
  std::set<std::string> names;
  for (const auto& p : photos) {
    if (!p.metadata.camera.empty()) names.insert(p.metadata.camera);
  }
  t.cameras.assign(names.begin(), names.end());
  std::map<std::string, int, std::less<>> numbers;
  // A camera's number is its index in t.cameras, so a camera axis value can be turned back into a
  // name.
  for (size_t i = 0; i < t.cameras.size(); ++i) numbers[t.cameras[i]] = int(i);

  std::vector<std::pair<double, double>> samples;
  for (const auto& p : photos) {
    auto x = axis(x_axis, numbers, p.metadata);
    auto z = axis(z_axis, numbers, p.metadata);
    if (x && z) samples.emplace_back(*x, *z);
  }
  t.samples = int64_t(samples.size());
  // The grids stay zero-filled at full size on this return and on the one for two zero spans; peak
  // stays 0 too.
  if (samples.size() < 2) return t;
  auto [x_min, x_max] =
      std::minmax_element(samples.begin(), samples.end(),
                          [](const auto& a, const auto& b) { return a.first < b.first; });
  auto [z_min, z_max] =
      std::minmax_element(samples.begin(), samples.end(),
                          [](const auto& a, const auto& b) { return a.second < b.second; });
  t.x_range = {x_min->first, x_max->first};
  t.z_range = {z_min->second, z_max->second};
  const double x_span = t.x_range[1] - t.x_range[0], z_span = t.z_range[1] - t.z_range[0];
  if (x_span == 0 && z_span == 0) return t;
  // The largest value would land on n, one past the end, hence the cap. With n = 20 and a range of
  // 0 to 10, 5 goes to cell 10 and 10 goes to 19. An axis with a single value uses the middle
  // cell, avoiding division by zero.
  auto place = [](double v, double lo, double span, int n) {
    if (span == 0) return n / 2;
    return std::min(int(std::floor((v - lo) * n / span)), n - 1);
  };
  for (const auto& [x, z] : samples) {
    int column = place(x, t.x_range[0], x_span, t.width);
    int row = place(z, t.z_range[0], z_span, t.height);
    int64_t& bin = t.bins[size_t(row) * size_t(t.width) + size_t(column)];
    t.peak = std::max(t.peak, ++bin);
  }
  for (int row = 0; row < t.height; ++row) {
    for (int column = 0; column < t.width; ++column) {
      int64_t sum = 0, block = 0;
      for (int r = std::max(row - 1, 0); r <= std::min(row + 1, t.height - 1); ++r) {
        for (int c = std::max(column - 1, 0); c <= std::min(column + 1, t.width - 1); ++c) {
          sum += t.bins[size_t(r) * size_t(t.width) + size_t(c)];
          ++block;
        }
      }
      // Dividing by the cells actually present (9 inside, 6 on an edge, 4 in a corner) keeps
      // borders from being dimmed. With peak 4, an inner block summing to 9 gives 9 / 36 = 0.25.
      t.heights[size_t(row) * size_t(t.width) + size_t(column)] =
          double(sum) / (double(block) * double(t.peak));
    }
  }
  return t;
}

Result<PhotoMap> Map(const Context& ctx, const std::vector<catalog::Photo>& photos,
                     const std::map<std::string, std::vector<catalog::TagSummary>>* tags,
                     const MapFilter& filter) {
  PhotoMap map;
  map.total = int64_t(photos.size());
  std::set<std::string> cameras;
  const std::string tag = LowerCase(filter.tag);
  auto listed = [](const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
  };
  for (const auto& p : photos) {
    const auto& m = p.metadata;
    if (!m.latitude || !m.longitude) continue;
    ++map.geolocated;
    // Collected before the filters run, so the camera list doesn't shrink when a filter is
    // applied.
    if (!m.camera.empty()) cameras.insert(m.camera);
    if (!filter.categories.empty() && !listed(filter.categories, p.category)) continue;
    if (!filter.cameras.empty() && !listed(filter.cameras, m.camera)) continue;
    // Text in YYYY-MM-DD form sorts chronologically, so plain string comparison works. A photo
    // with no capture text passes both bounds.
    std::string date = m.captured.substr(0, 10);
    if (!date.empty() && ((!filter.from.empty() && date < filter.from) ||
                          (!filter.to.empty() && date > filter.to))) {
      continue;
    }
    // Matches a substring of the tag name, with both sides lowered. If tags is null or has no
    // entry for the photo, nothing matches and the photo is dropped.
    if (!tag.empty()) {
      bool found = false;
      if (tags) {
        if (auto it = tags->find(p.id); it != tags->end()) {
          for (const auto& t : it->second)
            found = found || LowerCase(t.name).find(tag) != std::string::npos;
        }
      }
      if (!found) continue;
    }
    map.photos.push_back({.id = p.id,
                          .name = p.name,
                          .category = p.category_name,
                          .camera = m.camera,
                          .date = date,
                          .lat = *m.latitude,
                          .lon = *m.longitude});
  }
  map.cameras.assign(cameras.begin(), cameras.end());
  if (!filter.hotspots) return map;
  if (map.photos.size() > kHotspotLimit) {
    return Fail("filter to 30,000 geolocated photos or fewer to calculate hot spots");
  }

  // Straight-line distance on the unit sphere that corresponds to 500 m along the ground: the
  // sine's argument is 500 / kEarthDiameter. It is both the grouping limit and the cube size.
  const double s = 2 * std::sin(0.00003924030764401193);
  std::vector<std::array<double, 3>> points;
  std::unordered_map<Cell, std::vector<size_t>, CellHash> grid;
  auto cell_of = [&](const std::array<double, 3>& v) {
    return Cell{int64_t(std::floor(v[0] / s)), int64_t(std::floor(v[1] / s)),
                int64_t(std::floor(v[2] / s))};
  };
  for (const auto& p : map.photos) {
    const double phi = p.lat * kPi / 180, lambda = p.lon * kPi / 180;
    // points[i] belongs to map.photos[i]. Working in three dimensions keeps neighbours across the
    // 180 degree meridian or near a pole close together.
    points.push_back(
        {std::cos(phi) * std::cos(lambda), std::cos(phi) * std::sin(lambda), std::sin(phi)});
    grid[cell_of(points.back())].push_back(points.size() - 1);
  }
  auto chord2 = [&](size_t a, size_t b) {
    double d = 0;
    for (int k = 0; k < 3; ++k) d += (points[a][k] - points[b][k]) * (points[a][k] - points[b][k]);
    return d;
  };
  std::vector<bool> marked(points.size(), false);
  // Groups depend on photo order: a seed takes the unclaimed points near it, and claimed points
  // are not reused. Distance is measured from the seed, so two members can be nearly 1000 m apart.
  for (size_t seed = 0; seed < points.size(); ++seed) {
    if (auto st = ctx.Err(); !st) return Fail(st.error());
    if (marked[seed]) continue;
    marked[seed] = true;
    std::vector<size_t> members{seed};
    const Cell home = cell_of(points[seed]);
    // Points within s differ by at most s on each coordinate, so they lie in the seed's cube or
    // one of its 26 neighbours.
    for (int64_t dx = -1; dx <= 1; ++dx) {
      for (int64_t dy = -1; dy <= 1; ++dy) {
        for (int64_t dz = -1; dz <= 1; ++dz) {
          auto it = grid.find(Cell{home[0] + dx, home[1] + dy, home[2] + dz});
          if (it == grid.end()) continue;
          for (size_t other : it->second) {
            if (marked[other] || chord2(seed, other) > s * s) continue;
            marked[other] = true;
            members.push_back(other);
          }
        }
      }
    }
    if (members.size() < 2) continue;
    std::array<double, 3> centre = {0, 0, 0};
    for (size_t m : members) {
      for (int k = 0; k < 3; ++k) centre[k] += points[m][k];
    }
    // Scaling the sum to length 1 puts the centre back on the sphere, so dividing by the member
    // count is unnecessary.
    const double norm =
        std::sqrt(centre[0] * centre[0] + centre[1] * centre[1] + centre[2] * centre[2]);
    for (double& c : centre) c /= norm;
    double radius = kMinimumRadius;
    for (size_t m : members) {
      double d = 0;
      for (int k = 0; k < 3; ++k) d += (points[m][k] - centre[k]) * (points[m][k] - centre[k]);
      // Turns the chord back into metres along the surface; the cap keeps rounding from pushing
      // asin out of its domain. Two photos 200 m apart give a radius of about 100, while two 60 m
      // apart get the minimum of 50.
      radius = std::max(radius, kEarthDiameter * std::asin(std::min(1.0, std::sqrt(d) / 2)));
    }
    map.hotspots.push_back({.lat = std::asin(centre[2]) * 180 / kPi,
                            .lon = std::atan2(centre[1], centre[0]) * 180 / kPi,
                            .radius = radius,
                            .count = int64_t(members.size())});
  }
  return map;
}

}  // namespace vellora::library
