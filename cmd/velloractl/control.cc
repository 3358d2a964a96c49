#include "cmd/velloractl/control.h"

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/catalog/categories.h"
#include "internal/catalog/job_ends.h"
#include "internal/catalog/restore.h"
#include "internal/catalog/statistics.h"
#include "internal/catalog/store.h"

namespace vellora::control {
namespace {

Result<std::string> Report(const Context& ctx, const std::string& dir, const std::string& what) {
  auto store = catalog::connect(dir, /*read_only=*/true);
  if (!store) return Fail(store.error());
  JsonWriter w;
  if (what == "stats") {
    auto stats = catalog::Stats(*store, ctx);
    if (!stats) return Fail(stats.error());
    // Jobs whose end the desktop program could not record yet (a full
    // disk) are shown as they ended; an unreadable list changes nothing.
    auto kept = catalog::ReadUnrecordedJobs(JoinPath(dir, catalog::kUnrecordedJobsFile));
    if (kept) catalog::OverlayUnrecorded(stats->recent, *kept);
    catalog::WriteStatistics(w, *stats);
  } else if (what == "categories") {
    auto categories = catalog::Categories(*store, ctx);
    if (!categories) return Fail(categories.error());
    catalog::WriteCategories(w, *categories);
  } else {
    return Fail("unknown subcommand");
  }
  if (auto closed = store->Close(); !closed) return Fail(closed.error());
  return std::move(w).Finish();
}

}  // namespace

Result<std::string> Run(const Context& ctx, const std::vector<std::string>& args) {
  if (args.size() != 2) return Fail(std::string(kUsage));
  auto dir = catalog::DataDir();
  if (!dir) return Fail(dir.error());
  if (args[0] == "restore-backup") return catalog::RestoreBackup(ctx, *dir, args[1]);
  if (args[1] == "--json") return Report(ctx, *dir, args[0]);
  return Fail("use --json with stats or categories");
}

}  // namespace vellora::control
