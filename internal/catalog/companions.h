#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/catalog/store.h"

// A photo's companion: the RAW file of the same stem in the same folder as
// the JPEG that shows it. It is no photo of its own: it goes where its photo
// goes (an export that asks for companions, a relinked source, a forgotten
// photo) and counts nowhere else. Scans write companions; each is known by
// its file name beside the photo and the facts an export checks its copy by.
namespace vellora::catalog {

struct Companion {
  std::string photo_id = {};
  std::string name = {};  // file name in the photo's folder
  int64_t size = 0;
  int64_t modified = 0;  // Unix nanoseconds
  std::string digest = {};

  bool operator==(const Companion&) const = default;
};

// The companions of the photos below `folder` (the path of a folder source),
// by the photo's path.
Result<std::map<std::string, Companion>> CompanionsBelow(Store& store, const Context& ctx,
                                                         std::string_view folder);
// The companion of one photo, Error::NotFound when it has none.
Result<Companion> CompanionOf(Store& store, const Context& ctx, std::string_view photo_id);
// Records (or replaces) a photo's companion.
Status SetCompanion(Store& store, const Context& ctx, const Companion& companion);
// Forgets a photo's companion, if any.
Status RemoveCompanion(Store& store, const Context& ctx, std::string_view photo_id);
// Gives the photo the path of the other file of its pair (the JPEG that now
// shows a RAW file's photo, or the RAW file left of a pair), keeping
// everything else of the record; the next read of that path refreshes what
// came from the file.
Status MoveWithinPair(Store& store, const Context& ctx, std::string_view photo_id,
                      const std::string& path);

}  // namespace vellora::catalog
