#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/catalog/duplicates.h"
#include "internal/catalog/embeddings.h"

// Duplicate detection: photos whose embeddings lie closer together than a
// distance preset are linked, and every connected set of two or more is a
// group, unless links chain photos farther apart than the preset: such a
// set is split into groups whose every two photos are closer than it.
// Every pair is compared exactly, which bounds the input. Pure computation
// over what the caller read; any thread may call it.
namespace vellora::library {

// The distance presets a scan may use (distances from 0 to 2).
inline constexpr double kDuplicatePresets[] = {0.08, 0.12, 0.18};
// The most embeddings one scan compares.
inline constexpr size_t kDuplicateLimit = 20000;

// A set of near-identical photos: their IDs in input order, the largest
// distance between two of them, the key of the set and the user's stored
// decision on it (filled in by the caller).
struct DuplicateGroup {
  std::vector<std::string> photos = {};
  double span = 0;
  std::string key = {};
  std::optional<catalog::DuplicateDecision> review = {};
};

struct DuplicateOptions {
  size_t limit = kDuplicateLimit;
};

// The groups of the embeddings (of `dimension` values each) under the
// threshold, which must be one of the presets. Groups come in no meaningful
// order. Cancellation ends the scan with the context's error.
Result<std::vector<DuplicateGroup>> Duplicates(const Context& ctx,
                                               const std::vector<catalog::Embedding>& embeddings,
                                               size_t dimension, double threshold,
                                               const DuplicateOptions& options = {});

}  // namespace vellora::library
