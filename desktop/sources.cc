// The commands of sources, import and jobs, and of photo links.
#include <algorithm>
#include <mutex>

#include "desktop/library.h"
#include "desktop/links.h"
#include "desktop/records.h"
#include "internal/base/json_value.h"
#include "internal/library/import.h"
#include "internal/media/decode.h"
#include "internal/media/digest.h"
#include "internal/media/original.h"
#include "internal/media/preview.h"

namespace vellora::desktop {
namespace {

// The sources in the page's form (WriteRoot), as a job target.
Result<JsonValue> RootsJson(const std::vector<catalog::Root>& roots) {
  JsonWriter w;
  bridge::ToJson(w, roots);
  auto text = std::move(w).Finish();
  if (!text) return Fail(text.error());
  return ParseJson(*text);
}

}  // namespace

std::string Library::picturesFolder() { return env_.pictures_folder ? env_.pictures_folder() : ""; }

Result<std::string> Library::browseFolder(const Context& ctx, const std::string& title) {
  std::string start = picturesFolder();
  if (start.empty() && env_.home_folder) start = env_.home_folder();
  auto chosen = env_.dialogs->Show(
      ctx, {.kind = shell::Dialog::Kind::kFolder, .title = title, .start_folder = start, .create_folders = true});
  if (!chosen) return Fail(chosen.error());
  if (!*chosen || (*chosen)->empty()) return std::string();
  return (*chosen)->front();
}

shell::Dialog Library::browsePhoto(const std::string& title, bool several) {
  return {.kind = several ? shell::Dialog::Kind::kOpenFiles : shell::Dialog::Kind::kOpenFile,
          .title = title,
          .filters = {{.name = "Images",
                       .patterns = {"*.jpg", "*.jpeg", "*.png", "*.gif", "*.webp", "*.bmp", "*.tif", "*.tiff",
                                    "*.heic", "*.heif"}}}};
}

Result<std::optional<catalog::Job>> Library::ChooseFolder(const Context& ctx) {
  auto path = browseFolder(ctx, "Choose a photo folder");
  if (!path) return Fail(path.error());
  if (path->empty()) return std::nullopt;
  auto job = importPaths(ctx, {*path});
  if (!job) return Fail(job.error());
  return *job;
}

Result<std::optional<catalog::Job>> Library::ChooseFiles(const Context& ctx) {
  auto chosen = env_.dialogs->Show(ctx, browsePhoto("Choose photos", true));
  if (!chosen) return Fail(chosen.error());
  if (!*chosen || (*chosen)->empty()) return std::nullopt;
  auto job = importPaths(ctx, **chosen);
  if (!job) return Fail(job.error());
  return *job;
}

Result<catalog::Job> Library::importPaths(const Context& ctx, const std::vector<std::string>& paths) {
  if (paths.size() > kPickLimit) return Fail("select a folder to import more than 5,000 files");
  std::vector<catalog::Root> sources;
  for (const auto& path : paths) {
    if (auto s = ctx.Err(); !s) return Fail(s.error());
    if (auto root = catalog::RecognizePath(path)) sources.push_back(std::move(*root));
  }
  if (sources.empty()) return Fail("no folders or supported photos were selected");
  return startImport(std::move(sources), true);
}

Result<catalog::Job> Library::startImport(std::vector<catalog::Root> sources, bool register_sources) {
  if (!runner_) return Fail("the library is not open");
  auto target = RootsJson(sources);
  if (!target) return Fail(target.error());
  return runner_->Start(
      "import", *target,
      [this, sources = std::move(sources), register_sources](const Context& ctx, catalog::Job& job,
                                                             const library::Progress& progress) mutable -> Status {
        if (register_sources) {
          for (auto& root : sources) {
            auto stored = catalog::AddRoot(*db_, root);
            if (!stored) return Fail(stored.error());
            root = std::move(*stored);
          }
        }
        // Indexing and tagging observers join here once a model and the
        // tagger are available; without them the import only inventories.
        return library::Import(ctx, *db_, job, progress, sources);
      });
}

Result<catalog::Job> Library::Rescan(const Context& ctx, const std::string& source_id) {
  if (!db_) return Fail("the library is not open");
  auto roots = catalog::Roots(*db_, ctx);
  if (!roots) return Fail(roots.error());
  if (source_id.empty()) {
    if (roots->empty()) return Fail("add a source first");
    return startImport(std::move(*roots), false);
  }
  auto it = std::find_if(roots->begin(), roots->end(), [&](const catalog::Root& r) { return r.id == source_id; });
  if (it == roots->end()) return Fail("source was removed");
  return startImport({*it}, false);
}

Result<catalog::Job> Library::Resume(const Context& ctx, const std::string& job_id) {
  if (!db_) return Fail("the library is not open");
  if (auto s = ctx.Err(); !s) return Fail(s.error());
  auto job = catalog::GetJob(*db_, job_id);
  if (!job) return Fail(job.error());
  if (job->state == catalog::kJobCompleted || job->state == catalog::kJobRunning) {
    return Fail("job is not resumable");
  }
  if (job->kind == "import") {
    auto target = ParseJson(job->target);
    if (!target) return Fail(target.error());
    std::vector<catalog::Root> sources;
    if (auto s = bridge::FromJson(*target, sources); !s) return Fail(s.error());
    auto roots = catalog::Roots(*db_, ctx);
    if (!roots) return Fail(roots.error());
    for (auto& source : sources) {
      for (const auto& stored : *roots) {
        if (stored.id == source.id) source = stored;
      }
    }
    return startImport(std::move(sources), true);
  }
  // Indexing, categorisation runs and model downloads resume through their
  // own commands, which arrive with the model and run features.
  return Fail("start this operation again from its screen");
}

void Library::Cancel() {
  if (runner_) runner_->Cancel();
}

Result<std::vector<catalog::Job>> Library::Jobs(const Context& ctx) {
  if (!db_) return Fail("the library is not open");
  if (auto s = ctx.Err(); !s) return Fail(s.error());
  return catalog::Jobs(*db_, 20, "");
}

Result<std::vector<catalog::Root>> Library::Sources(const Context& ctx) {
  if (!db_) return Fail("the library is not open");
  return catalog::Roots(*db_, ctx);
}

Status Library::ForgetSource(const Context& ctx, const std::string& source_id) {
  if (!runner_) return Fail("the library is not open");
  if (auto s = ctx.Err(); !s) return s;
  return runner_->Idle([&] { return catalog::ForgetRoot(*db_, source_id); });
}

Result<std::optional<catalog::Job>> Library::Relink(const Context& ctx, const std::string& source_id) {
  if (!db_) return Fail("the library is not open");
  auto roots = catalog::Roots(*db_, ctx);
  if (!roots) return Fail(roots.error());
  auto it = std::find_if(roots->begin(), roots->end(), [&](const catalog::Root& r) { return r.id == source_id; });
  if (it == roots->end()) return std::nullopt;
  std::string path;
  if (it->individual) {
    auto chosen = env_.dialogs->Show(ctx, browsePhoto("Locate the original", false));
    if (!chosen) return Fail(chosen.error());
    if (!*chosen || (*chosen)->empty()) return std::nullopt;
    path = (*chosen)->front();
  } else {
    auto chosen = browseFolder(ctx, "Locate the photo folder");
    if (!chosen) return Fail(chosen.error());
    if (chosen->empty()) return std::nullopt;
    path = *chosen;
  }
  auto job = runner_->Start("relink", JsonValue(source_id),
                            [this, source_id, path](const Context& job_ctx, catalog::Job& record,
                                                    const library::Progress& progress) -> Status {
                              record.detail = "Checking original file hashes";
                              progress();
                              if (auto s = library::Relink(job_ctx, *db_, source_id, path); !s) return s;
                              record.detail = "Source relinked";
                              return Ok();
                            });
  if (!job) return Fail(job.error());
  return *job;
}

Status Library::LocateOriginal(const Context& ctx, const std::string& photo_id) {
  if (!runner_) return Fail("the library is not open");
  auto chosen = env_.dialogs->Show(ctx, browsePhoto("Choose the original photo or its exported copy", false));
  if (!chosen) return Fail(chosen.error());
  if (!*chosen || (*chosen)->empty()) return Ok();
  auto root = catalog::RecognizePath((*chosen)->front());
  if (!root || !root->individual) return Fail("select the original image");
  return runner_->Idle([&]() -> Status {
    auto photo = catalog::GetPhoto(*db_, photo_id, ctx);
    if (!photo) return Fail(photo.error());
    media::FileInfo info;
    auto bytes = media::Read(ctx, root->path, &info);
    if (!bytes) return Fail(bytes.error());
    std::string digest = media::SHA(*bytes);
    if (!photo->digest.empty() && photo->digest != digest) {
      return Fail("the file does not match the original checksum");
    }
    auto decoded = media::Decode(*bytes, root->path, {.preview_edge = media::kThumbnailEdge});
    if (!decoded) return Fail(decoded.error());
    auto thumbnail = media::Preview(*decoded, media::kThumbnailEdge);
    if (!thumbnail) return Fail(thumbnail.error());
    catalog::Photo file{.size = info.size, .modified = info.modified, .digest = digest,
                        .metadata = decoded->metadata};
    return catalog::AttachReplacement(*db_, photo_id, root->path, file, *thumbnail);
  });
}

Result<catalog::Page> Library::Browse(const Context& ctx, const catalog::Filter& filter) {
  if (!db_) return Fail("the library is not open");
  return catalog::PhotoPage(*db_, filter, ctx);
}

Result<std::string> Library::CheckOriginal(const Context& ctx, const std::string& photo_id) {
  if (!db_) return Fail("the library is not open");
  auto photo = catalog::GetPhoto(*db_, photo_id, ctx);
  if (!photo) return Fail(photo.error());
  return PhotoLink(photo->id);
}

Status Library::Reveal(const Context& ctx, const std::string& photo_id) {
  if (!db_) return Fail("the library is not open");
  auto photo = catalog::GetPhoto(*db_, photo_id, ctx);
  if (!photo) return Fail(photo.error());
  // Opening proves the path still holds the catalogued file, reached without links.
  auto opened = media::OpenPhoto(photo->path);
  if (!opened) return Fail(opened.error());
  opened->fd.Reset();
  if (!env_.reveal) return Fail("no file manager is available");
  return env_.reveal(photo->path);
}

}  // namespace vellora::desktop
