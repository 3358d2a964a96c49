#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/media/image.h"
#include "internal/media/metadata.h"

namespace vellora::media {

// The largest image that is decoded, in pixels.
inline constexpr int64_t kPixelLimit = 48000000;

// A decoded original: the upright image (a view on the decoded pixels) and
// its metadata, whose width and height are those of the full upright image.
struct Decoded {
  OrientedImage image;
  Metadata metadata;
};

struct DecodeOptions {
  // When set, the pixels may be decoded at a reduced scale whose longer side
  // is still at least twice this edge: enough for a Preview of that edge.
  int preview_edge = 0;
};

// Decodes an original; the name is used only for its extension. Dimensions
// are checked against the 48 MP limit before any pixel is decoded. Any
// number of threads may decode at once.
Result<Decoded> Decode(std::string_view bytes, std::string_view name,
                       const DecodeOptions& options = {});

}  // namespace vellora::media
