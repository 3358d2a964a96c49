#include "internal/catalog/statistics.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vellora::catalog {

void WriteCount(JsonWriter& w, const Count& c) {
  w.BeginObject();
  // The key is left out entirely when there is no id.
  if (!c.id.empty()) w.Key("id").String(c.id);
  w.Key("label").String(c.label).Key("count").Int(c.count).EndObject();
}

void WriteStatistics(JsonWriter& w, const Statistics& s) {
  // A missing mean or median is written as null, so the keys are present even without distances.
  auto optional = [&](const std::optional<double>& v) {
    if (v) {
      w.Number(*v);
    } else {
      w.Null();
    }
  };
  w.BeginObject()
      .Key("total")
      .Int(s.total)
      .Key("categorized")
      .Int(s.categorized)
      .Key("uncategorized")
      .Int(s.uncategorized)
      .Key("categories")
      .Int(s.categories)
      .Key("tagged")
      .Int(s.tagged)
      .Key("sessions")
      .Int(s.sessions)
      .Key("distribution")
      .BeginArray();
  for (const Count& c : s.distribution) WriteCount(w, c);
  w.EndArray().Key("tagSources").BeginArray();
  for (const Count& c : s.tag_sources) WriteCount(w, c);
  w.EndArray().Key("histogram").BeginArray();
  for (int64_t bin : s.histogram) w.Int(bin);
  w.EndArray().Key("mean");
  optional(s.mean);
  w.Key("median");
  optional(s.median);
  w.Key("recent").BeginArray();
  for (const Job& j : s.recent) WriteJob(w, j);
  w.EndArray().EndObject();
}

// The values must be in ascending order for the median; the mean and the histogram do not depend
// on it.
void distanceSummary(const std::vector<double>& sorted, Statistics& s) {
  s.histogram.fill(0);
  double sum = 0;
  for (double d : sorted) {
    // Exactly this form, so that values on a decimal bin edge fall where
    // double arithmetic puts them (1.3 lands in bin 9).
    double bin = std::floor((d - 1.1) / 0.02);
    // 1.15 gives about 2.5 and so counts in bin 2. Values outside the bins are left out of the
    // histogram but still count in the mean and median. The range is checked before the cast, as a
    // negative double has no valid size_t value.
    if (bin >= 0 && bin < double(kHistogramBins)) ++s.histogram[size_t(bin)];
    sum += d;
  }
  // Without values the mean would divide by zero and the median would index an empty vector.
  if (sorted.empty()) {
    s.mean.reset();
    s.median.reset();
    return;
  }
  size_t n = sorted.size();
  s.mean = sum / double(n);
  // Both indexes meet on the middle value when n is odd (2 and 2 for n = 5) and take the two
  // middle ones when it is even (1 and 2 for n = 4): 1.2, 1.3, 1.5, 1.8 give 1.4.
  s.median = (sorted[(n - 1) / 2] + sorted[n / 2]) / 2;
}

namespace {

// Which bin of the histogram the distance falls in, as distanceSummary
// counts it; -1 outside them. It never decreases as the distance grows.
int HistogramBin(double d) {
  double bin = std::floor((d - 1.1) / 0.02);
  return bin >= 0 && bin < double(kHistogramBins) ? int(bin) : -1;
}

// A bin of distance_counts: the categorized photos whose distance d has
// floor(d * 4096) = bin, so every d in [bin / 4096, (bin + 1) / 4096).
struct DistanceBin {
  int64_t bin = 0;
  int64_t photos = 0;
  double total = 0;
  double low() const { return double(bin) / 4096; }
  double high() const { return double(bin + 1) / 4096; }
};

constexpr std::string_view kBinDistances =
    "SELECT distance FROM photos INDEXED BY by_categorized_distance "
    "WHERE category_id IS NOT NULL AND distance IS NOT NULL AND distance >= ? AND distance < ?";

// The histogram, mean and median from the bins, as distanceSummary gives
// them from every distance: a bin that lies within one bar of the histogram
// counts whole, and only the values of a bin across a bar's edge and of the
// middle ones are read, from the index of categorized distances.
Status SummariseBins(Executor& db, const std::vector<DistanceBin>& bins, Statistics& s) {
  s.histogram.fill(0);
  int64_t n = 0;
  double sum = 0;
  for (const DistanceBin& b : bins) {
    n += b.photos;
    sum += b.total;
    const int first = HistogramBin(b.low());
    if (first == HistogramBin(std::nextafter(b.high(), b.low()))) {
      if (first >= 0) s.histogram[size_t(first)] += b.photos;
      continue;
    }
    auto rows = db.Query(kBinDistances, {b.low(), b.high()});
    if (!rows) return Fail(rows.error());
    auto read = rows->ForEach([&](const Rows& row) {
      if (int bin = HistogramBin(row.Double(0)); bin >= 0) ++s.histogram[size_t(bin)];
    });
    if (!read) return Fail(read.error());
  }
  if (n == 0) {
    s.mean.reset();
    s.median.reset();
    return Ok();
  }
  s.mean = sum / double(n);
  // The distance at a position of the ascending order.
  auto at = [&](int64_t position) -> Result<double> {
    for (const DistanceBin& b : bins) {
      if (position >= b.photos) {
        position -= b.photos;
        continue;
      }
      auto row = db.QueryRow(std::string(kBinDistances) + " ORDER BY distance LIMIT 1 OFFSET ?",
                             {b.low(), b.high(), position});
      if (!row) return Fail(row.error());
      return row->Double(0);
    }
    return Fail(Error::Internal("the distance counts exceed the distances"));
  };
  auto lower = at((n - 1) / 2);
  if (!lower) return Fail(lower.error());
  auto upper = n % 2 ? lower : at(n / 2);
  if (!upper) return Fail(upper.error());
  s.median = (*lower + *upper) / 2;
  return Ok();
}

// The statistics from every row, for a catalog of a build before the
// running counts (read by the console tool without migrating it).
Result<Statistics> statsFromRows(Store& store, const Context& ctx) {
  Statistics s;
  std::vector<double> distances;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };
  std::unordered_map<std::string, int64_t, Hash, std::equal_to<>> per_category;
  {
    auto lease = store.Acquire(ctx);
    if (!lease) return Fail(lease.error());
    {
      auto row = lease->QueryRow(
          "SELECT (SELECT count(*) FROM photos), "
          "(SELECT count(*) FROM photos WHERE category_id IS NOT NULL), "
          "(SELECT count(*) FROM categories), (SELECT count(DISTINCT photo_id) FROM tags), "
          "(SELECT count(*) FROM jobs WHERE kind = 'import')");
      if (!row) return Fail(row.error());
      s.total = row->Int(0);
      s.categorized = row->Int(1);
      s.categories = row->Int(2);
      s.tagged = row->Int(3);
      s.sessions = row->Int(4);
      s.uncategorized = s.total - s.categorized;
    }
    {
      auto rows = lease->Query("SELECT source, count(*) FROM tags GROUP BY source ORDER BY source");
      if (!rows) return Fail(rows.error());
      auto read = rows->ForEach([&](const Rows& row) {
        s.tag_sources.push_back({.id = "", .label = row.Text(0), .count = row.Int(1)});
      });
      if (!read) return Fail(read.error());
    }
    {
      // One pass over the categorized photos yields both the distances and
      // each category's count; counting per category through the index cost
      // as much again as this whole pass.
      auto rows =
          lease->Query("SELECT category_id, distance FROM photos WHERE category_id IS NOT NULL");
      if (!rows) return Fail(rows.error());
      auto read = rows->ForEach([&](const Rows& row) {
        std::string_view category = row.TextView(0);
        if (auto found = per_category.find(category); found != per_category.end()) {
          ++found->second;
        } else {
          per_category.emplace(std::string(category), 1);
        }
        if (!row.IsNull(1)) distances.push_back(row.Double(1));
      });
      if (!read) return Fail(read.error());
    }
    {
      auto rows = lease->Query("SELECT id, name FROM categories ORDER BY position, id");
      if (!rows) return Fail(rows.error());
      auto read = rows->ForEach([&](const Rows& row) {
        auto found = per_category.find(row.TextView(0));
        if (found != per_category.end()) {
          s.distribution.push_back(
              {.id = row.Text(0), .label = row.Text(1), .count = found->second});
        }
      });
      if (!read) return Fail(read.error());
      std::stable_sort(s.distribution.begin(), s.distribution.end(),
                       [](const Count& a, const Count& b) { return a.count > b.count; });
    }
  }
  // Sorted here: a sort of doubles in memory costs a tenth of the engine's.
  std::sort(distances.begin(), distances.end());
  distanceSummary(distances, s);
  auto recent = Jobs(store, 10, "import");
  if (!recent) return Fail(recent.error());
  s.recent = std::move(*recent);
  return s;
}

}  // namespace

Result<Statistics> Stats(Store& store, const Context& ctx) {
  Statistics s;
  bool counted = false;
  {
    auto lease = store.Acquire(ctx);
    if (!lease) return Fail(lease.error());
    auto kept = lease->QueryRow(
        "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'photo_counts'");
    if (!kept) return Fail(kept.error());
    counted = kept->Int(0) != 0;
  }
  if (!counted) return statsFromRows(store, ctx);
  {
    // The counts, kept by the catalog's triggers, are read in one snapshot.
    auto lease = store.Acquire(ctx);
    if (!lease) return Fail(lease.error());
    auto tx = Transaction::Begin(std::move(*lease));
    if (!tx) return Fail(tx.error());
    {
      auto row = tx->QueryRow(
          "SELECT photos, tagged, (SELECT count(*) FROM categories), "
          "(SELECT count(*) FROM jobs WHERE kind = 'import') FROM photo_counts WHERE id = 1");
      if (!row) return Fail(row.error());
      s.total = row->Int(0);
      s.tagged = row->Int(1);
      s.categories = row->Int(2);
      s.sessions = row->Int(3);
    }
    {
      auto rows = tx->Query("SELECT source, tags FROM tag_counts ORDER BY source");
      if (!rows) return Fail(rows.error());
      auto read = rows->ForEach([&](const Rows& row) {
        s.tag_sources.push_back({.id = "", .label = row.Text(0), .count = row.Int(1)});
      });
      if (!read) return Fail(read.error());
    }
    {
      auto rows = tx->Query(
          "SELECT c.id, c.name, n.photos FROM categories c "
          "JOIN category_counts n ON n.category_id = c.id ORDER BY c.position, c.id");
      if (!rows) return Fail(rows.error());
      auto read = rows->ForEach([&](const Rows& row) {
        s.categorized += row.Int(2);
        s.distribution.push_back({.id = row.Text(0), .label = row.Text(1), .count = row.Int(2)});
      });
      if (!read) return Fail(read.error());
      std::stable_sort(s.distribution.begin(), s.distribution.end(),
                       [](const Count& a, const Count& b) { return a.count > b.count; });
      s.uncategorized = s.total - s.categorized;
    }
    std::vector<DistanceBin> bins;
    {
      auto rows = tx->Query("SELECT bin, photos, total FROM distance_counts ORDER BY bin");
      if (!rows) return Fail(rows.error());
      auto read = rows->ForEach([&](const Rows& row) {
        bins.push_back({.bin = row.Int(0), .photos = row.Int(1), .total = row.Double(2)});
      });
      if (!read) return Fail(read.error());
    }
    if (auto summarised = SummariseBins(*tx, bins, s); !summarised) return Fail(summarised.error());
  }
  auto recent = Jobs(store, 10, "import");
  if (!recent) return Fail(recent.error());
  s.recent = std::move(*recent);
  return s;
}

}  // namespace vellora::catalog
