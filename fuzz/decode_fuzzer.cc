// Fuzz target: Decode and Preview on arbitrary bytes. The first byte picks
// the file name, so that every decoder is reached by extension as well as
// by content.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/media/decode.h"
#include "internal/media/preview.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellora::media;
  if (size < 1) return 0;
  static const char* const kNames[] = {"a.jpg", "a.png",  "a.gif",  "a.bmp",
                                       "a.tif", "a.webp", "a.heic", "a.bin"};
  std::string_view name = kNames[data[0] % 8];
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  auto decoded = Decode(bytes, name, {.preview_edge = data[0] & 0x80 ? kThumbnailEdge : 0});
  if (decoded && decoded->image.Width() <= 4096 && decoded->image.Height() <= 4096) {
    (void)Preview(*decoded, 64);
  }
  return 0;
}
