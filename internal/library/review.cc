/*
 * Ranks photos against category rules and builds the pages on which they are triaged. Triage takes
 * a candidate list from candidates, narrows it to one state, and has score rank the whole list for
 * the "best" order or otherwise just the page shown. Behind score, loadRules keeps the rule set of
 * one store, space and rule version, and rescore keeps a table of the nearest rules by index row.
 * That table and the rules share mu_, while the candidate lists have candidates_mu_; Triage does
 * not hold the two together. Scores name rules by index, so they travel with the rule set they
 * were made from.
 */
#include "internal/library/review.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "internal/base/worker_pool.h"
#include "internal/catalog/embeddings.h"
#include "internal/catalog/runs.h"
#include "internal/library/indexing.h"

namespace vellora::library {
namespace {

constexpr char kRulesChanged[] = "category rules changed while ranking; try again";
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Below this many rows one thread scores them all.
constexpr size_t kRowsPerRanker = 4096;

}  // namespace

// The three nearest rules of finite distance, nearest first; a later rule
// at an equal distance goes after the earlier one.
void ReviewCache::pick(std::span<const double> distances, RowScore& out) {
  // Entries past count are left as they were, so readers must stop at count.
  out.count = 0;
  for (size_t i = 0; i < distances.size(); ++i) {
    const double d = distances[i];
    if (!std::isfinite(d)) continue;
    // With three kept, an equal distance does not displace the third, which came from an earlier
    // rule.
    if (out.count == 3 && d >= out.distance[2]) continue;
    // upper_bound puts an equal distance after those already held. For distances 0.5, 0.2, 0.5,
    // 0.1 the kept rules go 0; then 1, 0; then 1, 0, 2; then 3, 1, 0, where the last step drops
    // rule 2.
    const size_t at =
        size_t(std::upper_bound(out.distance.begin(), out.distance.begin() + out.count, d) -
               out.distance.begin());
    // Starts at index 2 at most, so that with three kept the last is overwritten rather than moved
    // past the end.
    for (size_t j = std::min<size_t>(out.count, 2); j > at; --j) {
      out.distance[j] = out.distance[j - 1];
      out.rule[j] = out.rule[j - 1];
    }
    out.distance[at] = d;
    out.rule[at] = uint32_t(i);
    out.count = std::min<uint32_t>(out.count + 1, 3);
  }
}

// The rules must be the list the score was picked from, since score.rule holds positions in it.
// Eligibility is strict: a distance equal to the rule's limit is still suggested but not eligible.
std::vector<Suggestion> ReviewCache::suggestions(const RowScore& score,
                                                 const std::vector<vision::Rule>& rules) {
  std::vector<Suggestion> out;
  out.reserve(score.count);
  for (size_t k = 0; k < score.count; ++k) {
    const auto& rule = rules[score.rule[k]];
    const double d = score.distance[k];
    out.push_back({.match = {.id = rule.id, .name = rule.name, .distance = d},
                   .cutoff = rule.limit,
                   .eligible = d < rule.limit});
  }
  return out;
}

// Ranks a single vector directly, without the kept table or its lock.
std::vector<Suggestion> nearest(std::span<const float> vector,
                                const std::vector<vision::Rule>& rules) {
  ReviewCache::RowScore score;
  ReviewCache::pick(vision::Distances(vector, rules), score);
  return ReviewCache::suggestions(score, rules);
}

// Takes mu_ for loadRules, which may replace the kept rules and table. The returned pointer keeps
// its rule set alive after a later call replaces it here.
Result<std::shared_ptr<const RuleSet>> ReviewCache::Rules(const Context& ctx, catalog::Store& store,
                                                          vision::Encoder& encoder) {
  std::lock_guard lock(mu_);
  auto version = catalog::GetReviewVersion(store);
  if (!version) return Fail(version.error());
  return loadRules(ctx, store, encoder, version->rules);
}

// Expects mu_ held and `version` just read from the store. The kept set is reused only when store,
// space and version all match; on failure the earlier set and its key stay untouched.
Result<std::shared_ptr<const RuleSet>> ReviewCache::loadRules(const Context& ctx,
                                                              catalog::Store& store,
                                                              vision::Encoder& encoder,
                                                              int64_t version) {
  if (auto s = ctx.Err(); !s) return Fail(s.error());
  if (rules_ && ruledb_ == &store && space_ == encoder.Space() && rule_version_ == version)
    return rules_;
  auto rules = LoadRules(ctx, store, encoder);
  if (!rules) return Fail(rules.error());
  // Read again because the rules may have changed while they were loaded; keeping them then would
  // file newer rules under the older version.
  auto after = catalog::GetReviewVersion(store);
  if (!after) return Fail(after.error());
  if (after->rules != version) return Fail(kRulesChanged);
  ruledb_ = &store;
  space_ = encoder.Space();
  rule_version_ = version;
  rules_ = std::make_shared<const RuleSet>(std::move(*rules));
  // The scores hold positions in the old rule list, and rescore compares builds and changes but
  // not rules, so they must go along with it.
  table_ = {};
  return rules_;
}

// Leaves count at 0 for a row with a problem, which then yields no suggestions. `unit` and
// `distances` are scratch space reused from row to row, so each thread needs its own pair.
void ReviewCache::scoreRow(const VectorIndex::View& view, size_t row,
                           const vision::RuleMatrix& matrix, std::vector<float>& unit,
                           std::vector<double>& distances, RowScore& out) {
  out.count = 0;
  if (!view.problem(row).empty()) return;
  view.Vector(row, unit);
  matrix.Distances(unit, distances);
  pick(distances, out);
}

// Brings table_ up to date with the view, with mu_ held by score. It relies on loadRules having
// dropped the table if the rules changed.
Status ReviewCache::rescore(const Context& ctx, const VectorIndex::View& view,
                            const std::vector<vision::Rule>& rules) {
  const vision::RuleMatrix matrix(rules);
  const std::span<const uint32_t> changes = view.changes();
  // A shorter change list or fewer rows than the table has cannot be a later state of what was
  // scored, so the table is then rebuilt.
  const bool same_build = table_.build == view.build() && table_.applied <= changes.size() &&
                          table_.rows.size() <= view.size();
  // Only the changes not yet applied are scored while they are at most an eighth of the rows: for
  // 8000 rows, up to 1000 changes. A row listed twice is just scored twice.
  if (same_build && changes.size() - table_.applied <= view.size() / 8) {
    std::vector<float> unit(view.dimension());
    std::vector<double> distances;
    table_.rows.resize(view.size());
    for (size_t k = table_.applied; k < changes.size(); ++k)
      scoreRow(view, changes[k], matrix, unit, distances, table_.rows[changes[k]]);
    table_.applied = changes.size();
    return Ok();
  }
  // Every row again; the table counts for nothing until it is complete.
  table_.build = -1;
  table_.rows.assign(view.size(), RowScore{});
  // The rows are split between two rankers, so that the arithmetic uses
  // both of two cores.
  std::array<Status, 2> failed = {Ok(), Ok()};
  // Ranges meet without overlap: 10001 rows in two parts give 0 to 5000 and 5000 to 10001, ends
  // excluded. Each part writes its own rows and its own failed[k], and the table is already at
  // full size, so the rankers need no lock.
  auto rank = [&](size_t k, size_t parts) {
    std::vector<float> unit(view.dimension());
    std::vector<double> distances;
    const size_t from = view.size() * k / parts, to = view.size() * (k + 1) / parts;
    for (size_t row = from; row < to; ++row) {
      // Cancellation is looked for at row numbers divisible by 256, to keep its cost out of most
      // rows.
      if ((row & 255) == 0) {
        if (failed[k] = ctx.Err(); !failed[k]) return;
      }
      scoreRow(view, row, matrix, unit, distances, table_.rows[row]);
    }
  };
  if (view.size() >= kRowsPerRanker) {
    WorkerPool ranker(1, [&](int) { rank(1, 2); });
    rank(0, 2);
    // Both parts must be done before failed is read and the table is marked complete.
    ranker.Wait();
  } else {
    rank(0, 1);
  }
  for (const Status& s : failed) {
    if (!s) return s;
  }
  table_.build = view.build();
  table_.applied = changes.size();
  return Ok();
}

// Holds mu_ throughout, so the rules and the table cannot be replaced between loading, rescoring
// and copying out. The scores come back in the order of `ids`; an ID the view does not find keeps
// a default RowScore, as do all of them when there are no rules.
Result<ReviewCache::Scored> ReviewCache::score(const Context& ctx, catalog::Store& store,
                                               vision::Encoder& encoder,
                                               std::span<const std::string_view> ids) {
  std::lock_guard lock(mu_);
  auto version = catalog::GetReviewVersion(store);
  if (!version) return Fail(version.error());
  auto rules = loadRules(ctx, store, encoder, version->rules);
  if (!rules) return Fail(rules.error());
  Scored scored{.rules = *rules, .scores = std::vector<RowScore>(ids.size())};
  if (!(*rules)->rules.empty()) {
    Status read = vectors_.Read(ctx, store, encoder.Space(), size_t(encoder.descriptor().dimension),
                                [&](const VectorIndex::View& view) -> Status {
                                  if (auto s = rescore(ctx, view, (*rules)->rules); !s) return s;
                                  for (size_t i = 0; i < ids.size(); ++i) {
                                    if (auto row = view.Find(ids[i]))
                                      scored.scores[i] = table_.rows[*row];
                                  }
                                  return Ok();
                                });
    if (!read) return Fail(read.error());
  }
  // The rules may have changed during the vector read, so the scores are handed out only if the
  // version still holds.
  auto now = catalog::GetReviewVersion(store);
  if (!now) return Fail(now.error());
  if (now->rules != version->rules) return Fail(kRulesChanged);
  return scored;
}

Result<std::shared_ptr<const ReviewCache::Candidates>> ReviewCache::candidates(
    const Context& ctx, catalog::Store& store, std::string_view space,
    const catalog::Filter& filter) {
  // Only lists narrowed by nothing but the name are kept; the others are read anew on each call.
  const bool keep = filter.album.empty() && catalog::TagNames(filter).empty() &&
                    filter.run_id.empty() && filter.outcome.empty() && filter.run_category.empty();
  // The key tells only "name" from other sorts, so "best" and the rest share a list.
  const bool by_name = filter.sort == "name";
  std::lock_guard lock(candidates_mu_);
  // The counter first: a change after it makes the next call read again.
  auto version = catalog::TriageVersion(store, ctx);
  if (!version) return Fail(version.error());
  // Checking the front is enough: lists are added only after this test, so those kept share one
  // version and store.
  if (!candidates_.empty() &&
      (candidates_.front()->version != *version || candidates_.front()->store != &store))
    candidates_.clear();
  if (keep) {
    for (const auto& kept : candidates_) {
      if (kept->space == space && kept->by_name == by_name && kept->name == filter.name)
        return kept;
    }
  }
  auto read = catalog::TriageCandidates(store, space, filter, ctx);
  if (!read) return Fail(read.error());
  auto made = std::make_shared<Candidates>();
  made->version = *version;
  made->store = &store;
  made->space = std::string(space);
  made->by_name = by_name;
  made->name = filter.name;
  made->list = std::move(*read);
  for (const auto& candidate : made->list) ++made->counts[candidate.status];
  if (keep) {
    // Drops the list added longest ago; being reused does not move a list back.
    if (candidates_.size() == kKeptCandidates) candidates_.erase(candidates_.begin());
    candidates_.push_back(made);
  }
  return std::shared_ptr<const Candidates>(std::move(made));
}

// The counts cover all states of the filtered list, while total and the cards follow `state`.
// Without an encoder the page is built unscored.
Result<TriagePage> ReviewCache::Triage(const Context& ctx, catalog::Store& store,
                                       vision::Encoder* encoder, const catalog::Filter& filter,
                                       std::string_view state, std::string_view focus,
                                       bool scoring) {
  TriagePage page;
  auto candidates = this->candidates(ctx, store, encoder ? encoder->Space() : "", filter);
  if (!candidates) return Fail(candidates.error());
  page.counts = (*candidates)->counts;
  // Points into the list that `candidates` holds, which stays alive even if the cache drops it
  // meanwhile.
  std::vector<const catalog::TriageCandidate*> kept;
  kept.reserve((*candidates)->list.size());
  for (const auto& candidate : (*candidates)->list) {
    if (state.empty() || candidate.status == state) kept.push_back(&candidate);
  }
  page.total = int64_t(kept.size());
  if (kept.empty()) return page;

  const bool scored = encoder && scoring && state != "failed" && state != "unavailable";
  // The scores of the candidates from `scored_from` on, when scored.
  std::optional<Scored> scores;
  size_t scored_from = 0;
  auto score_from = [&](size_t from, size_t to) -> Status {
    std::vector<std::string_view> ids;
    ids.reserve(to - from);
    for (size_t i = from; i < to; ++i) ids.push_back(kept[i]->id);
    auto got = score(ctx, store, *encoder, ids);
    if (!got) return Fail(got.error());
    scores = std::move(*got);
    scored_from = from;
    return Ok();
  };
  // This order needs every candidate's score before a page can be cut.
  if (scored && filter.sort == "best") {
    if (auto s = score_from(0, kept.size()); !s) return Fail(s.error());
    // Pairs of (nearest distance, position) sort as a stable sort by
    // distance would, and candidates without suggestions (+inf) stay
    // behind in their order.
    std::vector<std::pair<double, size_t>> order;
    order.reserve(kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
      const RowScore& score = scores->scores[i];
      order.emplace_back(score.count > 0 ? score.distance[0] : kInfinity, i);
    }
    std::sort(order.begin(), order.end());
    std::vector<const catalog::TriageCandidate*> sorted;
    std::vector<RowScore> sorted_scores;
    sorted.reserve(kept.size());
    sorted_scores.reserve(kept.size());
    for (const auto& [distance, i] : order) {
      sorted.push_back(kept[i]);
      sorted_scores.push_back(scores->scores[i]);
    }
    kept = std::move(sorted);
    // Reordered together with kept, so that position i still means the same candidate in both.
    scores->scores = std::move(sorted_scores);
  }

  int64_t size = filter.limit >= 1 && filter.limit <= 60 ? filter.limit : 24;
  // Start of the last page that has cards: with size 24, a total of 50 gives 48, and a total of 48
  // gives 24, not an empty page at 48. The total is at least 1 here.
  int64_t last_page = size * ((page.total - 1) / size);
  page.offset = std::min(std::max<int64_t>(filter.offset, 0), last_page);
  if (!focus.empty()) {
    auto it = std::find_if(kept.begin(), kept.end(), [&](const auto* c) { return c->id == focus; });
    // A focused photo overrides the requested offset: at position 30 with size 24 the page starts
    // at 24. If it is not in the list, the offset stands.
    if (it != kept.end()) page.offset = size * (int64_t(it - kept.begin()) / size);
  }
  size_t end = size_t(std::min(page.offset + size, page.total));
  // For other orders the offset had to be settled first, so that only this page is scored.
  if (scored && !scores) {
    if (auto s = score_from(size_t(page.offset), end); !s) return Fail(s.error());
  }
  std::vector<std::string> ids;
  for (size_t i = size_t(page.offset); i < end; ++i) ids.push_back(kept[i]->id);
  auto photos = catalog::PhotosByID(store, ids);
  if (!photos) return Fail(photos.error());
  std::map<std::string, catalog::Photo, std::less<>> loaded;
  for (auto& photo : *photos) {
    // A photo that has a category by now is left out, though the candidate list still names it.
    if (photo.category.empty()) loaded.emplace(photo.id, std::move(photo));
  }
  // Walks kept rather than the loaded photos to hold the page's order. Photos left out are
  // skipped, so a page can have fewer cards than its size.
  for (size_t i = size_t(page.offset); i < end; ++i) {
    const catalog::TriageCandidate& candidate = *kept[i];
    auto it = loaded.find(candidate.id);
    if (it == loaded.end()) continue;
    TriageCard card{.photo = it->second,
                    .state = candidate.status,
                    .problem = candidate.problem,
                    .suggestions = {}};
    // Scores start at scored_from: for a page scored from 48, candidate 50 has score 2.
    if (scores && candidate.status != "failed" && candidate.status != "unavailable")
      card.suggestions = suggestions(scores->scores[i - scored_from], scores->rules->rules);
    page.cards.push_back(std::move(card));
  }
  if (scores) page.skipped_examples = scores->rules->skipped;
  return page;
}

}  // namespace vellora::library
