/*
 * Offers the sidecar options and the writing of sidecars as bridge commands, and hooks itself into
 * the service so that sidecars can follow changes of the library. The options are loaded from the
 * catalog at each use, so a saved change counts from the next call on. The explicit command covers
 * all photos in a job of its own, while the hook makes its pass, without the all flag, inside the
 * call that triggered it.
 */
#include "desktop/sidecars.h"

#include "desktop/records.h"

namespace vellora::desktop {

SidecarCommands::SidecarCommands(Service& service) : service_(service) {
  // The hook keeps the this pointer, so the object must stay in place for as long as the service
  // can call it.
  service_.keep_sidecars = [this](const Context& ctx, catalog::Store& db, catalog::Job* job) {
    KeepCurrent(ctx, db, job);
  };
}

void SidecarCommands::Register(bridge::Commands& commands) {
  commands.Add("SidecarOptions", this, &SidecarCommands::SidecarOptions);
  commands.Add("SaveSidecarOptions", this, &SidecarCommands::SaveSidecarOptions);
  commands.Add("WriteSidecars", this, &SidecarCommands::WriteSidecars);
}

Result<library::SidecarOptions> SidecarCommands::SidecarOptions(const Context& ctx) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  return library::LoadSidecarOptions(**db, ctx);
}

Status SidecarCommands::SaveSidecarOptions(const Context& ctx,
                                           const library::SidecarOptions& options) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  return library::SaveSidecarOptions(**db, ctx, options);
}

Result<catalog::Job> SidecarCommands::WriteSidecars() {
  return service_.StartJob(job_kind::kSidecars, JsonValue(nullptr),
                           [](const Context& ctx, catalog::Store& db, catalog::Job& job,
                              const library::Progress& progress) -> Status {
                             return library::WriteSidecars(ctx, db, job, progress, {.all = true});
                           });
}

void SidecarCommands::KeepCurrent(const Context& ctx, catalog::Store& db, catalog::Job* job) {
  auto options = library::LoadSidecarOptions(db, ctx);
  // Options that cannot be loaded count as switched off.
  if (!options || !options->write) return;
  // A job record of its own collects the counts, so that failed sidecars do not mix with the
  // failures of the caller's job.
  catalog::Job pass{.kind = std::string(job_kind::kSidecars)};
  Status written = library::WriteSidecars(ctx, db, pass, [] {});
  if (!job) return;
  if (!written) {
    // A cancelled pass adds no note to the job.
    if (!written.error().IsCancelled()) {
      job->detail += "\nXMP sidecars: " + written.error().message();
    }
  } else if (pass.failed > 0) {
    // With one spoiled file the added line reads "XMP sidecars: 1 not written, " followed by the
    // pass's detail; the caller's own failed count stays as it was.
    job->detail +=
        "\nXMP sidecars: " + std::to_string(pass.failed) + " not written, " + pass.detail;
  }
}

}  // namespace vellora::desktop
