/*
 * Gathers the catalog's counts and distance figures and writes them as JSON. Stats runs its own
 * queries under one lease, collecting distances and per-category counts in memory. It ends the
 * lease before it sorts the distances, has distanceSummary fill the histogram, mean and median,
 * and fetches the recent import jobs. WriteStatistics then turns the finished Statistics into one
 * object.
 */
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

Result<Statistics> Stats(Store& store, const Context& ctx) {
  Statistics s;
  std::vector<double> distances;
  // Lets the map be searched with a string_view, so that no string is built for each photo.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };
  std::unordered_map<std::string, int64_t, Hash, std::equal_to<>> per_category;
  {
    auto lease = store.Acquire(ctx);
    if (!lease) return Fail(lease.error());
    {
      // A single statement, so all five counts come from the same state of the database.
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
        // The view is valid only until the next row, so a new key is copied into a string below.
        std::string_view category = row.TextView(0);
        if (auto found = per_category.find(category); found != per_category.end()) {
          ++found->second;
        } else {
          per_category.emplace(std::string(category), 1);
        }
        // A photo without a distance still counts in its category.
        if (!row.IsNull(1)) distances.push_back(row.Double(1));
      });
      if (!read) return Fail(read.error());
    }
    {
      auto rows = lease->Query("SELECT id, name FROM categories ORDER BY position, id");
      if (!rows) return Fail(rows.error());
      auto read = rows->ForEach([&](const Rows& row) {
        // Categories without photos have no entry and are left out of the distribution.
        auto found = per_category.find(row.TextView(0));
        if (found != per_category.end()) {
          s.distribution.push_back(
              {.id = row.Text(0), .label = row.Text(1), .count = found->second});
        }
      });
      if (!read) return Fail(read.error());
      // Stable, so equal counts keep the query's order by position: A 3, B 5, C 3 becomes B, A, C.
      std::stable_sort(s.distribution.begin(), s.distribution.end(),
                       [](const Count& a, const Count& b) { return a.count > b.count; });
    }
  }
  // Sorted here: a sort of doubles in memory costs a tenth of the engine's.
  std::sort(distances.begin(), distances.end());
  distanceSummary(distances, s);
  // Called after the lease's scope has ended, because Jobs works from the store, and a Database
  // refuses a second Acquire from the thread that holds its connection.
  auto recent = Jobs(store, 10, "import");
  if (!recent) return Fail(recent.error());
  s.recent = std::move(*recent);
  return s;
}

}  // namespace vellora::catalog
