#pragma once

// Keywords in XMP: reading them from a sidecar or from the packet embedded in
// a photo, and merging the program's own keywords into a sidecar without
// touching what other programs wrote there. Every function may be called
// from any thread; the XMP toolkit underneath is initialised once and
// serialised by a lock of its own.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"

namespace vellora::media {

// The largest sidecar that is read: 4 MiB. Real sidecars are a few KiB.
inline constexpr int64_t kSidecarLimit = 4 << 20;
// The root of the program's hierarchical keywords ("Vellora|Category|Beach").
inline constexpr std::string_view kKeywordRoot = "Vellora|";

// The keywords of one XMP packet: dc:subject and lr:hierarchicalSubject, in
// the packet's order.
struct XmpKeywords {
  std::vector<std::string> subjects = {};
  std::vector<std::string> hierarchical = {};
};

// Reads the keywords of an XMP packet (a sidecar's text or an embedded
// packet). Text that is not XMP fails with "not an XMP packet".
Result<XmpKeywords> ParseXmpKeywords(std::string_view packet);

// The XMP packet embedded in a photo's bytes (JPEG's APP1, PNG's iTXt, TIFF's
// tag 700, WebP's "XMP " chunk, the metadata item of HEIF's primary image),
// or "" when it carries none or is of another format.
std::string EmbeddedXmp(std::string_view bytes);

// What the program writes into a sidecar, and what it wrote there before
// (from its own record), which alone it may take away again.
struct KeywordUpdate {
  std::vector<std::string> subjects = {};
  std::vector<std::string> hierarchical = {};
  std::vector<std::string> previous = {};
};

// The merged sidecar and the keywords now the program's own: those it added
// that no other program had put there.
struct MergedSidecar {
  std::string packet;
  std::vector<std::string> owned;
};

// Merges the update into an existing sidecar's text ("" for none): keywords
// of other programs stay, and so does every other property; the program's
// previous keywords and every "Vellora|" hierarchical keyword are replaced by
// the update's. Fails when the existing text is not XMP.
Result<MergedSidecar> MergeSidecar(std::string_view existing, const KeywordUpdate& update);

// Where a photo's sidecar lives: "IMG_1.xmp" beside "IMG_1.jpg", the name most
// programs read, unless only "IMG_1.jpg.xmp" exists, or another photo of the
// folder shares the stem ("IMG_1.png"), when it is "IMG_1.jpg.xmp" so that
// the two never share one. `exists` tells whether a name exists in the folder.
std::string SidecarPath(std::string_view photo_path,
                        const std::function<bool(const std::string&)>& exists);
// SidecarPath on the file system.
std::string SidecarPath(std::string_view photo_path);

// Reads a sidecar, at most kSidecarLimit bytes, not through a link; the
// error is NotFound when there is none.
Result<std::string> ReadSidecar(const Context& ctx, const std::string& path);

// Writes a sidecar atomically: a temporary file in the same folder, flushed,
// then renamed over the old one, and the folder flushed. A failure names the
// sidecar and leaves the old one as it was.
Status WriteSidecar(const Context& ctx, const std::string& path, std::string_view packet);

}  // namespace vellora::media
