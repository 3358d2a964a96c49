#pragma once

#include <optional>
#include <string>
#include <vector>

#include "desktop/bridge.h"
#include "desktop/service.h"
#include "internal/catalog/albums.h"
#include "internal/catalog/filter.h"
#include "internal/catalog/statistics.h"

namespace vellora::desktop {

// AlbumCommands keep albums (named sets of photos) and read the library's
// statistics. All of them work inline on the catalog; they keep no state and
// may be called from any thread.
class AlbumCommands {
 public:
  explicit AlbumCommands(Service& service) : service_(service) {}
  void Register(bridge::Commands& commands);

  Result<catalog::Statistics> Stats(const Context& ctx);
  Result<std::vector<catalog::Album>> Albums(const Context& ctx);
  // Adds photos to the album of that name (made when there is none): the
  // listed IDs, or every photo of the filter when the list is absent.
  Result<std::string> SaveAlbum(const Context& ctx, const std::string& name,
                                const catalog::Filter& filter,
                                const std::optional<std::vector<std::string>>& photo_ids);
  Status DeleteAlbum(const Context& ctx, const std::string& album_id);
  Status RemoveAlbumPhoto(const Context& ctx, const std::string& album_id,
                          const std::string& photo_id);

 private:
  Service& service_;
};

}  // namespace vellora::desktop
