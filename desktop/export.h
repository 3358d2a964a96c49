#pragma once

#include <optional>
#include <string>
#include <vector>

#include "desktop/bridge.h"
#include "desktop/service.h"
#include "internal/catalog/filter.h"
#include "internal/catalog/job.h"
#include "internal/library/export.h"

namespace vellora::desktop {

// ExportCommands preview an export of organised copies into a folder the
// user picks and run the last preview as the "export" job. The prepared
// export is handed over under the write lock of `mu`, so a copy takes the
// latest preview exactly once. Any thread.
class ExportCommands {
 public:
  explicit ExportCommands(Service& service) : service_(service) {}
  void Register(bridge::Commands& commands);

  // Asks for the destination, then prepares the export of the photos of
  // the filter (only the listed ones when a list is given, even an empty
  // one) and keeps it for CopyExport. Null when the dialog was cancelled.
  Result<std::optional<library::ExportPreview>> PreviewExport(
      const Context& ctx, const catalog::Filter& filter,
      const std::optional<std::vector<std::string>>& photo_ids, bool group);
  // Starts the last previewed export; each preview is run at most once.
  Result<catalog::Job> CopyExport();

  // For tests: how copies are published.
  void SetOptions(library::ExportOptions options) { options_ = std::move(options); }

 private:
  Service& service_;
  library::ExportOptions options_;
};

}  // namespace vellora::desktop
