#pragma once

#include <optional>
#include <string>
#include <vector>

#include "desktop/bridge.h"
#include "desktop/service.h"
#include "internal/catalog/filter.h"
#include "internal/library/scenes.h"
#include "internal/library/terrain.h"

namespace vellora::desktop {

// ExploreCommands build the explore views of the whole library from the
// catalog: the similarity scene, the tag scene, the metadata terrain and
// the photo map. They run inline, also
// while a job runs, and keep no state. Any thread.
class ExploreCommands {
 public:
  explicit ExploreCommands(Service& service) : service_(service) {}
  void Register(bridge::Commands& commands);

  Result<library::Scene> Cluster(const Context& ctx, const catalog::Filter& filter);
  Result<library::Scene> Nebula(const Context& ctx,
                                const std::optional<std::vector<std::string>>& sources,
                                int64_t min_photos, int64_t min_shared);
  Result<library::Terrain> Terrain(const Context& ctx, const std::string& x_axis,
                                   const std::string& z_axis, int resolution);
  Result<library::PhotoMap> PhotoMap(const Context& ctx, const library::MapFilter& filter);

 private:
  Service& service_;
};

}  // namespace vellora::desktop
