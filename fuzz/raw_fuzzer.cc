// Fuzz target: the RAW reader (Exiv2's metadata and previews, LibRaw's
// decode) and Preview on arbitrary bytes. The first byte picks the edge
// asked for, so that both the preview's path and the sensor data's are
// reached.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/media/decode_raw.h"
#include "internal/media/preview.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellora::media;
  if (size < 1) return 0;
  const int edges[] = {0, 64, kThumbnailEdge, kFullViewEdge};
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  auto decoded = DecodeRaw(bytes, {.preview_edge = edges[data[0] % 4]});
  if (decoded && decoded->image.Width() <= 4096 && decoded->image.Height() <= 4096) {
    (void)Preview(*decoded, 64);
  }
  return 0;
}
