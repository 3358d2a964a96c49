#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/catalog/filter.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/runs.h"
#include "internal/catalog/store.h"
#include "internal/library/rule_set.h"
#include "internal/library/vector_index.h"
#include "internal/vision/encoder.h"
#include "internal/vision/rank.h"

namespace vellora::library {

// A category suggested for a photo: the category, its distance, the
// category's limit for the active family and whether the photo lies
// strictly within it.
struct Suggestion {
  vision::Match match;  // category ID and name, distance
  double cutoff = 0;
  bool eligible = false;
};

// One card of the review queue.
struct TriageCard {
  catalog::Photo photo;
  std::string state;
  std::string problem;
  std::vector<Suggestion> suggestions;
};

// A page of the review queue: its cards, the number of candidates in each
// review state, how many are in the asked state and where the page starts.
struct TriagePage {
  std::vector<TriageCard> cards;
  std::map<std::string, int64_t> counts;
  int64_t total = 0;
  int64_t offset = 0;
  // The example images the suggestions were made without, each named with
  // its category and problem (RuleSet::skipped).
  std::vector<std::string> skipped_examples;
};

// Up to three categories nearest to the unit vector, nearest first (equal
// distances in rule order).
std::vector<Suggestion> nearest(std::span<const float> vector,
                                const std::vector<vision::Rule>& rules);

// ReviewCache keeps the category rules of the active space and the
// suggestions of every indexed photo, one entry per row of the vector
// index. New rules score every photo again; of the vectors, only those the
// index says were written since are scored again, and all of them when the
// index was rebuilt. One per open library; any thread may call it, and
// concurrent callers wait for one another. The pages it returns are copies.
class ReviewCache {
 public:
  // The vector index of the library these reviews read. Writing through
  // its Put lets the next page rescore only the photos written.
  VectorIndex& vectors() { return vectors_; }

  // The rules of every category for the encoder's space, with the examples
  // left out of them.
  Result<std::shared_ptr<const RuleSet>> Rules(const Context& ctx, catalog::Store& store,
                                               vision::Encoder& encoder);

  // A page of the uncategorised photos in the asked state (all when
  // empty), with suggestions when there is an encoder, scoring is allowed
  // and the state is neither "failed" nor "unavailable". The filter's sort
  // ("name", "best", else most recently processed), offset and limit (1 to
  // 60, else 24) shape the page; a focus photo moves it to that photo.
  Result<TriagePage> Triage(const Context& ctx, catalog::Store& store, vision::Encoder* encoder,
                            const catalog::Filter& filter, std::string_view state,
                            std::string_view focus, bool scoring);

 private:
  friend std::vector<Suggestion> nearest(std::span<const float> vector,
                                         const std::vector<vision::Rule>& rules);
  // The (up to) three nearest rules of one row of the index, nearest first:
  // positions in the rules and distances.
  struct RowScore {
    std::array<double, 3> distance{};
    std::array<uint32_t, 3> rule{};
    uint32_t count = 0;
  };
  // The suggestions of every row of one build of the index, with how many
  // of the build's changes they take in.
  struct ScoreTable {
    int64_t build = -1;  // -1: none
    size_t applied = 0;
    std::vector<RowScore> rows;
  };
  // The scores of the photos, each empty when it has no vector in the
  // index; under the rules returned, which they were scored with.
  struct Scored {
    std::shared_ptr<const RuleSet> rules;
    std::vector<RowScore> scores;
  };

  static void pick(std::span<const double> distances, RowScore& out);
  static void scoreRow(const VectorIndex::View& view, size_t row, const vision::RuleMatrix& matrix,
                       std::vector<float>& unit, std::vector<double>& distances, RowScore& out);
  static std::vector<Suggestion> suggestions(const RowScore& score,
                                             const std::vector<vision::Rule>& rules);
  Result<std::shared_ptr<const RuleSet>> loadRules(const Context& ctx, catalog::Store& store,
                                                   vision::Encoder& encoder, int64_t version);
  // Brings table_ in step with the view: the rows the index changed since
  // it last looked, or every row for another build (or when more than an
  // eighth changed, where one pass over all costs about as much).
  Status rescore(const Context& ctx, const VectorIndex::View& view,
                 const std::vector<vision::Rule>& rules);
  // The scores of the photos under the current rules, table_ brought in
  // step first.
  Result<Scored> score(const Context& ctx, catalog::Store& store, vision::Encoder& encoder,
                       std::span<const std::string_view> ids);

  // The review queue's candidates for one space and filter, with how
  // many are in each state, as of the catalog's TriageVersion.
  struct Candidates {
    int64_t version = -1;
    const catalog::Store* store = nullptr;
    std::string space;
    bool by_name = false;
    std::string name;
    std::vector<catalog::TriageCandidate> list;
    std::map<std::string, int64_t> counts;
  };
  // The candidates for the filter: the kept ones while the catalog's
  // counter says nothing they depend on changed, else read again (and kept
  // when the filter has no album, tags or run). The last few filters' are
  // kept, so that both orders and a name filter are served alike.
  Result<std::shared_ptr<const Candidates>> candidates(const Context& ctx, catalog::Store& store,
                                                       std::string_view space,
                                                       const catalog::Filter& filter);

  VectorIndex vectors_;
  std::mutex candidates_mu_;
  static constexpr size_t kKeptCandidates = 4;
  std::vector<std::shared_ptr<const Candidates>> candidates_;  // guarded by candidates_mu_
  std::mutex mu_;
  const catalog::Store* ruledb_ = nullptr;  // guarded by mu_
  std::string space_;                       // guarded by mu_
  int64_t rule_version_ = -1;               // guarded by mu_
  std::shared_ptr<const RuleSet> rules_;    // guarded by mu_
  ScoreTable table_;                        // guarded by mu_
};

}  // namespace vellora::library
