#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/media/decode.h"
#include "internal/media/image.h"

namespace vellora::media {

// The edges callers ask for.
inline constexpr int kThumbnailEdge = 288;
inline constexpr int kReferenceEdge = 640;
inline constexpr int kFullViewEdge = 1600;
inline constexpr int kOcrEdge = 2000;

// The size of a preview of a width × height image whose longer side is at
// most edge: never enlarged, each side at least 1.
void PreviewSize(int width, int height, int edge, int& out_width, int& out_height);

// A baseline JPEG (quality 84, 4:2:0, no metadata segments) of the upright
// image scaled with a Catmull-Rom kernel onto the opaque background
// (34, 35, 40). The size follows full_width × full_height when given (the
// image's own size otherwise), so a reduced-scale decode previews the same.
Result<std::string> Preview(const OrientedImage& image, int edge, int full_width = 0,
                            int full_height = 0);
// The preview of a decoded original at its full size.
Result<std::string> Preview(const Decoded& decoded, int edge);

// Scales the upright image onto a canvas of the given size filled with the
// background colour; returns opaque RGB rows. Exposed for tests.
std::vector<uint8_t> ScaleOntoBackground(const OrientedImage& image, int width, int height);

// Encodes RGB rows as the preview JPEG.
Result<std::string> EncodePreviewJpeg(const std::vector<uint8_t>& rgb, int width, int height);

}  // namespace vellora::media
