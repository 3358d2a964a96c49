#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/catalog/filter.h"
#include "internal/catalog/job.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/store.h"
#include "internal/library/runner.h"
#include "internal/media/reader.h"
#include "internal/vision/copy.h"

// Export of organised copies: verified copies of chosen photos in a folder
// "Vellora Export" inside a destination, optionally one subfolder per
// category. Originals are only ever read. Every copy is written under a
// temporary name, checked against the catalog's size and digest, flushed,
// and only then published under its final name by a hard link in the same
// folder. The export folder is registered in the catalog, so that imports
// and runs never take the copies in as new photos.
namespace vellora::library {

// The folder an export writes into, inside the destination.
inline constexpr std::string_view kExportFolder = "Vellora Export";
// The subfolder of photos without a category when grouping.
inline constexpr std::string_view kUncategorizedFolder = "uncategorized";

// What an export would copy where: the export folder, how many photos and
// bytes, how many selected photos cannot be copied, and the number of
// photos per subfolder ("." when not grouping).
struct ExportPreview {
  std::string destination = {};
  int64_t total = 0;
  int64_t skipped = 0;
  int64_t bytes = 0;
  std::map<std::string, int64_t> folders = {};
};

// How the copies are published; tests replace it to stand for a file
// system without hard links. Same arguments and errno as linkat(2).
using LinkAt = std::function<int(int from_dir, const char* from, int to_dir, const char* to)>;
// How an original's bytes reach its temporary copy (as vision::streamDigest:
// at most `limit` bytes into the descriptor, with their digest); tests
// replace it to stand for a destination that fills up.
using CopyInto = std::function<Result<vision::Streamed>(const Context&, media::ByteSource& from,
                                                        int64_t limit, int to_fd)>;
// The bytes free for the user on the file system of an open folder; tests
// replace it to stand for a small destination.
using FreeBytes = std::function<Result<uint64_t>(int folder_fd)>;

// How a folder is flushed to disk, as fsync(2); tests replace it to see
// what each flush makes last.
using FlushFolder = std::function<int(int folder_fd)>;

struct ExportOptions {
  LinkAt link = nullptr;        // linkat(…, 0) when empty
  CopyInto copy = nullptr;      // vision::streamDigest when empty
  FreeBytes free = nullptr;     // fstatvfs when empty
  FlushFolder flush = nullptr;  // fsync when empty
};

// A previewed export: the destination, the grouping and the photos as they
// were at preview time, in selection order. Immutable once prepared; the
// job's thread runs it.
struct PreparedExport {
  std::string folder = {};
  bool group = false;
  // Each photo's XMP sidecar and its companion (its RAW file) are copied
  // beside it too.
  bool include_companions = false;
  std::vector<catalog::Photo> rows = {};
  // What it was prepared from, so that a resumed export prepares it again.
  catalog::Filter filter = {};
  std::optional<std::vector<std::string>> photo_ids = {};

  // The export folder: folder joined with "Vellora Export".
  std::string directory() const;
  // The work of the "export" job. It first removes the temporary copies
  // that killed exports left in the registered export folders, and refuses
  // to start when the destination has too little room for the copies it
  // still lacks. Counted failures (a photo changed since the preview, a
  // copy that could not be verified or published) let the others go on and
  // fail the job at the end; a full destination stops the export at once;
  // cancellation stops before the next photo. Either way the copies
  // already published stay, and running the same export again continues
  // it. Folders it creates are flushed into their parents, and a copy's
  // temporary name is gone before its folder is flushed.
  Status Run(const Context& ctx, catalog::Store& store, catalog::Job& job, const Progress& progress,
             const ExportOptions& options = {}) const;
};

// The export the user asks for: an existing folder (absolute, links
// resolved), the photos of the filter, restricted to the listed IDs when a
// list is given (even an empty one), and whether to group by category.
struct Export {
  std::string folder = {};
  catalog::Filter filter = {};
  std::optional<std::vector<std::string>> photo_ids = {};
  bool group = false;
  bool include_companions = false;

  struct Prepared {
    PreparedExport plan = {};
    ExportPreview preview = {};
  };
  // What would be copied: the present, ready photos with a digest.
  Result<Prepared> Prepare(const Context& ctx, catalog::Store& store) const;
};

// Copies one photo into the subfolder ("." for the export folder itself) of
// the open export folder and publishes it; an identical file already there
// under one of its names counts as published. Answers whether a new copy
// was published (false: an earlier export holds it already).
// `published` (optional) receives the name the copy has there; `as`, when
// given, is the name to publish under instead of the photo's own.
Result<bool> copyPhoto(const Context& ctx, int export_dir, std::string_view subfolder,
                       const catalog::Photo& photo, const ExportOptions& options = {},
                       std::string* published = nullptr, std::string_view as = {});

// Copies the photo's XMP sidecar, when it has one, into the subfolder beside
// its copy published as `published`, named after it ("IMG_1_2.jpg" gives
// "IMG_1_2.xmp"): written under a temporary name, flushed, read back and
// compared with the sidecar as read, then renamed over an earlier export's
// copy. Answers whether there was a sidecar to copy.
Result<bool> copySidecar(const Context& ctx, int export_dir, std::string_view subfolder,
                         std::string_view published, const catalog::Photo& photo,
                         const ExportOptions& options = {});

// The name a photo is published under: its own when portable, else its ID
// followed by the name's extension in lower case.
std::string publishedName(const catalog::Photo& photo);

}  // namespace vellora::library
