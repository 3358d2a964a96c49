/*
 * Runs an export in two steps: a preview prepares a plan and leaves it in the service, and a copy
 * takes that plan and runs it as a job. The plan is the only state passed between them, guarded by
 * the service's `mu`.
 */
#include "desktop/export.h"

#include <memory>
#include <mutex>

#include "desktop/records.h"
#include "internal/catalog/photos.h"

namespace vellora::desktop {

void ExportCommands::Register(bridge::Commands& commands) {
  commands.Add("PreviewExport", this, &ExportCommands::PreviewExport);
  commands.Add("CopyExport", this, &ExportCommands::CopyExport);
}

Result<std::optional<library::ExportPreview>> ExportCommands::PreviewExport(
    const Context& ctx, const catalog::Filter& filter,
    const std::optional<std::vector<std::string>>& photo_ids, bool group) {
  auto chosen = service_.PickFolder(ctx, "Choose where to place organized copies");
  if (!chosen) return Fail(chosen.error());
  // An empty choice means the dialog was cancelled, which is a success without a value.
  if (chosen->empty()) return std::nullopt;
  auto root = catalog::RecognizePath(*chosen);
  if (!root || root->individual) return Fail("choose an existing folder");
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  library::Export request{
      .folder = root->path, .filter = filter, .photo_ids = photo_ids, .group = group};
  auto prepared = request.Prepare(ctx, **db);
  if (!prepared) return Fail(prepared.error());
  // Locked only now, so `mu` is not held here while the dialog is open or the plan is prepared. A
  // newer plan replaces one not yet copied.
  std::unique_lock lock(service_.mu);
  service_.prepared_export =
      std::make_shared<const library::PreparedExport>(std::move(prepared->plan));
  return std::move(prepared->preview);
}

Result<catalog::Job> ExportCommands::CopyExport() {
  std::shared_ptr<const library::PreparedExport> plan;
  {
    std::unique_lock lock(service_.mu);
    // Taking the plan out under the lock means that of two simultaneous calls only one gets it.
    plan = std::move(service_.prepared_export);
    service_.prepared_export.reset();
  }
  if (!plan) return Fail("preview the export first");
  catalog::Store* db = service_.db ? &*service_.db : nullptr;
  JsonValue target{{"folder", plan->folder}, {"group", plan->group}};
  return service_.StartJob(job_kind::kExport, target,
                           [plan, db, options = options_](const Context& ctx, catalog::Job& job,
                                                          const library::Progress& progress) {
                             return plan->Run(ctx, *db, job, progress, options);
                           });
}

}  // namespace vellora::desktop
