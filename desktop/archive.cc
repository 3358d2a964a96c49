/*
 * Moves a whole library in and out of files and keeps two settings in the catalog. Export and
 * import first check that a catalog can be had, then ask their dialogs, and only then do the work
 * inside the service's idle change, so an open dialog does not hold that change. A cancelled
 * dialog ends a command with an empty result instead of an error. Backup works on the catalog
 * directly, while clearing needs the idle change but no dialog.
 */
#include "desktop/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "desktop/files.h"
#include "desktop/records.h"
#include "internal/base/files.h"
#include "internal/catalog/photos.h"
#include "internal/library/archive.h"

namespace vellora::desktop {

void ArchiveCommands::Register(bridge::Commands& commands) {
  commands.Add("ExportLibrary", this, &ArchiveCommands::ExportLibrary);
  commands.Add("ImportLibrary", this, &ArchiveCommands::ImportLibrary);
  commands.Add("Backup", this, &ArchiveCommands::Backup);
  commands.Add("ClearLibrary", this, &ArchiveCommands::ClearLibrary);
  commands.Add("DesktopSearch", this, &ArchiveCommands::DesktopSearch);
  commands.Add("SetDesktopSearch", this, &ArchiveCommands::SetDesktopSearch);
  commands.Add("ConsoleCommands", this, &ArchiveCommands::ConsoleCommands);
  commands.Add("SetConsoleCommands", this, &ArchiveCommands::SetConsoleCommands);
}

// Three outcomes must be told apart by the callers: an error, an empty string for a cancelled
// dialog, and the path in the form that RecognizePath gives it. A choice recognised as an
// individual file is refused, because a parent has to be a folder.
Result<std::string> ArchiveCommands::pickParent(const Context& ctx, const std::string& title) {
  auto folder = service_.PickFolder(ctx, title);
  if (!folder) return Fail(folder.error());
  if (folder->empty()) return std::string();
  auto root = catalog::RecognizePath(*folder);
  if (!root || root->individual) return Fail("choose a parent folder");
  return root->path;
}

Result<std::string> ArchiveCommands::ExportLibrary(const Context& ctx) {
  // The handle is dropped at once; this only reports an unavailable catalog before the user is
  // asked anything. The idle change supplies the store that is used for the export.
  if (auto db = service_.Catalog(ctx); !db) return Fail(db.error());
  auto parent = pickParent(ctx, "Choose the common parent folder for original files");
  if (!parent) return Fail(parent.error());
  if (parent->empty()) return std::string();
  auto chosen = service_.Pick(ctx, {.kind = shell::Dialog::Kind::kSave,
                                    .title = "Save Vellora library archive",
                                    .file_name = "vellora-library.json",
                                    .create_folders = true});
  if (!chosen) return Fail(chosen.error());
  if (chosen->empty()) return std::string();
  // The transfer is built here and not before the dialogs, so it shows the catalog as it is when
  // the file is written. A failure inside the function comes back through the result of the idle
  // change.
  auto written = service_.IdleChange(ctx, [&](catalog::Store& db) -> Status {
    auto transfer = catalog::BuildTransfer(db, *parent, ctx);
    if (!transfer) return Fail(transfer.error());
    JsonWriter w;
    catalog::WriteTransfer(w, *transfer);
    auto text = std::move(w).Finish();
    if (!text) return Fail(text.error());
    // The size is checked before any file is made, against the same limit that ImportLibrary
    // applies, so an export is not too large to be imported again. A text of exactly the limit
    // passes on both sides.
    if (int64_t(text->size()) > catalog::kArchiveLimit) return Fail("archive exceeds 512 MiB");
    if (auto s = writeNew(chosen->front(), *text); !s) {
      return Fail(chosenFileError(chosen->front(), s.error()));
    }
    return Ok();
  });
  if (!written) return Fail(written.error());
  return chosen->front();
}

Result<catalog::TransferResult> ArchiveCommands::ImportLibrary(const Context& ctx) {
  if (auto db = service_.Catalog(ctx); !db) return Fail(db.error());
  auto archive =
      service_.Pick(ctx, {.kind = shell::Dialog::Kind::kOpenFile,
                          .title = "Choose an Vellora library archive",
                          .filters = {{.name = "Vellora library", .patterns = {"*.json"}}}});
  if (!archive) return Fail(archive.error());
  if (archive->empty()) return catalog::TransferResult{};
  auto parent_path = pickParent(ctx, "Locate the parent folder of the transferred photos");
  if (!parent_path) return Fail(parent_path.error());
  if (parent_path->empty()) return catalog::TransferResult{};
  // pickParent returns only the path text, but the restore takes the recognised root, so the path
  // is recognised a second time.
  auto parent = catalog::RecognizePath(*parent_path);
  if (!parent) return Fail(parent.error());
  // The file is opened and its size checked first; it is read only inside
  // the idle change, as the restore decodes it.
  const std::string& path = archive->front();
  // O_NOFOLLOW makes the open fail when the chosen name is itself a symbolic link, and O_NONBLOCK
  // keeps a named pipe from blocking the open until a writer appears.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return Fail(chosenFileError(path, Error::FromErrno("open", path, errno)));
  struct stat st {};
  // The checks use the open descriptor, so they describe the same file that the restore reads
  // later. A folder can be opened read-only and is turned away here. If fstat fails, the zeroed st
  // is not a regular file either, which selects the first message.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > catalog::kArchiveLimit) {
    const char* why = !S_ISREG(st.st_mode) ? "not a regular file" : "larger than 512 MiB";
    return Fail(BaseName(path) + ": unsupported archive file (" + why + ")");
  }
  catalog::TransferResult result;
  // The descriptor belongs to the enclosing function and stays open while the restore reads from
  // it. The result is filled only after a successful restore.
  auto done = service_.IdleChange(ctx, [&](catalog::Store& db) -> Status {
    media::FdSource source(fd.get());
    auto restored = library::RestoreArchive(ctx, db, source, *parent);
    if (!restored) return Fail(restored.error());
    result = std::move(*restored);
    return Ok();
  });
  if (!done) return Fail(done.error());
  return result;
}

Result<std::string> ArchiveCommands::Backup(const Context& ctx) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  auto chosen = service_.Pick(ctx, {.kind = shell::Dialog::Kind::kSave,
                                    .title = "Back up your catalog",
                                    .file_name = "vellora-library.sqlite3",
                                    .create_folders = true});
  if (!chosen) return Fail(chosen.error());
  if (chosen->empty()) return std::string();
  if (auto s = catalog::Backup(**db, ctx, chosen->front()); !s) {
    return Fail(chosenFileError(chosen->front(), s.error()));
  }
  return chosen->front();
}

Status ArchiveCommands::ClearLibrary(const Context& ctx) {
  return service_.IdleChange(ctx, [](catalog::Store& db) { return catalog::ClearLibrary(db); });
}

Result<DesktopSearch> ArchiveCommands::DesktopSearch(const Context& ctx) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  auto value = catalog::Get(**db, ctx, "desktop-search");
  if (!value) return Fail(value.error());
  // The callback is optional, and without one the service counts as unavailable.
  bool available = service_.env.desktop_search_available && service_.env.desktop_search_available();
  // The type needs its namespace here, because inside the class the plain name means this method.
  return desktop::DesktopSearch{.available = available, .enabled = *value == "enabled"};
}

Result<bool> ArchiveCommands::ConsoleCommands(const Context& ctx) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  return catalog::ConsoleCommands(**db, ctx);
}

Status ArchiveCommands::SetConsoleCommands(const Context& ctx, bool enabled) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  return catalog::SetConsoleCommands(**db, ctx, enabled);
}

Status ArchiveCommands::SetDesktopSearch(const Context& ctx, bool enabled) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  // Where the search provider can run, the switch is simply stored.
  if (service_.env.desktop_search_available && service_.env.desktop_search_available()) {
    return catalog::Set(**db, ctx, "desktop-search", enabled ? "enabled" : "");
  }
  // Without the provider both directions answer with the error below, but switching off still
  // clears the stored value first. A catalog that says "enabled" can therefore be reset here,
  // while switching on leaves it unchanged.
  if (!enabled) {
    if (auto s = catalog::Set(**db, ctx, "desktop-search", ""); !s) return s;
  }
  return Fail("desktop search service is available on Linux");
}

}  // namespace vellora::desktop
