#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/catalog/embeddings.h"
#include "internal/catalog/filter.h"
#include "internal/catalog/job.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/store.h"

namespace vellora::catalog {

// States of a run's item.
inline constexpr std::string_view kItemPending = "pending";
inline constexpr std::string_view kItemCategorized = "categorized";
inline constexpr std::string_view kItemUnmatched = "unmatched";
inline constexpr std::string_view kItemManual = "manual";
inline constexpr std::string_view kItemFailed = "failed";
inline constexpr std::string_view kItemSkipped = "skipped";

// The job kind of categorize runs.
inline constexpr std::string_view kCategorizeJob = "categorize";

// A source of a run; a picked one was chosen for this run and may not be a
// registered source yet.
struct RunRoot {
  Root root = {};
  bool picked = false;
};

// What a categorize run works on, as its preview built it. The run's ID is
// its job's ID. space and roots are never sent to the page.
struct RunSpec {
  std::string id = {};
  std::string space = {};
  std::string model = {};
  int64_t revision = 0;  // the rules counter at preview time
  int64_t rule_count = 0;
  int64_t workers = 1;  // 1, 2, 4 or 8
  std::vector<RunRoot> roots = {};
  std::vector<std::string> sources = {};
  std::vector<std::string> warnings = {};
  int64_t started = 0;
};

// One file of a run, in the queue (seq from 1).
struct RunItem {
  int64_t seq = 0;
  std::string path = {};
  std::vector<std::string> root_ids = {};
  std::string existing_id = {};
};

// The outcome of one item as the engine hands it over. rewrite: save the
// photo record and thumbnail; roots: source ID → path relative to it.
struct RunResult {
  Photo photo = {};
  std::map<std::string, std::string> roots = {};
  bool rewrite = false;
  std::string thumb = {};
  std::string embedding = {};
  Assignment assignment = {};
  std::string state = {};
  std::string problem = {};
};

struct RunCounts {
  int64_t pending = 0;
  int64_t categorized = 0;
  int64_t unmatched = 0;
  int64_t manual = 0;
  int64_t failed = 0;
  int64_t skipped = 0;
  // Every item that is no longer pending.
  int64_t Processed() const { return categorized + unmatched + manual + failed + skipped; }
};

struct RunIssue {
  std::string name = {};
  std::string photo_id = {};  // empty when the item has no photo
  std::string state = {};
  std::string problem = {};
};

struct RunCategory {
  std::string id = {};
  std::string name = {};
  int64_t count = 0;
};

// A photo with whether it has an embedding of the space asked for.
struct SourcePhoto {
  std::string id = {};
  std::string path = {};
  std::string status = {};
  int64_t size = 0;
  int64_t modified = 0;  // Unix nanoseconds
  bool indexed = false;
};

// An uncategorized photo with its review status: "failed", "unavailable",
// "manual", "unmatched" or "pending".
struct TriageCandidate {
  std::string id = {};
  std::string status = {};
  std::string problem = {};
};

// The counters that move with every change of the category rules and of
// the embeddings.
struct ReviewVersion {
  int64_t rules = 0;
  int64_t embeddings = 0;
};

// The page's forms: RunSpec {id, model, revision, ruleCount, workers,
// sources, warnings, started}; RunCounts {pending, categorized, unmatched,
// manual, failed, skipped}; RunIssue {name, photoId, state, problem};
// RunCategory {id, name, count}.
void WriteRunSpec(JsonWriter& w, const RunSpec& spec);
void WriteRunCounts(JsonWriter& w, const RunCounts& counts);
void WriteRunIssue(JsonWriter& w, const RunIssue& issue);
void WriteRunCategory(JsonWriter& w, const RunCategory& category);

// Stores the run, its job (running) and its items (pending, seq 1, 2, ...)
// in one transaction; picked roots are registered as sources. Refused when
// the category rules changed since the preview or a source it relied on
// was forgotten or moved.
Result<Job> CreateRun(Store& store, const RunSpec& spec, const std::vector<RunItem>& items);

// The run as stored (its ID is the argument). A JSON column that does not
// decode is an error, returned with the RunSpec as far as it was read.
struct StoredRunSpec {
  RunSpec spec;
  Status decoded;
};
Result<StoredRunSpec> GetRunSpec(Store& store, std::string_view run_id);

Result<RunCounts> GetRunCounts(Store& store, std::string_view run_id);
Result<RunCounts> runCounts(Executor& db, std::string_view run_id);

// The categories the run's photos went to, most photos first.
Result<std::vector<RunCategory>> RunCategories(Store& store, std::string_view run_id);

// Makes a stopped run running again: action "resume" goes on with the
// pending items, "retry" and "retry-skipped" put the failed or skipped
// items back into the queue. Refused when the model space or the rules
// changed since the preview.
Result<Job> ContinueRun(Store& store, std::string_view run_id, std::string_view space,
                        std::string_view action);

// Pending items with seq > after, in seq order, at most limit.
Result<std::vector<RunItem>> PendingRunItems(Store& store, std::string_view run_id, int64_t after,
                                             int64_t limit);

// Items in state kind ("failed" or "skipped"), 40 a page from offset.
Result<std::vector<RunIssue>> RunIssues(Store& store, std::string_view run_id,
                                        std::string_view kind, int64_t offset);

// Records the outcome of a pending item together with its photo, links,
// embedding, analysis failure and assignment, in one transaction. An item
// that is no longer pending is refused and nothing is written.
Status CompleteRunItem(Store& store, const RunSpec& spec, int64_t seq, const RunResult& result);
Status completeRunItem(Executor& tx, const RunSpec& spec, int64_t seq, const RunResult& result);

// An item's outcome waiting to be recorded.
struct CompletedItem {
  int64_t seq = 0;
  RunResult result = {};
};
// What a group's transaction did to the embeddings: the catalog's
// embedding counter on both sides of it, and the embeddings it stored, as
// (photo ID, bytes) pointing into the items.
struct StoredEmbeddings {
  EmbeddingStep step = {};
  std::vector<std::pair<std::string_view, std::string_view>> stored = {};
};
// Records several outcomes, each as CompleteRunItem does, in one
// transaction: all of them or, when any fails (an item no longer pending
// among them), none. `embeddings`, when given, is filled once committed.
Status CompleteRunItems(Store& store, const RunSpec& spec, std::span<const CompletedItem> items,
                        StoredEmbeddings* embeddings = nullptr);

// Every photo (or the album's members) with whether it has an embedding of
// the space. No defined order.
Result<std::vector<SourcePhoto>> SourcePhotos(Store& store, std::string_view space,
                                              std::string_view album);

// The uncategorized photos that pass the filter, with their review status
// in the space; by name when the filter sorts by name, else newest first.
Result<std::vector<TriageCandidate>> TriageCandidates(Store& store, std::string_view space,
                                                      const Filter& filter, const Context& ctx);

Result<ReviewVersion> GetReviewVersion(Store& store);

// A counter that moves with every change that can change what
// TriageCandidates gives for a filter without album, tags or run: a photo
// added, removed, renamed, processed again or (un)categorized, its status,
// problem, manual mark or assigned space, its links' presence and its
// analysis failures.
Result<int64_t> TriageVersion(Store& store, const Context& ctx = Context());

// Records (or replaces) the photo's analysis failure; an empty problem
// clears the photo's failure in that space.
Status SetAnalysisFailure(Store& store, std::string_view photo_id, std::string_view space,
                          std::string_view problem);

}  // namespace vellora::catalog
