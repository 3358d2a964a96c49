/*
 * Turns an original's bytes into an upright picture with metadata: RAW names go to DecodeRaw, the
 * rest through one path guarded against exceptions. That path picks a format, probes the size,
 * takes a memory permit and only then decodes pixels. The permit leaves with the picture, so its
 * bytes stay counted while the result lives.
 */
#include "internal/media/decode.h"

#include <exception>

#include "internal/media/decode_budget.h"
#include "internal/media/decode_raw.h"
#include "internal/media/decoders.h"
#include "internal/media/exif.h"
#include "internal/media/original.h"

namespace vellora::media {
namespace {

using decoders::Format;

// These extensions win over the content, so a JPEG named .tif goes to the TIFF decoder.
Result<Format> FormatFor(std::string_view bytes, std::string_view name) {
  std::string ext = Extension(name);
  if (ext == ".bmp") return Format::kBmp;
  if (ext == ".tif" || ext == ".tiff") return Format::kTiff;
  if (ext == ".webp") return Format::kWebp;
  if (ext == ".heic" || ext == ".heif") return Format::kHeif;
  return decoders::Sniff(bytes);
}

Result<Decoded> DecodeUnguarded(std::string_view bytes, std::string_view name,
                                const DecodeOptions& options) {
  auto format = FormatFor(bytes, name);
  if (!format) return Fail(format.error());
  auto size = decoders::Probe(*format, bytes);
  if (!size) return Fail(size.error());
  // Dividing keeps the product from overflowing: at height 6000 the widest accepted image is 8000.
  // The tests for sizes below 1 come first and rule out a zero divisor.
  if (size->width < 1 || size->height < 1 || size->width > kPixelLimit / size->height) {
    return Fail("image exceeds the 48 MP decode limit");
  }
  const int min_long_side = options.only_preview ? options.preview_edge : 2 * options.preview_edge;
  const decoders::Size decoded = decoders::DecodedSize(*format, *size, min_long_side);
  // Counts the reduced size, 4 bytes a pixel: 160x120 takes 76800. A failed decode gives it back
  // on return.
  DecodeBudget::Permit permit =
      DecodeBudget::Process().Acquire(int64_t(decoded.width) * decoded.height * 4);
  auto pixels = decoders::DecodePixels(*format, bytes, min_long_side);
  if (!pixels) return Fail(pixels.error());
  // Reduced-scale decoding shrinks both sides by the same factor.
  const bool reduced = pixels->width != size->width || pixels->height != size->height;
  const bool heif = *format == Format::kHeif;

  Decoded out;
  out.permit = std::move(permit);
  out.metadata = readMetadata(bytes);
  // DecodeHeif has already turned the pixels, so applying the EXIF orientation too would turn them
  // twice.
  int code = heif ? 1 : int(out.metadata.orientation);
  out.image = OrientedImage(std::move(*pixels), code);
  bool swaps = out.image.code() >= 5;
  // Reduced pixels no longer tell the full size, so it comes from the probe: 4000x3000 with code 6
  // is reported as 3000x4000.
  if (reduced && !heif) {
    out.metadata.width = swaps ? size->height : size->width;
    out.metadata.height = swaps ? size->width : size->height;
  } else {
    out.metadata.width = out.image.Width();
    out.metadata.height = out.image.Height();
  }
  return out;
}

}  // namespace

Result<Decoded> Decode(std::string_view bytes, std::string_view name,
                       const DecodeOptions& options) {
  if (IsRaw(name)) return DecodeRaw(bytes, options);
  try {
    return DecodeUnguarded(bytes, name, options);
  } catch (const std::exception&) {
    return Fail("invalid image or metadata");
  }
}

}  // namespace vellora::media
