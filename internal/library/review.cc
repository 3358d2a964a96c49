#include "internal/library/review.h"

#include <algorithm>
#include <cmath>

#include "internal/catalog/embeddings.h"
#include "internal/catalog/runs.h"
#include "internal/library/indexing.h"

namespace vellora::library {
namespace {

constexpr char kRulesChanged[] = "category rules changed while ranking; try again";
constexpr int64_t kScoreBatch = 256;

}  // namespace

std::vector<Suggestion> nearest(std::span<const float> vector,
                                const std::vector<vision::Rule>& rules) {
  std::vector<Suggestion> kept;
  for (const auto& rule : rules) {
    double d = vision::Distance(vector, rule.vector);
    if (!std::isfinite(d)) continue;
    if (kept.size() == 3 && d >= kept.back().match.distance) continue;
    auto at = std::upper_bound(kept.begin(), kept.end(), d, [](double value, const Suggestion& s) {
      return value < s.match.distance;
    });
    kept.insert(at, {.match = {.id = rule.id, .name = rule.name, .distance = d},
                     .cutoff = rule.limit,
                     .eligible = d < rule.limit});
    if (kept.size() > 3) kept.pop_back();
  }
  return kept;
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
    std::string after;
    size_t dimension = size_t(encoder.descriptor().dimension);
    while (true) {
      auto batch = catalog::EmbeddingBatch(store, encoder.Space(), after, kScoreBatch);
      if (!batch) return Fail(batch.error());
      for (const auto& embedding : *batch) {
        if (auto s = ctx.Err(); !s) return Fail(s.error());
        auto vector = vision::DecodeEmbedding(embedding.data, dimension);
        if (!vector) continue;
        auto unit = vision::Unit(*vector);
        if (!unit) continue;
        scores->emplace(embedding.id, nearest(*unit, **rules));
      }
      if (int64_t(batch->size()) < kScoreBatch) break;
      after = batch->back().id;
    }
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
  auto first = [&](const catalog::TriageCandidate& c) -> const Suggestion* {
    auto it = scores->find(c.id);
    return it == scores->end() || it->second.empty() ? nullptr : &it->second.front();
  };
  if (scores && filter.sort == "best") {
    std::stable_sort(kept.begin(), kept.end(), [&](const auto& a, const auto& b) {
      const Suggestion* sa = first(a);
      const Suggestion* sb = first(b);
      if (!sa || !sb) return sa != nullptr && sb == nullptr;
      return sa->match.distance < sb->match.distance;
    });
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
