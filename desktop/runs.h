#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/bridge.h"
#include "desktop/service.h"
#include "internal/catalog/job.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/runs.h"
#include "internal/library/categorize.h"

namespace vellora::desktop {

// Picks staged at once, and the sizes one preview may take.
inline constexpr size_t kStagedPicks = 32;
inline constexpr size_t kPreviewSources = 5000;
inline constexpr size_t kPreviewAlbums = 100;
inline constexpr size_t kPreviewPaths = 5000;
// Display names a run keeps of its sources.
inline constexpr size_t kRunSourceNames = 10;

// A staged selection of folders and files for a run.
struct CategorizePick {
  std::string id = {};
  std::string label = {};  // the path when exactly one was staged
  int64_t files = 0;
  int64_t folders = 0;
};

// A line of the run history: the run's job and the display names of its
// sources.
struct RunSummary {
  catalog::Job job = {};
  std::vector<std::string> sources = {};
};

// What the report of a run tells the page, with whether (and why not) it
// can be continued with the model and rules now in force.
struct CategorizeReport {
  catalog::RunSpec spec = {};
  catalog::Job job = {};
  catalog::RunCounts counts = {};
  std::vector<catalog::RunCategory> categories = {};
  bool can_continue = false;
  std::string continuation_problem = {};
};

// RunCommands are the commands of categorisation runs: staging picks
// (from dialogs and drops), previewing a selection into a plan, starting,
// continuing and cancelling runs, and their reports. The selection and the
// plan live in the draft, under its own mutex, taken after the runner's
// lock and before the service's. Every method may be called from any
// thread.
class RunCommands {
 public:
  // Registers "categorize" as a resumable job kind.
  explicit RunCommands(Service& service);
  void Register(bridge::Commands& commands);

  Result<std::optional<CategorizePick>> ChooseCategorizeSources(const Context& ctx,
                                                                const std::string& kind);
  void RemoveCategorizePick(const std::string& pick_id);
  Result<library::RunPreview> PreviewCategorize(const Context& ctx,
                                                const std::vector<std::string>& pick_ids,
                                                const std::vector<std::string>& source_ids,
                                                const std::vector<std::string>& album_ids);
  Result<catalog::Job> StartCategorize(const Context& ctx, const std::string& plan_id,
                                       int64_t workers);
  Result<catalog::Job> ContinueCategorize(const Context& ctx, const std::string& run_id,
                                          const std::string& action);
  bool CancelCategorize(const std::string& run_id);
  Result<std::vector<RunSummary>> CategorizeRuns(const Context& ctx);
  Result<::vellora::desktop::CategorizeReport> CategorizeReport(const Context& ctx,
                                                                const std::string& run_id);
  Result<std::vector<catalog::RunIssue>> CategorizeIssues(const Context& ctx,
                                                          const std::string& run_id,
                                                          const std::string& kind, int64_t offset);

  // Stages picked or dropped paths as a selection for a run.
  Result<CategorizePick> stageCategorizePaths(const std::vector<std::string>& paths);
  // Paths dropped on the run's drop area: staged, then "categorize-pick"
  // with the pick, or "import-error" with the refusal.
  void Dropped(const std::vector<std::string>& paths);

 private:
  // The user's selection between screens and the last preview of it. The
  // plan belongs to the revision its preview began with; every change of
  // the picks, every preview and every start moves the revision.
  struct categorizeDraft {
    std::mutex mu;
    std::map<std::string, std::vector<catalog::Root>, std::less<>> picks;  // guarded by mu
    std::optional<library::RunPlan> plan;                                  // guarded by mu
    uint64_t revision = 0;                                                 // guarded by mu
  };

  // The work of a run's job, with the model its create step copies into
  // *model.
  JobWork runWork(std::shared_ptr<std::shared_ptr<const ActiveModel>> model);

  Service& service_;
  categorizeDraft draft_;
};

}  // namespace vellora::desktop
