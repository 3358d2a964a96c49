#pragma once

// Finding photos by a short text, for searches from outside the window (the
// console tool and the desktop's search).

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/catalog/store.h"

namespace vellora::catalog {

// One photo found by FindPhotos and how it matched: "name" (its file name
// holds the text), "tag" (a tag's name holds it; `detail` is that name) or
// "text" (its recognised text holds the words as a phrase; `detail` is the
// snippet).
struct Found {
  std::string id = {};
  std::string name = {};
  std::string path = {};
  std::string match = {};
  std::string detail = {};
};

// The photos that match the text by file name, then those by tag name, then
// those by recognised text, each photo once (at its first way), at most
// `limit` in all. Letter case is ignored for names and tags. The text is
// trimmed; empty or longer than 512 bytes is refused.
Result<std::vector<Found>> FindPhotos(Store& store, std::string_view text, int64_t limit,
                                      const Context& ctx);

void WriteFound(JsonWriter& w, const std::vector<Found>& found);

}  // namespace vellora::catalog
