// Fuzz target: the EXIF search and the tag reader on arbitrary bytes, and
// the JSON form of whatever they produce.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/media/exif.h"
#include "internal/media/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellora::media;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Metadata from_file = readMetadata(bytes);
  Metadata from_block = metadataFromExif(bytes);
  auto back = ParseMetadata(MetadataJson(from_file));
  (void)back;
  (void)MetadataJson(from_block);
  return 0;
}
