/*
 * Reads, digests, decodes and makes the thumbnail in that order, storing each result in `out` as
 * it is made, so an early return leaves the earlier ones in place.
 */
#include "internal/media/ingest.h"

#include <algorithm>

#include "internal/media/digest.h"

namespace vellora::media {

Status Ingest(const Context& ctx, const std::string& path, const IngestOptions& options,
              IngestedOriginal& out) {
  if (auto s = ctx.Err(); !s) return s;
  auto bytes = options.read ? options.read(ctx, path, &out.info) : Read(ctx, path, &out.info);
  if (!bytes) return Fail(bytes.error());
  out.digest = SHA(*bytes);
  if (options.expected_digest && out.digest != *options.expected_digest) {
    return Fail(std::string(options.mismatch));
  }
  if (options.thumbnail_edge <= 0 && !options.keep_picture) return Ok();
  // With both edges 0 and the picture kept, `edge` is 0 and the decode is full scale: a 1200-pixel
  // JPEG stays 1200 wide.
  const int edge = options.decode_edge > 0 ? options.decode_edge : options.thumbnail_edge;
  // A decode for the thumbnail alone needs only its edge.
  const bool only_thumbnail = !options.keep_picture && options.decode_edge <= 0;
  auto decoded =
      Decode(*bytes, path,
             {.preview_edge = std::max(edge, 0), .only_preview = only_thumbnail, .context = &ctx});
  if (!decoded) return Fail(decoded.error());
  out.metadata = decoded->metadata;
  if (options.thumbnail_edge > 0) {
    auto thumbnail = Preview(*decoded, options.thumbnail_edge);
    if (!thumbnail) return Fail(thumbnail.error());
    out.thumbnail = std::move(*thumbnail);
  }
  // Comes last because the move empties `decoded`, which Preview reads; the decode budget's permit
  // moves along with the pixels.
  if (options.keep_picture) out.picture.emplace(std::move(*decoded));
  return Ok();
}

}  // namespace vellora::media
