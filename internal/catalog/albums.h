#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/catalog/store.h"

namespace vellora::catalog {

// A named set of photos; count is the number of members.
struct Album {
  std::string id = {};
  std::string name = {};
  int64_t count = 0;
};

// The page's form: {id, name, count}.
void WriteAlbum(JsonWriter& w, const Album& album);

// All albums by lower-cased name.
Result<std::vector<Album>> Albums(Store& store);

// Adds the photos to the album of that name (trimmed; a portable name, else
// "enter a valid album name"), creating it unless an album of that name
// exists in any letter case, which keeps its spelling. An unknown photo ID
// fails the whole call. Returns the album's ID.
Result<std::string> AddToAlbum(Store& store, std::string_view name,
                               const std::vector<std::string>& photo_ids);

// Deletes the album and its memberships; the photos stay.
Status DeleteAlbum(Store& store, std::string_view id);

// Takes the photo out of the album; no error when it was not a member.
Status RemoveMember(Store& store, std::string_view album_id, std::string_view photo_id);

}  // namespace vellora::catalog
