#pragma once

// The image decoders behind Decode. Each wraps a C library so that its
// failures come back as errors with per-call state: no global handler, no
// output on the terminal, safe from many threads at once.

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/media/image.h"

namespace vellora::media::decoders {

enum class Format { kJpeg, kPng, kGif, kBmp, kTiff, kWebp, kHeif };

struct Size {
  int width = 0;
  int height = 0;
};

// The format the content is in, or nothing: "image: unknown format".
Result<Format> Sniff(std::string_view bytes);

// Reads only the dimensions.
Result<Size> Probe(Format format, std::string_view bytes);

// The numerator M of the smallest JPEG DCT scale M/8 whose longer side is
// still at least `min_long_side` (8 when none is, or when it is 0).
int JpegScale(int longer, int min_long_side);

// The size DecodePixels gives for a picture of `full` size.
Size DecodedSize(Format format, Size full, int min_long_side);

// The XMP packet of a HEIF file's primary image (its "mime" metadata item
// of type application/rdf+xml), or "" when it has none or is not HEIF.
std::string HeifXmp(std::string_view bytes);

// Decodes the pixels. `min_long_side` > 0 lets a decoder that can scale
// while decoding (JPEG) return a smaller image whose longer side is still at
// least that long.
Result<Image> DecodePixels(Format format, std::string_view bytes, int min_long_side = 0);

}  // namespace vellora::media::decoders
