/*
 * Builds the explore views afresh from the catalog on request. Cluster needs a model, because it
 * works on stored embeddings; the other views use tags or photo records and work without one. The
 * commands here read and select the data, then leave the layout to the library functions. An error
 * from a read is passed on as it is, and no partial view is returned.
 */
#include "desktop/explore.h"

#include "desktop/records.h"

#include <algorithm>
#include "internal/catalog/embeddings.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/tags.h"
#include "internal/library/vector_index.h"

namespace vellora::desktop {

void ExploreCommands::Register(bridge::Commands& commands) {
  commands.Add("Cluster", this, &ExploreCommands::Cluster);
  commands.Add("Nebula", this, &ExploreCommands::Nebula);
  commands.Add("Terrain", this, &ExploreCommands::Terrain);
  commands.Add("PhotoMap", this, &ExploreCommands::PhotoMap);
}

Result<library::Scene> ExploreCommands::Cluster(const Context& ctx, const catalog::Filter& filter) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  auto model = service_.Model();
  if (!model) return Fail("index photos with a model to form clusters");
  const int dimension = model->descriptor().dimension;
  // Embeddings are stored per space, so vectors from another model are not mixed into this scene.
  const std::string& space = model->space();
  auto embeddings = library::IndexedEmbeddings(ctx, **db, service_.reviews.vectors(), space,
                                               size_t(dimension), filter);
  if (!embeddings) return Fail(embeddings.error());
  return library::Cluster(ctx, *embeddings, dimension);
}

Result<library::Scene> ExploreCommands::Nebula(
    const Context& ctx, const std::optional<std::vector<std::string>>& sources, int64_t min_photos,
    int64_t min_shared) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  // A missing source list and an empty one both become an empty list here, so the two give the
  // same scene.
  auto tags = catalog::TagPhotos(**db, sources.value_or(std::vector<std::string>{}), ctx);
  if (!tags) return Fail(tags.error());
  // Both minimums are raised to at least 1: 0 or -5 becomes 1, while 3 stays 3.
  return library::Nebula(ctx, *tags, std::max<int64_t>(min_photos, 1),
                         std::max<int64_t>(min_shared, 1));
}

Result<library::Terrain> ExploreCommands::Terrain(const Context& ctx, const std::string& x_axis,
                                                  const std::string& z_axis, int resolution) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  // The empty filter selects from the whole library, not from the photos the user has filtered
  // elsewhere.
  auto photos = catalog::Selection(**db, {});
  if (!photos) return Fail(photos.error());
  return library::MakeTerrain(*photos, x_axis, z_axis, resolution);
}

Result<library::PhotoMap> ExploreCommands::PhotoMap(const Context& ctx,
                                                    const library::MapFilter& filter) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  auto photos = catalog::Selection(**db, {});
  if (!photos) return Fail(photos.error());
  // Declared outside the branch because Map receives a pointer into it, which must stay valid
  // during the call. Tags are read just when the filter names one; otherwise Map gets a null
  // pointer and the extra query is saved.
  std::optional<std::map<std::string, std::vector<catalog::TagSummary>>> tags;
  if (!filter.tag.empty()) {
    auto read = catalog::TagPhotos(**db, {}, ctx);
    if (!read) return Fail(read.error());
    tags = std::move(*read);
  }
  return library::Map(ctx, *photos, tags ? &*tags : nullptr, filter);
}

}  // namespace vellora::desktop
