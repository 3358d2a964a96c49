#pragma once

#include <optional>
#include <string>
#include <vector>

#include "desktop/bridge.h"
#include "desktop/service.h"
#include "internal/catalog/filter.h"
#include "internal/catalog/job.h"
#include "internal/catalog/photos.h"

namespace vellora::desktop {

// SourceCommands are the commands of sources, import and jobs: adding
// folders and files (from dialogs or drops), rescans, resuming and
// cancelling jobs, relinking moved sources and originals, and the library
// grid. They keep no state of their own; every method may be called from
// any thread.
class SourceCommands {
 public:
  // Registers "import" as a resumable job kind.
  explicit SourceCommands(Service& service);
  void Register(bridge::Commands& commands);

  Result<std::optional<catalog::Job>> ChooseFolder(const Context& ctx);
  Result<std::optional<catalog::Job>> ChooseFiles(const Context& ctx);
  Result<catalog::Job> Rescan(const Context& ctx, const std::string& source_id);
  Result<catalog::Job> Resume(const Context& ctx, const std::string& job_id);
  void Cancel();
  Result<std::vector<catalog::Job>> Jobs(const Context& ctx);
  Result<std::vector<catalog::Root>> Sources(const Context& ctx);
  Status ForgetSource(const Context& ctx, const std::string& source_id);
  Result<std::optional<catalog::Job>> Relink(const Context& ctx, const std::string& source_id);
  Status LocateOriginal(const Context& ctx, const std::string& photo_id);
  Result<catalog::Page> Browse(const Context& ctx, const catalog::Filter& filter);
  // Settings → Sources: "Include RAW files".
  Result<bool> IncludeRaw(const Context& ctx);
  Status SetIncludeRaw(const Context& ctx, bool included);

  // A drop or pick of paths to import.
  Result<catalog::Job> importPaths(const Context& ctx, const std::vector<std::string>& paths);

 private:
  // Starts the "import" job over the sources, registering them first when
  // they are a new pick (or a resumed one).
  Result<catalog::Job> startImport(std::vector<catalog::Root> sources, bool register_sources);
  Result<catalog::Job> resumeImport(const Context& ctx, const catalog::Job& job);

  Service& service_;
};

}  // namespace vellora::desktop
