#pragma once

#include <string>

#include "desktop/bridge.h"
#include "desktop/service.h"
#include "internal/library/terrain.h"

namespace vellora::desktop {

// ExploreCommands build the explore views of the whole library from the
// catalog: the metadata terrain and the photo map. They run inline, also
// while a job runs, and keep no state. Any thread.
class ExploreCommands {
 public:
  explicit ExploreCommands(Service& service) : service_(service) {}
  void Register(bridge::Commands& commands);

  Result<library::Terrain> Terrain(const Context& ctx, const std::string& x_axis, const std::string& z_axis,
                                   int resolution);
  Result<library::PhotoMap> PhotoMap(const Context& ctx, const library::MapFilter& filter);

 private:
  Service& service_;
};

}  // namespace vellora::desktop
