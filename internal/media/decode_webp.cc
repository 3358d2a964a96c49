/*
 * Reads the size of a WebP image, or decodes it to RGBA, through libwebp's one-call functions.
 */
#include <webp/decode.h>

#include <cstring>

#include "internal/media/decoders.h"

namespace vellora::media::decoders {

Result<Size> ProbeWebp(std::string_view bytes) {
  int w = 0, h = 0;
  if (!WebPGetInfo(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &w, &h)) {
    return Fail("webp: invalid format");
  }
  return Size{w, h};
}

Result<Image> DecodeWebp(std::string_view bytes) {
  int w = 0, h = 0;
  uint8_t* pixels =
      WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &w, &h);
  if (!pixels) return Fail("webp: invalid image data");
  Image image = Image::Blank(w, h);
  // libwebp returns rows without padding, so a single copy of w × h × 4 bytes takes the whole
  // picture.
  std::memcpy(image.rgba.data(), pixels, image.rgba.size());
  // The pixels were allocated by libwebp and must go back through its own free function.
  WebPFree(pixels);
  return image;
}

}  // namespace vellora::media::decoders
