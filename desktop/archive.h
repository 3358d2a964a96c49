#pragma once

#include <string>

#include "desktop/bridge.h"
#include "desktop/service.h"
#include "internal/catalog/transfer.h"

namespace vellora::desktop {

// Whether the desktop search service can run here, and whether the user
// switched it on.
struct DesktopSearch {
  bool available = false;
  bool enabled = false;
};

// ArchiveCommands act on the library as a whole: the portable library
// archive, catalog backups, clearing the library and the desktop search
// switch. Archives and clearing are idle changes after their dialogs; a
// backup runs inline, also while a job runs. Any thread.
class ArchiveCommands {
 public:
  explicit ArchiveCommands(Service& service) : service_(service) {}
  void Register(bridge::Commands& commands);

  // ExportLibrary and Backup answer with the file written, or empty text
  // when the dialog was cancelled, so that the page can say where it went.
  Result<std::string> ExportLibrary(const Context& ctx);
  Result<catalog::TransferResult> ImportLibrary(const Context& ctx);
  Result<std::string> Backup(const Context& ctx);
  Status ClearLibrary(const Context& ctx);
  Result<desktop::DesktopSearch> DesktopSearch(const Context& ctx);
  Status SetDesktopSearch(const Context& ctx, bool enabled);
  // Whether velloractl answers search, export-keywords and --help too.
  Result<bool> ConsoleCommands(const Context& ctx);
  Status SetConsoleCommands(const Context& ctx, bool enabled);

 private:
  // The folder the user picks as the archive's parent, or "" when cancelled.
  Result<std::string> pickParent(const Context& ctx, const std::string& title);

  Service& service_;
};

}  // namespace vellora::desktop
