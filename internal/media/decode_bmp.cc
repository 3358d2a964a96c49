// BMP through stb_image, which keeps its failure reason per thread.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_HDR
#define STBI_NO_LINEAR
// Bounds each side on its own at 65536 pixels, separately from the limit on the pixel count.
#define STBI_MAX_DIMENSIONS (1 << 16)
#include <stb/stb_image.h>

#include <cstring>

#include "internal/media/decoders.h"

namespace vellora::media::decoders {
namespace {
Error BmpError() {
  const char* reason = stbi_failure_reason();
  return Error(std::string("bmp: ") + (reason ? reason : "invalid data"));
}
}  // namespace

Result<Size> ProbeBmp(std::string_view bytes) {
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), int(bytes.size()), &w,
                             &h, &channels)) {
    return Fail(BmpError());
  }
  return Size{w, h};
}

Result<Image> DecodeBmp(std::string_view bytes) {
  int w = 0, h = 0, channels = 0;
  // The final 4 asks for RGBA whatever the file stores, which matches the four bytes per pixel of
  // Image; `channels` still receives the file's own count and isn't used.
  stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                                          int(bytes.size()), &w, &h, &channels, 4);
  if (!pixels) return Fail(BmpError());
  Image image = Image::Blank(w, h);
  // The image owns a copy, so the library's buffer has to be freed here.
  std::memcpy(image.rgba.data(), pixels, image.rgba.size());
  stbi_image_free(pixels);
  return image;
}

}  // namespace vellora::media::decoders
