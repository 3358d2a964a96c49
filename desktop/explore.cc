#include "desktop/explore.h"

#include "desktop/records.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/tags.h"

namespace vellora::desktop {

void ExploreCommands::Register(bridge::Commands& commands) {
  commands.Add("Terrain", this, &ExploreCommands::Terrain);
  commands.Add("PhotoMap", this, &ExploreCommands::PhotoMap);
}

Result<library::Terrain> ExploreCommands::Terrain(const Context& ctx, const std::string& x_axis,
                                                  const std::string& z_axis, int resolution) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  auto photos = catalog::Selection(**db, {});
  if (!photos) return Fail(photos.error());
  return library::MakeTerrain(*photos, x_axis, z_axis, resolution);
}

Result<library::PhotoMap> ExploreCommands::PhotoMap(const Context& ctx, const library::MapFilter& filter) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  auto photos = catalog::Selection(**db, {});
  if (!photos) return Fail(photos.error());
  std::optional<std::map<std::string, std::vector<catalog::TagSummary>>> tags;
  if (!filter.tag.empty()) {
    auto read = catalog::TagPhotos(**db, {}, ctx);
    if (!read) return Fail(read.error());
    tags = std::move(*read);
  }
  return library::Map(ctx, *photos, tags ? &*tags : nullptr, filter);
}

}  // namespace vellora::desktop
