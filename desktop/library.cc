/*
 * Ties the command groups to one shared Service and runs its life cycle. Bind registers the
 * commands, ServiceStartup opens the catalog and hands it to the service, and ServiceShutdown
 * undoes that. Commands and drops reach the catalog through the service, so a drop that comes
 * before start-up finds none and is ignored. Failures travel back as Status values, except in
 * Drop, which has no return value and emits an event for a refused import.
 */
#include "desktop/library.h"

#include <mutex>

#include "desktop/files.h"
#include "internal/base/files.h"
#include "internal/catalog/job_ends.h"

namespace vellora::desktop {
namespace {

// A start that a full disk stopped says so, and what to do about it.
Error StartFailure(const std::string& dir, const Error& error) {
  // Other errors pass unchanged; a full disk keeps its cause at the end of the wrapped text.
  if (!error.IsNoSpace()) return error;
  return error.Wrap("the disk that holds the catalog in " + dir +
                    " is full; free some space, then start Vellora again");
}

}  // namespace

// The groups take a reference to service_, so it must stay the first member: it is then built
// before them and destroyed after them. watches_ comes last because its callback uses sources_.
Library::Library(Environment env, WatchOptions watch)
    : service_(std::move(env)),
      sources_(service_),
      photos_(service_),
      models_(service_),
      albums_(service_),
      categories_(service_),
      runs_(service_),
      duplicates_(service_),
      exports_(service_),
      search_(service_),
      archive_(service_),
      explore_(service_),
      tags_(service_),
      sidecars_(service_),
      watches_(
          service_,
          [this](const std::string& source_id) { return sources_.Rescan(Context(), source_id); },
          std::move(watch)) {}

Library::~Library() = default;

Status Library::ServiceStartup(const Context& ctx) {
  // A start cancelled beforehand touches neither the folder nor the catalog.
  if (auto s = ctx.Err(); !s) return s;
  auto dir = catalog::DataDir();
  if (!dir) return std::unexpected(dir.error());
  auto store = catalog::Open(*dir);
  if (!store) return Fail(StartFailure(*dir, store.error()));
  std::string unrecorded = JoinPath(*dir, catalog::kUnrecordedJobsFile);
  // Opening the service can also meet a full disk, so it gets the same wording as opening the
  // store. The store is moved in, and the service owns it from here.
  if (auto s = service_.Open(*dir, std::move(*store), std::move(unrecorded)); !s)
    return Fail(StartFailure(*dir, s.error()));
  models_.ClearLeftovers();
  models_.LoadSavedPack();
  // Watching is a convenience: the library works without it, so a failure to
  // start it leaves every source as rescans keep it.
  (void)watches_.Start();
  return Ok();
}

Status Library::ServiceShutdown() {
  // The watches go first, since their callback starts rescans that need the service still open.
  watches_.Stop();
  return service_.Close();
}

void Library::Bind(bridge::Commands& commands) {
  commands.Add("SaveNotices", this, &Library::SaveNotices);
  sources_.Register(commands);
  photos_.Register(commands);
  models_.Register(commands);
  albums_.Register(commands);
  categories_.Register(commands);
  runs_.Register(commands);
  duplicates_.Register(commands);
  exports_.Register(commands);
  search_.Register(commands);
  archive_.Register(commands);
  explore_.Register(commands);
  tags_.Register(commands);
  sidecars_.Register(commands);
  watches_.Register(commands);
}

Status Library::SaveNotices() {
  auto notices =
      smallFile(JoinPath(service_.env.program_dir, "THIRD_PARTY_NOTICES.txt"), kNoticesLimit);
  // The file is read before the dialog opens, so the user is not asked for a place when there is
  // nothing to save. A missing file and one over the limit give the same message.
  if (!notices) return Fail("software notices accompany packaged builds");
  auto chosen = service_.Pick(Context(), {.kind = shell::Dialog::Kind::kSave,
                                          .title = "Save software notices",
                                          .file_name = "Vellora-THIRD_PARTY_NOTICES.txt",
                                          .create_folders = true});
  if (!chosen) return std::unexpected(chosen.error());
  // An empty choice means the dialog was cancelled, which is no failure.
  if (chosen->empty()) return Ok();
  if (auto s = writeNew(chosen->front(), *notices); !s) {
    return Fail(chosenFileError(chosen->front(), s.error()));
  }
  return Ok();
}

void Library::Drop(const std::vector<std::string>& paths, std::string_view target) {
  // Without an open catalog the drop ends here, silently.
  if (paths.empty() || target.empty() || !service_.Catalog(Context())) return;
  if (target == kQuickAddTarget) {
    // A success shows itself through the page's polling of the jobs.
    if (auto job = sources_.importPaths(Context(), paths); !job)
      service_.EmitImportError(job.error());
  } else if (target == kCategorizeDropTarget) {
    runs_.Dropped(paths);
  }
}

}  // namespace vellora::desktop
