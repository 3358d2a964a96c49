#pragma once

#include "desktop/bridge.h"
#include "desktop/service.h"
#include "internal/library/sidecars.h"

namespace vellora::desktop {

// SidecarCommands keep the XMP sidecar options, write every photo's sidecar
// as a job, and, while "Write XMP sidecars" is on, keep the sidecars current
// after each change of the library (an idle change or a job). No state of
// their own; any thread.
class SidecarCommands {
 public:
  explicit SidecarCommands(Service& service);
  void Register(bridge::Commands& commands);

  Result<library::SidecarOptions> SidecarOptions(const Context& ctx);
  Status SaveSidecarOptions(const Context& ctx, const library::SidecarOptions& options);
  // A "sidecars" job that reads and merges every photo's sidecar again.
  Result<catalog::Job> WriteSidecars();

  // With writing on, writes the sidecars whose keywords changed; a failure
  // joins the job's detail (when there is a job) and is otherwise left for
  // the next write to report.
  void KeepCurrent(const Context& ctx, catalog::Store& db, catalog::Job* job);

 private:
  Service& service_;
};

}  // namespace vellora::desktop
