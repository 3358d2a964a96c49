/*
 * Reads the size or the pixels of a PNG through libpng's simplified interface. Both functions
 * begin a read from memory, which fills in the header fields, and the decoder then finishes it
 * into an Image of that size.
 */
#include <png.h>

#include <cstring>

#include "internal/media/decoders.h"

namespace vellora::media::decoders {
namespace {

// The simplified libpng interface keeps its error state in the png_image.
struct PngImage {
  png_image image;
  PngImage() {
    // libpng expects a zeroed structure with its version set before the first call.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
  }
  ~PngImage() { png_image_free(&image); }
  Error Failure() const { return Error(std::string("png: ") + image.message); }
};

}  // namespace

Result<Size> ProbePng(std::string_view bytes) {
  PngImage png;
  if (!png_image_begin_read_from_memory(&png.image, bytes.data(), bytes.size())) {
    return Fail(png.Failure());
  }
  return Size{int(png.image.width), int(png.image.height)};
}

Result<Image> DecodePng(std::string_view bytes) {
  PngImage png;
  if (!png_image_begin_read_from_memory(&png.image, bytes.data(), bytes.size())) {
    return Fail(png.Failure());
  }
  // Set between begin and finish, this makes libpng convert palette, grey and 16-bit files to four
  // 8-bit channels, matching the buffer below.
  png.image.format = PNG_FORMAT_RGBA;
  Image image = Image::Blank(int(png.image.width), int(png.image.height));
  if (!png_image_finish_read(&png.image, nullptr, image.rgba.data(), 0, nullptr)) {
    return Fail(png.Failure());
  }
  return image;
}

}  // namespace vellora::media::decoders
