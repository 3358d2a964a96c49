#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/catalog/sqlite.h"
#include "internal/catalog/store.h"

namespace vellora::catalog {

// Job states.
inline constexpr std::string_view kJobRunning = "running";
inline constexpr std::string_view kJobCompleted = "completed";
inline constexpr std::string_view kJobPartial = "partial";
inline constexpr std::string_view kJobFailed = "failed";
inline constexpr std::string_view kJobCancelled = "cancelled";
inline constexpr std::string_view kJobInterrupted = "interrupted";

// The record of one long operation. `target` (JSON text of what the job
// works on) is never sent to the page.
struct Job {
  std::string id = {};
  std::string kind = {};
  std::string target = {};
  std::string state = {};
  int64_t total = 0;
  int64_t processed = 0;
  int64_t failed = 0;
  std::string detail = {};
  int64_t started = 0;
  std::optional<int64_t> ended = {};
};

// Writes the job as the page sees it: id, kind, state, total, processed,
// failed, detail, started, and ended only when present.
void WriteJob(JsonWriter& w, const Job& job);

// Marks every running job "interrupted" with its end time; a categorisation
// run's counters become those of its recorded items. Called once at start-up
// before anything can run.
Status InterruptJobs(Store& store);
// Inserts the job as running, started now, counters 0.
Status StartJob(Store& store, const Job& job);
// A running record updates the counters and detail of a row that is still
// running; a final record also sets the state and ends the row now.
Status UpdateJob(Store& store, const Job& job);
// The job, or Error::NotFound.
Result<Job> GetJob(Store& store, std::string_view id);
// Jobs of the kind (all when empty), newest first; limit < 0 means all.
Result<std::vector<Job>> Jobs(Store& store, int64_t limit, std::string_view kind);

// The columns scanJob reads, in its order.
inline constexpr std::string_view kJobColumns =
    "id, kind, target, state, total, processed, failed, detail, started, ended";
// Reads a row of kJobColumns.
Job scanJob(const Rows& row);

}  // namespace vellora::catalog
