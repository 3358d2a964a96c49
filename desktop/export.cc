/*
 * Copies chosen photos into a folder in two steps: a preview prepares a plan and leaves it with
 * the service, then CopyExport takes that plan and runs it as a job. The job's target records the
 * destination and the selection. Resuming reads the target, prepares a new plan and goes through
 * the same start(), so a resumed export can itself be resumed.
 */
#include "desktop/export.h"

#include <memory>

#include "desktop/records.h"
#include "internal/catalog/photos.h"

namespace vellora::desktop {

ExportCommands::ExportCommands(Service& service) : service_(service) {
  // The handler captures this object, so it must live as long as the service may resume jobs.
  service_.AddResumable(job_kind::kExport, [this](const Context& ctx, const catalog::Job& job) {
    return resume(ctx, job);
  });
}

void ExportCommands::Register(bridge::Commands& commands) {
  commands.Add("PreviewExport", this, &ExportCommands::PreviewExport);
  commands.Add("CopyExport", this, &ExportCommands::CopyExport);
}

Result<std::optional<library::ExportPreview>> ExportCommands::PreviewExport(
    const Context& ctx, const catalog::Filter& filter,
    const std::optional<std::vector<std::string>>& photo_ids, bool group, bool include_companions) {
  auto chosen = service_.PickFolder(ctx, "Choose where to place organized copies");
  if (!chosen) return Fail(chosen.error());
  // An empty choice means the dialog was cancelled, which is a success without a preview. The
  // catalog is opened later, so cancelling does not touch it.
  if (chosen->empty()) return std::nullopt;
  auto root = catalog::RecognizePath(*chosen);
  if (!root || root->individual) return Fail("choose an existing folder");
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  library::Export request{.folder = root->path,
                          .filter = filter,
                          .photo_ids = photo_ids,
                          .group = group,
                          .include_companions = include_companions};
  auto prepared = request.Prepare(ctx, **db);
  if (!prepared) return Fail(prepared.error());
  // Reached only once preparation has succeeded. The plan goes to the service and the preview to
  // the caller; they are separate members, so both can be moved.
  service_.SetPreparedExport(
      std::make_shared<const library::PreparedExport>(std::move(prepared->plan)));
  return std::move(prepared->preview);
}

Result<catalog::Job> ExportCommands::CopyExport() {
  // Taking the plan also removes it, so a second call without a new preview gets the error below.
  std::shared_ptr<const library::PreparedExport> plan = service_.TakePreparedExport();
  if (!plan) return Fail("preview the export first");
  return start(std::move(plan));
}

Result<catalog::Job> ExportCommands::start(std::shared_ptr<const library::PreparedExport> plan) {
  // Null stands for no list, meaning the whole filter, while [] stands for an empty list, meaning
  // no photos. A resume depends on this difference.
  JsonValue photos = nullptr;
  if (plan->photo_ids) photos = *plan->photo_ids;
  JsonValue target{{"folder", plan->folder},
                   {"group", plan->group},
                   {"includeCompanions", plan->include_companions},
                   {"filter", catalog::FilterJson(plan->filter)},
                   {"photos", std::move(photos)}};
  return service_.StartJob(
      job_kind::kExport, target,
      [plan, options = options_](const Context& ctx, catalog::Store& db, catalog::Job& job,
                                 const library::Progress& progress) {
        return plan->Run(ctx, db, job, progress, options);
      });
}

Result<catalog::Job> ExportCommands::resume(const Context& ctx, const catalog::Job& job) {
  // Exports recorded before their targets kept the selection start again.
  auto target = ParseJson(job.target);
  // Tests for the presence of the key, not its value: "photos": null is valid and means the whole
  // filter.
  if (!target || !target->is_object() || !target->contains("filter") ||
      !target->contains("photos")) {
    return Fail("start this operation again from its screen");
  }
  library::Export request;
  auto read = bridge::RecordReader(*target)
                  .Required("folder", request.folder)
                  .Required("group", request.group)
                  .Optional("includeCompanions", request.include_companions)
                  .Required("filter", request.filter)
                  .Required("photos", request.photo_ids)
                  .Finish();
  if (!read) return Fail(read.error());
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  auto prepared = request.Prepare(ctx, **db);
  if (!prepared) return Fail(prepared.error());
  return start(std::make_shared<const library::PreparedExport>(std::move(prepared->plan)));
}

}  // namespace vellora::desktop
