#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/media/decode.h"
#include "internal/media/metadata.h"
#include "internal/media/original.h"
#include "internal/media/preview.h"

// Taking in an original: what import, rescan, relink, an archive's restore,
// locating a moved original and every decode for a model do with a file,
// written once so that one file gives one digest, one metadata record, one
// thumbnail and one model input whichever of them reads it.
namespace vellora::media {

// Reads a whole original as Read does; tests put a failing reader in its place.
using ReadOriginalFile =
    std::function<Result<std::string>(const Context&, const std::string&, FileInfo*)>;

struct IngestOptions {
  // The longer side of the thumbnail made; 0 makes none.
  int thumbnail_edge = kThumbnailEdge;
  // Whether the decoded picture is kept in the result, as the source of a
  // model's input or of a larger preview.
  bool keep_picture = false;
  // The reduced scale of the decode (DecodeOptions::preview_edge); 0 is the
  // thumbnail's edge, and a decode for the thumbnail alone goes down to it
  // (DecodeOptions::only_preview). The thumbnail is made from the same
  // pixels. Without a thumbnail and a kept picture nothing is decoded: the
  // file is only read and digested.
  int decode_edge = 0;
  // When set, the digest the file must have: a file of other bytes (any
  // file, when it is empty) fails with `mismatch` before anything is decoded.
  std::optional<std::string_view> expected_digest = {};
  std::string_view mismatch = {};
  // Reads the original; Read when empty.
  ReadOriginalFile read = {};
};

// What was learnt of an original. After a failure it holds what was learnt
// before it: the file's facts once it was opened, the digest once it was read.
struct IngestedOriginal {
  FileInfo info = {};
  std::string digest = {};
  Metadata metadata = {};
  std::string thumbnail = {};
  // The decoded picture when asked for (IngestOptions::keep_picture). It
  // holds its share of the decode budget: release it as soon as it is used.
  std::optional<Decoded> picture = {};
};

// Opens, reads (at most 128 MiB, refused when it changes meanwhile), digests
// and decodes the original at `path` and makes its thumbnail, as the options
// ask; `out` is filled as far as the work got.
Status Ingest(const Context& ctx, const std::string& path, const IngestOptions& options,
              IngestedOriginal& out);

}  // namespace vellora::media
