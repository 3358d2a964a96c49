#include "internal/library/review.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "internal/base/worker_pool.h"
#include "internal/catalog/embeddings.h"
#include "internal/catalog/runs.h"
#include "internal/library/indexing.h"

namespace vellora::library {
namespace {

constexpr char kRulesChanged[] = "category rules changed while ranking; try again";
constexpr double kInfinity = std::numeric_limits<double>::infinity();

}  // namespace

namespace {

// The three nearest rules of finite distance, nearest first; a later rule
// at an equal distance goes after the earlier one.
std::vector<Suggestion> nearestOf(const std::vector<double>& distances,
                                  const std::vector<vision::Rule>& rules) {
  std::vector<Suggestion> kept;
  for (size_t i = 0; i < rules.size(); ++i) {
    const double d = distances[i];
    if (!std::isfinite(d)) continue;
    if (kept.size() == 3 && d >= kept.back().match.distance) continue;
    auto at = std::upper_bound(kept.begin(), kept.end(), d, [](double value, const Suggestion& s) {
      return value < s.match.distance;
    });
    const auto& rule = rules[i];
    kept.insert(at, {.match = {.id = rule.id, .name = rule.name, .distance = d},
                     .cutoff = rule.limit,
                     .eligible = d < rule.limit});
    if (kept.size() > 3) kept.pop_back();
  }
  return kept;
}

}  // namespace

std::vector<Suggestion> nearest(std::span<const float> vector,
                                const std::vector<vision::Rule>& rules) {
  return nearestOf(vision::Distances(vector, rules), rules);
}

Result<std::shared_ptr<const std::vector<vision::Rule>>> ReviewCache::Rules(
    const Context& ctx, catalog::Store& store, vision::Encoder& encoder) {
  std::lock_guard lock(mu_);
  auto version = catalog::GetReviewVersion(store);
  if (!version) return Fail(version.error());
  return loadRules(ctx, store, encoder, version->rules);
}

Result<std::shared_ptr<const std::vector<vision::Rule>>> ReviewCache::loadRules(
    const Context& ctx, catalog::Store& store, vision::Encoder& encoder, int64_t version) {
  if (auto s = ctx.Err(); !s) return Fail(s.error());
  if (rules_ && ruledb_ == &store && space_ == encoder.Space() && rule_version_ == version)
    return rules_;
  auto rules = LoadRules(ctx, store, encoder);
  if (!rules) return Fail(rules.error());
  auto after = catalog::GetReviewVersion(store);
  if (!after) return Fail(after.error());
  if (after->rules != version) return Fail(kRulesChanged);
  ruledb_ = &store;
  space_ = encoder.Space();
  rule_version_ = version;
  rules_ = std::make_shared<const std::vector<vision::Rule>>(std::move(*rules));
  scores_.reset();
  embedding_version_ = -1;
  return rules_;
}

Result<std::shared_ptr<const ReviewCache::Scores>> ReviewCache::score(const Context& ctx,
                                                                      catalog::Store& store,
                                                                      vision::Encoder& encoder) {
  std::lock_guard lock(mu_);
  auto version = catalog::GetReviewVersion(store);
  if (!version) return Fail(version.error());
  auto rules = loadRules(ctx, store, encoder, version->rules);
  if (!rules) return Fail(rules.error());
  if (scores_ && embedding_version_ == version->embeddings) return scores_;
  auto scores = std::make_shared<Scores>();
  if (!(*rules)->empty()) {
    // The index's rows are split between two rankers, each into a map of
    // its own, so that the arithmetic uses both of two cores.
    const vision::RuleMatrix matrix(**rules);
    const size_t dimension = size_t(encoder.descriptor().dimension);
    std::array<Scores, 2> parts;
    std::array<Status, 2> failed = {Ok(), Ok()};
    Status read = vectors_.Read(
        ctx, store, encoder.Space(), dimension, [&](const VectorIndex::View& view) -> Status {
          auto rank = [&](size_t k) {
            std::vector<double> distances;
            std::vector<float> unit(dimension);
            const size_t from = view.size() * k / 2, to = view.size() * (k + 1) / 2;
            parts[k].reserve(to - from);
            for (size_t row = from; row < to; ++row) {
              if ((row & 255) == 0) {
                if (failed[k] = ctx.Err(); !failed[k]) return;
              }
              if (!view.problem(row).empty()) continue;
              view.Vector(row, unit);
              matrix.Distances(unit, distances);
              parts[k].emplace(view.id(row), nearestOf(distances, **rules));
            }
          };
          WorkerPool ranker(1, [&](int) { rank(1); });
          rank(0);
          ranker.Wait();
          return Ok();
        });
    if (!read) return Fail(read.error());
    for (const Status& s : failed) {
      if (!s) return Fail(s.error());
    }
    *scores = std::move(parts[0]);
    scores->merge(parts[1]);
  }
  auto now = catalog::GetReviewVersion(store);
  if (!now) return Fail(now.error());
  if (now->rules != version->rules) return Fail(kRulesChanged);
  std::shared_ptr<const Scores> result = std::move(scores);
  if (now->embeddings == version->embeddings) {
    scores_ = result;
    embedding_version_ = version->embeddings;
  }
  return result;
}

Result<TriagePage> ReviewCache::Triage(const Context& ctx, catalog::Store& store,
                                       vision::Encoder* encoder, const catalog::Filter& filter,
                                       std::string_view state, std::string_view focus,
                                       bool scoring) {
  TriagePage page;
  auto candidates = catalog::TriageCandidates(store, encoder ? encoder->Space() : "", filter);
  if (!candidates) return Fail(candidates.error());
  std::vector<catalog::TriageCandidate> kept;
  for (auto& candidate : *candidates) {
    ++page.counts[candidate.status];
    if (state.empty() || candidate.status == state) kept.push_back(std::move(candidate));
  }
  page.total = int64_t(kept.size());
  if (kept.empty()) return page;

  std::shared_ptr<const Scores> scores;
  if (encoder && scoring && state != "failed" && state != "unavailable") {
    auto scored = score(ctx, store, *encoder);
    if (!scored) return Fail(scored.error());
    scores = std::move(*scored);
  }
  if (scores && filter.sort == "best") {
    // One lookup per candidate rather than two per comparison: the queue
    // can hold most of a large library. Pairs of (nearest distance,
    // position) sort as a stable sort by distance would, and candidates
    // without suggestions (+inf) stay behind in their order.
    std::vector<std::pair<double, size_t>> order;
    order.reserve(kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
      auto it = scores->find(kept[i].id);
      bool any = it != scores->end() && !it->second.empty();
      order.emplace_back(any ? it->second.front().match.distance : kInfinity, i);
    }
    std::sort(order.begin(), order.end());
    std::vector<catalog::TriageCandidate> sorted;
    sorted.reserve(kept.size());
    for (const auto& [distance, i] : order) sorted.push_back(std::move(kept[i]));
    kept = std::move(sorted);
  }

  int64_t size = filter.limit >= 1 && filter.limit <= 60 ? filter.limit : 24;
  int64_t last_page = size * ((page.total - 1) / size);
  page.offset = std::min(std::max<int64_t>(filter.offset, 0), last_page);
  if (!focus.empty()) {
    auto it = std::find_if(kept.begin(), kept.end(), [&](const auto& c) { return c.id == focus; });
    if (it != kept.end()) page.offset = size * (int64_t(it - kept.begin()) / size);
  }
  size_t end = size_t(std::min(page.offset + size, page.total));
  std::vector<std::string> ids;
  for (size_t i = size_t(page.offset); i < end; ++i) ids.push_back(kept[i].id);
  auto photos = catalog::PhotosByID(store, ids);
  if (!photos) return Fail(photos.error());
  std::map<std::string, catalog::Photo, std::less<>> loaded;
  for (auto& photo : *photos) {
    if (photo.category.empty()) loaded.emplace(photo.id, std::move(photo));
  }
  for (size_t i = size_t(page.offset); i < end; ++i) {
    const auto& candidate = kept[i];
    auto it = loaded.find(candidate.id);
    if (it == loaded.end()) continue;
    TriageCard card{.photo = it->second,
                    .state = candidate.status,
                    .problem = candidate.problem,
                    .suggestions = {}};
    if (scores && candidate.status != "failed" && candidate.status != "unavailable") {
      if (auto s = scores->find(candidate.id); s != scores->end()) card.suggestions = s->second;
    }
    page.cards.push_back(std::move(card));
  }
  return page;
}

}  // namespace vellora::library
