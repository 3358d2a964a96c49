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
// latest preview exactly once. An export that did not finish is resumed:
// its job's target keeps the destination, the grouping, the filter and the
// listed photos, from which it is prepared again (copies already published
// are found and kept). Any thread.
class ExportCommands {
 public:
  explicit ExportCommands(Service& service);
  void Register(bridge::Commands& commands);

  // Asks for the destination, then prepares the export of the photos of
  // the filter (only the listed ones when a list is given, even an empty
  // one) and keeps it for CopyExport. Null when the dialog was cancelled.
  Result<std::optional<library::ExportPreview>> PreviewExport(
      const Context& ctx, const catalog::Filter& filter,
      const std::optional<std::vector<std::string>>& photo_ids, bool group,
      bool include_companions);
  // Starts the last previewed export; each preview is run at most once.
  Result<catalog::Job> CopyExport();

  // For tests: how copies are published.
  void SetOptions(library::ExportOptions options) { options_ = std::move(options); }

 private:
  // Starts the export job of a plan; its target is what a resume needs.
  Result<catalog::Job> start(std::shared_ptr<const library::PreparedExport> plan);
  // Prepares the export of a stopped job again from its target and starts it.
  Result<catalog::Job> resume(const Context& ctx, const catalog::Job& job);

  Service& service_;
  library::ExportOptions options_;
};

}  // namespace vellora::desktop
