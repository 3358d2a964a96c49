#pragma once

// Camera RAW files: metadata through Exiv2, pixels from the largest embedded
// preview that is needed or, when there is none, from a LibRaw decode at
// half size. Both libraries are kept behind this edge: their exceptions and
// errors come back as errors, nothing is written on the terminal, and a
// decode stops when its context is cancelled.

#include <array>
#include <string_view>

#include "internal/base/error.h"
#include "internal/media/decode.h"

namespace vellora::media {

// The extensions of the RAW formats read, in lower case.
inline constexpr std::array<std::string_view, 9> kRawExtensions = {
    ".dng", ".cr2", ".cr3", ".nef", ".arw", ".raf", ".orf", ".rw2", ".pef"};

// True for the names of the RAW formats read: DNG, CR2, CR3, NEF, ARW, RAF,
// ORF, RW2 and PEF.
bool IsRaw(std::string_view name);

// The upright picture and metadata of a RAW file. Its metadata's width and
// height are those of the camera's full picture. The pixels are those of the
// smallest embedded JPEG preview whose longer side is at least the option's
// preview edge (the largest edge any view shows when it is 0), decoded at a
// reduced scale as a JPEG original is; else LibRaw's half-size decode.
Result<Decoded> DecodeRaw(std::string_view bytes, const DecodeOptions& options);

}  // namespace vellora::media
