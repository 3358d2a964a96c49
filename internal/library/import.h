#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/catalog/job.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/store.h"
#include "internal/library/runner.h"
#include "internal/media/decode.h"
#include "internal/media/ingest.h"
#include "internal/media/original.h"

namespace vellora::library {

// The most image files one scan of a source may list.
inline constexpr size_t kScanLimit = 250000;

// The RAW+JPEG pairs among the names of one folder: a JPEG (.jpg, .jpeg)
// and a RAW file of exactly the same stem, the RAW file name by the JPEG's.
std::map<std::string, std::string> PairedRaw(const std::vector<std::string>& names);

// The refusal of a source with more than `limit` image files.
std::string scanLimitMessage(size_t limit);

// True when target is base or lies inside it (path text only; Linux paths
// compare exactly).
bool within(std::string_view base, std::string_view target);

// The location of path inside a folder source ("sub/a.jpg"), or nullopt when
// path does not lie strictly inside folder. A folder that ends in "/" (the
// file system's root) needs no separator of its own.
std::optional<std::string_view> relativeTo(std::string_view folder, std::string_view path);

struct Discovery {
  std::vector<std::string> files;  // absolute paths, in walk order
  int64_t unreadable = 0;          // entries that could not be examined
  // Size and modification time of each file as the walk saw it (folder
  // sources only; empty for a single file).
  std::vector<media::FileInfo> stats;
  // With RAW files included: the RAW file name beside each JPEG of the same
  // stem, by the JPEG's path. Such a RAW file is its companion and is not
  // listed in files.
  std::map<std::string, std::string> companions = {};
};

struct DiscoverOptions {
  // More image files than this end the walk with scanLimitMessage.
  size_t limit = kScanLimit;
  // Camera RAW files (media::IsRaw) are listed too, or paired as companions.
  bool include_raw = false;
};

// Lists the image files of a source: depth first, names in byte order;
// hidden entries, "node_modules" and "__pycache__" skipped; links never
// followed (a linked folder, or a folder met again below itself through a
// bind mount, counts as unreadable); excluded folders (export destinations)
// skipped. At most options.limit files. A file this process may not open
// for reading gets the size -1 in stats, so that it never counts as
// unchanged from the walk alone.
Result<Discovery> Discover(const Context& ctx, const catalog::Root& root,
                           const std::vector<std::string>& excluded,
                           const DiscoverOptions& options = {});

// Called for every imported or unchanged photo that is ready (indexing,
// tagging); its error counts as the photo's failure. Called from several
// import workers at once.
using ImportObserver = std::function<Status(const Context&, const catalog::Photo&)>;

// What Import reads files with; tests count reads through it.
using ReadFile = media::ReadOriginalFile;

// Whether the observer has nothing to add to the catalogued photo (say, it
// already has its embedding); such photos, when unchanged, stay on the
// rescan's fast path and are not observed.
using ObservedPhoto = std::function<bool(std::string_view photo_id)>;

struct ImportOptions {
  ImportObserver observer = nullptr;
  ObservedPhoto observed = nullptr;
  ReadFile read = nullptr;  // media::Read when empty
  DiscoverOptions discover = {};
};

// The work of an "import" job over the sources, in order: each is walked,
// its new and changed files are read, digested, decoded and saved with a
// thumbnail by three workers, unchanged ones only get their link refreshed,
// and a completely walked source marks the photos it no longer holds as
// not present. A cancelled import keeps what it saved.
Status Import(const Context& ctx, catalog::Store& store, catalog::Job& job,
              const Progress& progress, const std::vector<catalog::Root>& sources,
              const ImportOptions& options = {});

// Imports or refreshes one file of a source for the job `job_id`. An
// unchanged file (same size and modification time, status ready) is not
// read; its link is handed to `touch` (written at once when empty).
Result<catalog::Photo> importOne(
    const Context& ctx, catalog::Store& store, const catalog::Root& root, const std::string& path,
    const std::string& job_id, const ReadFile& read = nullptr,
    const std::function<Status(const catalog::Link&)>& touch = nullptr);

// Moves a source to new_path after checking that every one of its photos
// is there with the same bytes; nothing changes when one is not.
Status Relink(const Context& ctx, catalog::Store& store, std::string_view root_id,
              const std::string& new_path);

// Reads a photo's original, refused when it no longer has the catalogued
// bytes ("original changed; rescan source").
Result<std::string> ReadOriginal(const Context& ctx, const catalog::Photo& photo);
// Reads and decodes a photo's original as ReadOriginal checks it.
Result<media::Decoded> Original(const Context& ctx, const catalog::Photo& photo,
                                const media::DecodeOptions& options = {});
// How a photo's original is taken in for what is made of its pixels: checked
// as ReadOriginal checks it, decoded at `decode_edge` (DecodeOptions's
// preview_edge) and kept, no thumbnail.
media::IngestOptions OriginalIngest(const catalog::Photo& photo, int decode_edge);

}  // namespace vellora::library
