#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/media/metadata.h"

namespace vellora::media {

// The TIFF-structured EXIF block of a TIFF, JPEG, PNG, WebP or HEIF file
// (starting with the byte-order header), or nothing.
std::optional<std::string> exifPayload(std::string_view bytes);

// The EXIF-derived fields of a photo's metadata; Width and Height stay 0.
// Never fails: what cannot be read is absent, and a block that breaks down
// while being read gives an empty record.
Metadata readMetadata(std::string_view bytes);

// Reads the fields from a TIFF-structured EXIF block.
Metadata metadataFromExif(std::string_view block);

}  // namespace vellora::media
