/*
 * Answers the album and statistics commands by fetching the catalog from the service and passing
 * the work to the catalog functions. Each command gets the catalog first and hands that failure
 * back as it is, so nothing is read or changed without one. Register binds the methods to the
 * names they are called by.
 */
#include "desktop/albums.h"

#include "desktop/records.h"
#include "internal/catalog/photos.h"

namespace vellora::desktop {

void AlbumCommands::Register(bridge::Commands& commands) {
  commands.Add("Stats", this, &AlbumCommands::Stats);
  commands.Add("Albums", this, &AlbumCommands::Albums);
  commands.Add("SaveAlbum", this, &AlbumCommands::SaveAlbum);
  commands.Add("DeleteAlbum", this, &AlbumCommands::DeleteAlbum);
  commands.Add("RemoveAlbumPhoto", this, &AlbumCommands::RemoveAlbumPhoto);
}

Result<catalog::Statistics> AlbumCommands::Stats(const Context& ctx) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  auto stats = catalog::Stats(**db, ctx);
  if (!stats) return Fail(stats.error());
  // The overlay is applied after the query and before the return, so the caller gets the recent
  // photos as the service has adjusted them.
  service_.Overlay(stats->recent);
  return stats;
}

Result<std::vector<catalog::Album>> AlbumCommands::Albums(const Context& ctx) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  return catalog::Albums(**db);
}

Result<std::string> AlbumCommands::SaveAlbum(
    const Context& ctx, const std::string& name, const catalog::Filter& filter,
    const std::optional<std::vector<std::string>>& photo_ids) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  std::vector<std::string> ids;
  // An absent list and an empty one differ: a list that is present is used as it stands, even when
  // empty, and the filter is then ignored.
  if (photo_ids) {
    ids = *photo_ids;
  } else {
    auto selected = catalog::Selection(**db, filter);
    if (!selected) return Fail(selected.error());
    for (const auto& photo : *selected) ids.push_back(photo.id);
  }
  return catalog::AddToAlbum(**db, name, ids);
}

Status AlbumCommands::DeleteAlbum(const Context& ctx, const std::string& album_id) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  return catalog::DeleteAlbum(**db, album_id);
}

Status AlbumCommands::RemoveAlbumPhoto(const Context& ctx, const std::string& album_id,
                                       const std::string& photo_id) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  return catalog::RemoveMember(**db, album_id, photo_id);
}

}  // namespace vellora::desktop
