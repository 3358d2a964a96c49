#pragma once

#include <string>
#include <string_view>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/media/decode_budget.h"
#include "internal/media/image.h"
#include "internal/media/metadata.h"

namespace vellora::media {

// The largest image that is decoded, in pixels.
inline constexpr int64_t kPixelLimit = 48000000;

// A decoded original: the upright image (a view on the decoded pixels) and
// its metadata, whose width and height are those of the full upright image.
// It holds its pixels' share of DecodeBudget::Process() until destroyed, so
// keep it no longer than needed.
struct Decoded {
  OrientedImage image;
  Metadata metadata;
  DecodeBudget::Permit permit = {};
};

struct DecodeOptions {
  // When set, the pixels may be decoded at a reduced scale whose longer side
  // is still at least twice this edge: enough for a Preview of that edge.
  int preview_edge = 0;
  // When set, the picture serves only a Preview of preview_edge, and a JPEG
  // is decoded at the smallest reduced scale whose longer side is at least
  // that edge itself: Preview's kernel, widened by the scale, still averages
  // every pixel it shrinks, and most pixels need neither their inverse
  // transform nor a colour conversion nor resampling.
  bool only_preview = false;
  // When set, a decoder that works long on one file (LibRaw's) stops once
  // it is cancelled.
  const Context* context = nullptr;
};

// Decodes an original; the name is used only for its extension, which
// also tells a camera RAW file (DecodeRaw). Dimensions
// are checked against the 48 MP limit before any pixel is decoded. Any
// number of threads may call it at once; beyond the decode budget's bytes
// of pictures alive in the process, they wait for earlier ones to go.
Result<Decoded> Decode(std::string_view bytes, std::string_view name,
                       const DecodeOptions& options = {});

}  // namespace vellora::media
