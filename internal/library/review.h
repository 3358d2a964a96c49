#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/catalog/filter.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/store.h"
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
};

// Up to three categories nearest to the unit vector, nearest first (equal
// distances in rule order).
std::vector<Suggestion> nearest(std::span<const float> vector,
                                const std::vector<vision::Rule>& rules);

// ReviewCache keeps the category rules of the active space and the
// suggestions of every indexed photo, rebuilt only when the catalog's review
// version says rules or embeddings changed. One per open library; any
// thread may call it, and concurrent callers wait for one rebuild. The
// lists it returns are never changed afterwards.
class ReviewCache {
 public:
  // The rules of every category for the encoder's space.
  Result<std::shared_ptr<const std::vector<vision::Rule>>> Rules(const Context& ctx,
                                                                 catalog::Store& store,
                                                                 vision::Encoder& encoder);

  // A page of the uncategorised photos in the asked state (all when
  // empty), with suggestions when there is an encoder, scoring is allowed
  // and the state is neither "failed" nor "unavailable". The filter's sort
  // ("name", "best", else most recently processed), offset and limit (1 to
  // 60, else 24) shape the page; a focus photo moves it to that photo.
  // The vector index of the library these reviews read.
  VectorIndex& vectors() { return vectors_; }

  Result<TriagePage> Triage(const Context& ctx, catalog::Store& store, vision::Encoder* encoder,
                            const catalog::Filter& filter, std::string_view state,
                            std::string_view focus, bool scoring);

 private:
  using Scores = std::unordered_map<std::string, std::vector<Suggestion>>;
  Result<std::shared_ptr<const std::vector<vision::Rule>>> loadRules(const Context& ctx,
                                                                     catalog::Store& store,
                                                                     vision::Encoder& encoder,
                                                                     int64_t version);
  Result<std::shared_ptr<const Scores>> score(const Context& ctx, catalog::Store& store,
                                              vision::Encoder& encoder);

  VectorIndex vectors_;
  std::mutex mu_;
  const catalog::Store* ruledb_ = nullptr;                  // guarded by mu_
  std::string space_;                                       // guarded by mu_
  int64_t rule_version_ = -1;                               // guarded by mu_
  std::shared_ptr<const std::vector<vision::Rule>> rules_;  // guarded by mu_
  int64_t embedding_version_ = -1;                          // guarded by mu_
  std::shared_ptr<const Scores> scores_;                    // guarded by mu_
};

}  // namespace vellora::library
