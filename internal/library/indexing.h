#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/catalog/category.h"
#include "internal/catalog/filter.h"
#include "internal/catalog/job.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/store.h"
#include "internal/library/model_input.h"
#include "internal/library/ranking.h"
#include "internal/library/rule_set.h"
#include "internal/library/runner.h"
#include "internal/library/vector_index.h"
#include "internal/vision/encoder.h"
#include "internal/vision/rank.h"

// Indexing and semantic queries: photos get their embedding of the active
// space once and are filed into the nearest category rule; category rules
// and query vectors are built from texts and example images; the library
// is ranked against a vector. Every function may be called from any thread
// (the encoder serialises its own runs).
namespace vellora::library {

// Descriptions (category queries and search texts) are at most this long.
inline constexpr size_t kDescriptionLimit = 2048;

// Gives the photo its embedding of the encoder's space (decoding and
// encoding the original only when none is stored) and, unless its
// assignment is manual, files it into the winning rule (or none). A
// failure to read or encode is recorded as the photo's analysis failure,
// except after cancellation. A vector computed now is stored through the
// index when one is given, which keeps it in step.
Status Analyze(const Context& ctx, catalog::Store& store, vision::Encoder& encoder,
               const std::vector<vision::Rule>& rules, const catalog::Photo& photo,
               VectorIndex* index = nullptr);

// The work of an "index" job: Analyze for every ready photo, by photo ID.
Status Reindex(const Context& ctx, catalog::Store& store, vision::Encoder& encoder,
               const std::vector<vision::Rule>& rules, catalog::Job& job, const Progress& progress,
               VectorIndex* index = nullptr);

// The category's rule: the unit mean of its description's vector and its
// stored examples' vectors, with the limit of the encoder's family. A
// category without an ID (not yet saved) has only its description. An
// example that cannot be decoded or encoded fails the rule with its name
// ("shore.jpg: image: unknown format"), unless `skipped` is given: then it
// is left out and named there ("shore.jpg left out: image: unknown format").
Result<vision::Rule> Rule(const Context& ctx, catalog::Store& store, vision::Encoder& encoder,
                          const catalog::Category& category,
                          std::vector<std::string>* skipped = nullptr);

// The rules of every category in catalog order. One unreadable example
// image does not keep the library from its rules: it is left out with a
// notice. Any other failure names its category ("Beach: ...").
Result<RuleSet> LoadRules(const Context& ctx, catalog::Store& store, vision::Encoder& encoder);

// Counts the examples left out of the job's rules among its issues and
// names them in its detail, after any problem of its own.
void NoteSkippedExamples(catalog::Job& job, const std::vector<std::string>& skipped);

// The query vector of a search: the text's vector, the vector of the
// reference picture's part that the crop names, or the mean of both. The
// reference is decoded for the encoder's model (DecodeForModel), as every
// photo of the index is.
Result<vision::Vector> Query(const Context& ctx, vision::Encoder& encoder, std::string_view text,
                             const ModelPicture* reference, const Crop& crop = {});

// Sorts (distance, row) pairs by distance and equal distances by the rows'
// photo IDs, as Rank orders its matches.
void sortByDistance(std::vector<std::pair<double, uint32_t>>& order,
                    const std::function<std::string_view(uint32_t row)>& id_of);

// The photos that pass the filter and have an embedding of the encoder's
// space, nearest to the vector first (equal distances by photo ID), ranked
// from the index; a stored vector that cannot be ranked fails the ranking.
Result<Ranking> Rank(const Context& ctx, catalog::Store& store, VectorIndex& index,
                     vision::Encoder& encoder, std::span<const float> vector,
                     const catalog::Filter& filter);

// How the library's photos lie around a category as edited: 40 bins of
// width 0.05 (the last holds everything from 1.95), how many lie strictly
// within the limit, and how many were ranked.
struct Histogram {
  std::array<int64_t, 40> bins = {};
  int64_t included = 0;
  int64_t total = 0;
};
Result<Histogram> MatchPreview(const Context& ctx, catalog::Store& store, VectorIndex& index,
                               vision::Encoder& encoder, const catalog::Category& category);

}  // namespace vellora::library
