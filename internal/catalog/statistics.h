#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/catalog/job.h"
#include "internal/catalog/store.h"

namespace vellora::catalog {

// One bar of a distribution; id is empty for bars that are not categories.
struct Count {
  std::string id = {};
  std::string label = {};
  int64_t count = 0;
};

// Bins of the distance histogram: 20 of width 0.02 from 1.10.
inline constexpr size_t kHistogramBins = 20;

// The library statistics.
struct Statistics {
  int64_t total = 0;
  int64_t categorized = 0;
  int64_t uncategorized = 0;
  int64_t categories = 0;
  int64_t tagged = 0;                    // photos with at least one tag
  int64_t sessions = 0;                  // import jobs
  std::vector<Count> distribution = {};  // categories with photos, most first
  std::vector<Count> tag_sources = {};   // tags per tagger, by tagger
  std::array<int64_t, kHistogramBins> histogram = {};
  std::optional<double> mean = {};
  std::optional<double> median = {};
  std::vector<Job> recent = {};  // the ten newest import jobs
};

// The page's forms: Count {id (when set), label, count}; Statistics {total,
// categorized, uncategorized, categories, tagged, sessions, distribution,
// tagSources, histogram, mean, median, recent}.
void WriteCount(JsonWriter& w, const Count& count);
void WriteStatistics(JsonWriter& w, const Statistics& stats);

// The histogram, mean and median of the distances, given in ascending order.
// A distance outside the bins counts for mean and median only.
void distanceSummary(const std::vector<double>& sorted, Statistics& stats);

// Reads the statistics from the catalog's running counts, in one snapshot
// (the ten newest jobs after it).
Result<Statistics> Stats(Store& store, const Context& ctx);

}  // namespace vellora::catalog
