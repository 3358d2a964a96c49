#include "desktop/service.h"

#include "internal/base/json.h"

namespace vellora::desktop {
Result<catalog::Store*> Service::Catalog(const Context& ctx) {
  if (!db) return Fail(kLibraryNotOpen);
  if (auto s = ctx.Err(); !s) return std::unexpected(s.error());
  return &*db;
}

Status Service::IdleChange(const Context& ctx,
                           const std::function<Status(catalog::Store&)>& change) {
  if (!runner || !db) return Fail(kLibraryNotOpen);
  if (auto s = ctx.Err(); !s) return s;
  return runner->Idle([&]() -> Status {
    if (auto s = change(*db); !s) return s;
    if (keep_sidecars) keep_sidecars(ctx, *db, nullptr);
    return Ok();
  });
}

library::Work Service::keepingSidecars(std::string_view kind, library::Work work) {
  if (!keep_sidecars || kind == job_kind::kSidecars) return work;
  return [this, work = std::move(work)](const Context& ctx, catalog::Job& job,
                                        const library::Progress& progress) -> Status {
    Status done = work(ctx, job, progress);
    // A job that stopped early may have changed photos all the same.
    if (!ctx.Done()) keep_sidecars(ctx, *db, &job);
    return done;
  };
}

Result<catalog::Job> Service::StartJob(std::string_view kind, const JsonValue& target,
                                       library::Work work) {
  if (!runner) return Fail(kLibraryNotOpen);
  return runner->Start(kind, target, keepingSidecars(kind, std::move(work)));
}

Result<catalog::Job> Service::LaunchJob(const library::CreateStep& create, library::Work work) {
  if (!runner) return Fail(kLibraryNotOpen);
  return runner->Launch(create, keepingSidecars("", std::move(work)));
}

Result<std::vector<std::string>> Service::Pick(const Context& ctx, const shell::Dialog& dialog) {
  if (!env.dialogs) return Fail("dialogs need a desktop display");
  auto chosen = env.dialogs->Show(ctx, dialog);
  if (!chosen) return std::unexpected(chosen.error());
  if (!*chosen) return std::vector<std::string>{};
  std::vector<std::string> paths;
  for (auto& path : **chosen) {
    if (!path.empty()) paths.push_back(std::move(path));
  }
  return paths;
}

Result<std::string> Service::PickFolder(const Context& ctx, const std::string& title) {
  std::string start = PicturesFolder();
  if (start.empty() && env.home_folder) start = env.home_folder();
  auto chosen = Pick(ctx, {.kind = shell::Dialog::Kind::kFolder,
                           .title = title,
                           .start_folder = start,
                           .create_folders = true});
  if (!chosen) return std::unexpected(chosen.error());
  return chosen->empty() ? std::string() : chosen->front();
}

shell::Dialog Service::PhotoDialog(const std::string& title, bool several) {
  return {.kind = several ? shell::Dialog::Kind::kOpenFiles : shell::Dialog::Kind::kOpenFile,
          .title = title,
          .filters = {{.name = "Images",
                       .patterns = {"*.jpg", "*.jpeg", "*.png", "*.gif", "*.webp", "*.bmp", "*.tif",
                                    "*.tiff", "*.heic", "*.heif"}}}};
}

std::string Service::PicturesFolder() const {
  return env.pictures_folder ? env.pictures_folder() : "";
}

void Service::AddResumable(std::string_view kind, ResumeJob resume) {
  resumable_.insert_or_assign(std::string(kind), std::move(resume));
}

const ResumeJob* Service::Resumer(std::string_view kind) const {
  auto it = resumable_.find(kind);
  return it == resumable_.end() ? nullptr : &it->second;
}

void Service::EmitImportError(const Error& error) {
  if (!env.events) return;
  std::string text;
  AppendJsonString(text, error.message());
  env.events->Emit("import-error", std::move(text));
}

}  // namespace vellora::desktop
