#include "desktop/library.h"

#include <mutex>

#include "desktop/files.h"
#include "desktop/links.h"
#include "desktop/records.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/library/import.h"
#include "internal/media/preview.h"

namespace vellora::desktop {

Library::Library(Environment env) : env_(std::move(env)) {}

Library::~Library() = default;

Status Library::ServiceStartup(const Context& ctx) {
  if (auto s = ctx.Err(); !s) return s;
  auto dir = catalog::DataDir();
  if (!dir) return std::unexpected(dir.error());
  auto store = catalog::Open(*dir);
  if (!store) return std::unexpected(store.error());
  // The runner keeps a reference to the store: it must be the member.
  db_.emplace(std::move(*store));
  auto runner = library::Runner::New(*db_);
  if (!runner) {
    (void)db_->Close();
    db_.reset();
    return std::unexpected(runner.error());
  }
  dir_ = std::move(*dir);
  runner_ = std::move(*runner);
  // Loading the saved model pack as a "model" job starts here once the model
  // commands exist; until then the program starts without a pack.
  return Ok();
}

Status Library::ServiceShutdown() {
  if (runner_) runner_->Close();
  std::unique_lock lock(mu_);
  if (encoder_) {
    (void)encoder_->Close();
    encoder_.reset();
  }
  if (!db_) return Ok();
  return db_->Close();
}

void Library::Bind(bridge::Commands& commands) {
  commands.Add("SaveNotices", [this]() { return SaveNotices(); });
  commands.Add("ChooseFolder", [this](const Context& ctx) { return ChooseFolder(ctx); });
  commands.Add("ChooseFiles", [this](const Context& ctx) { return ChooseFiles(ctx); });
  commands.Add("Rescan", [this](const Context& ctx, std::string id) { return Rescan(ctx, id); });
  commands.Add("Resume", [this](const Context& ctx, std::string id) { return Resume(ctx, id); });
  commands.Add("Cancel", [this]() { Cancel(); });
  commands.Add("Jobs", [this](const Context& ctx) { return Jobs(ctx); });
  commands.Add("Sources", [this](const Context& ctx) { return Sources(ctx); });
  commands.Add("ForgetSource", [this](const Context& ctx, std::string id) { return ForgetSource(ctx, id); });
  commands.Add("Relink", [this](const Context& ctx, std::string id) { return Relink(ctx, id); });
  commands.Add("LocateOriginal", [this](const Context& ctx, std::string id) { return LocateOriginal(ctx, id); });
  commands.Add("Browse", [this](const Context& ctx, catalog::Filter filter) { return Browse(ctx, filter); });
  commands.Add("LaunchPhoto", [this]() { return LaunchPhoto(); });
  commands.Add("CheckOriginal", [this](const Context& ctx, std::string id) { return CheckOriginal(ctx, id); });
  commands.Add("Reveal", [this](const Context& ctx, std::string id) { return Reveal(ctx, id); });
}

Status Library::SaveNotices() {
  auto notices = smallFile(JoinPath(env_.program_dir, "THIRD_PARTY_NOTICES.txt"), kNoticesLimit);
  if (!notices) return Fail("software notices accompany packaged builds");
  shell::Dialog dialog{
      .kind = shell::Dialog::Kind::kSave,
      .title = "Save software notices",
      .file_name = "Vellora-THIRD_PARTY_NOTICES.txt",
      .create_folders = true,
  };
  auto chosen = env_.dialogs->Show(Context(), dialog);
  if (!chosen) return std::unexpected(chosen.error());
  if (!*chosen || (*chosen)->empty()) return Ok();
  return writeNew((*chosen)->front(), *notices);
}

std::string Library::LaunchPhoto() {
  std::unique_lock lock(mu_);
  return std::exchange(launch_id_, "");
}

void Library::ApplyLaunchLink(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    std::string id = photoURI(arg);
    if (id.empty()) continue;
    std::unique_lock lock(mu_);
    launch_id_ = std::move(id);
    return;
  }
}

void Library::EmitImportError(const Error& error) {
  std::string text;
  AppendJsonString(text, error.message());
  env_.events->Emit("import-error", std::move(text));
}

void Library::Drop(const std::vector<std::string>& paths, std::string_view target) {
  if (paths.empty() || target.empty() || !runner_) return;
  if (target == kQuickAddTarget) {
    // A success shows itself through the page's polling of the jobs.
    if (auto job = importPaths(Context(), paths); !job) EmitImportError(job.error());
  } else if (target == kCategorizeDropTarget) {
    auto pick = stageCategorizePaths(paths);
    if (!pick) {
      EmitImportError(pick.error());
    } else if (*pick) {
      env_.events->Emit("categorize-pick", **pick);
    }
  }
}

Result<std::optional<std::string>> Library::stageCategorizePaths(
    const std::vector<std::string>& paths) {
  if (paths.size() > kPickLimit) return Fail("choose a folder to categorize more than 5,000 files");
  // Staging belongs to the categorisation draft; until it exists a pick
  // within the limit stages nothing.
  return std::nullopt;
}

std::string Library::FullPreview(const Context& ctx, const std::string& id) {
  auto photo = catalog::GetPhoto(*db_, id, ctx);
  if (!photo) return "";
  auto decoded = library::Original(ctx, *photo, {.preview_edge = media::kFullViewEdge});
  if (!decoded) return "";
  return media::Preview(*decoded, media::kFullViewEdge).value_or("");
}

bool Library::asset(const Context& ctx, const shell::Request& request, shell::Response& response) {
  static constexpr std::string_view kPrefix = "/media/";
  if (request.path.size() <= kPrefix.size() - 1 || !request.path.starts_with(kPrefix)) return false;
  response.SetHeader("Cache-Control", "no-store");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  std::string_view rest = std::string_view(request.path).substr(kPrefix.size());
  size_t slash = rest.find('/');
  bool shaped = slash != std::string_view::npos && rest.find('/', slash + 1) == std::string_view::npos;
  if (request.method != "GET" || !shaped || !catalog::ValidID(rest.substr(slash + 1)) || !db_ ||
      ctx.Done()) {
    response.NotFound();
    return true;
  }
  std::string_view kind = rest.substr(0, slash);
  std::string bytes;
  std::string id(rest.substr(slash + 1));
  if (kind == "reference") {
    std::shared_lock lock(mu_);
    bytes = reference_preview_;
  } else if (kind == "preview") {
    bytes = FullPreview(ctx, id);
    if (bytes.empty()) bytes = catalog::Thumbnail(*db_, id, ctx).value_or("");
  } else if (kind == "thumb") {
    bytes = catalog::Thumbnail(*db_, id, ctx).value_or("");
  }
  if (bytes.empty()) {
    response.NotFound();
    return true;
  }
  response.status = 200;
  response.SetHeader("Content-Type", "image/jpeg");
  response.body = std::move(bytes);
  return true;
}

}  // namespace vellora::desktop
