#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/catalog/albums.h"
#include "internal/catalog/job.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/runs.h"
#include "internal/catalog/store.h"
#include "internal/library/review.h"
#include "internal/library/runner.h"
#include "internal/media/decode.h"
#include "internal/vision/encoder.h"
#include "internal/vision/rank.h"

// Categorisation runs: a preview turns a selection of sources and albums
// into a plan of files without changing anything; the run's job prepares
// the pending items on a pool of read-only workers and records each outcome
// from its own thread, so it can be stopped at any item and continued.
namespace vellora::library {

// The most files one run may hold.
inline constexpr size_t kRunLimit = 250000;
// Pending items are loaded this many at a time.
inline constexpr int64_t kPendingBatch = 256;
// A preview names this many of its files.
inline constexpr size_t kPreviewNames = 32;

// What a preview tells the page about a plan.
struct RunPreview {
  std::string id = {};
  int64_t total = 0;
  int64_t indexed = 0;      // files that match an indexed photo unchanged
  int64_t unavailable = 0;  // files missing or not regular files
  std::string model = {};
  int64_t rule_count = 0;
  std::vector<std::string> warnings = {};
  std::vector<std::string> filenames = {};  // display names of the first files
};

// A previewed run: its RunSpec with the sources that yielded files, the
// preview and the items (seq 0) in path order.
struct RunPlan {
  catalog::RunSpec spec = {};
  RunPreview preview = {};
  std::vector<catalog::RunItem> items = {};
};

// Builds the plan of a run over the RunSpec's roots and the albums: every
// file of every source (export destinations left out) and every album
// photo, each path once with all the sources that hold it, sorted. Fails
// with runLimitMessage beyond limit files.
Result<RunPlan> PreviewRun(const Context& ctx, catalog::Store& store,
                           const std::vector<catalog::Album>& albums, const catalog::RunSpec& spec,
                           size_t limit = kRunLimit);

// "select 250,000 or fewer photos per run" for a limit of 250,000.
std::string runLimitMessage(size_t limit);

// The names the preview shows for paths: base names, with the folder's
// name in front ("2023/IMG_1.jpg") of every name that occurs more than once.
std::vector<std::string> previewNames(const std::vector<std::string>& paths);

// One item as a preparation worker leaves it for the writer: either with a
// state already (skipped or failed), or with the model's input made from
// the decoded picture or a stored embedding to use. The worker prepares the
// input itself, so that the writer's thread only runs the model. err stops
// the whole run.
struct preparedItem {
  catalog::RunItem item = {};
  catalog::RunResult result = {};
  std::vector<float> pixels = {};  // Pixels of the picture for the run's model
  std::string raw = {};
  Status err = Ok();
};

// The sources a run may still link its files to, by ID.
using ValidSources = std::map<std::string, catalog::Root, std::less<>>;

// Prepares one item for the model described by `model`; reads the catalog
// and the file, writes nothing.
preparedItem prepareRunItem(const Context& ctx, catalog::Store& store, const ValidSources& sources,
                            const catalog::RunSpec& spec, const vision::Descriptor& model,
                            const catalog::RunItem& item);

// Completes the item's result with its embedding and its category. Only a
// cancellation is returned; other failures become the item's state.
Status encodeRunItem(const Context& ctx, vision::Encoder& encoder,
                     const std::vector<vision::Rule>& rules, preparedItem& prepared);

// How the writer groups recorded items into transactions: a group is
// committed once it holds `items` items or `span` after its first item was
// completed, whichever comes first, and when the run stops for any reason.
// A transaction then costs once per group instead of once per item, and a
// crash loses at most the open group, whose items stay pending.
struct RunGrouping {
  size_t items = 512;
  std::chrono::steady_clock::duration span = std::chrono::milliseconds(200);
};

// The work of a "categorize" job over the run whose ID is job.id: refused
// with "the model or category rules changed; preview a new run" when the
// encoder's space or the rules are not those of the preview; then every
// pending item is prepared by spec.workers threads and encoded on the
// calling thread, in the order preparation finishes, which records the
// outcomes in groups (RunGrouping). Whatever way it ends, the helper
// threads have finished when it returns.
Status RunCategorize(const Context& ctx, catalog::Store& store, ReviewCache& reviews,
                     vision::Encoder* encoder, catalog::Job& job, const Progress& progress,
                     const RunGrouping& grouping = {});

}  // namespace vellora::library
