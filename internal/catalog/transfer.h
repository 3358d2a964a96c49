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
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/catalog/category.h"
#include "internal/catalog/history.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/store.h"
#include "internal/media/reader.h"

// The library archive: a library's organisation (categories with their
// example images, each photo's category, albums, the search history) as one
// JSON document, with photos named by their path below a common parent
// folder and their digest, so that another catalog finds them again under
// another folder.
namespace vellora::catalog {

// Archives are at most this large, written and read.
inline constexpr int64_t kArchiveLimit = int64_t(512) << 20;

struct TransferPhoto {
  std::string id, name, relative, sha256, category;
  bool manual = false;
  int64_t processed = 0;
  bool photo_kit = false;  // from a system photo library: never resolved to a file
};
struct TransferAlbum {
  std::string name;
  std::vector<std::string> photos;
};
// The archive's content; examples carry their image bytes.
struct Transfer {
  std::vector<Category> categories;
  std::vector<TransferPhoto> photos;
  std::vector<TransferAlbum> albums;
  std::vector<Query> history;
};

// What a restore reports: photo entries restored, those not found (or not
// matching), and the file names of the first 100 of those.
struct TransferResult {
  int64_t photos = 0;
  int64_t missing = 0;
  std::vector<std::string> unresolved;
};

// The archive of the whole library, photo paths relative to `parent`.
Result<Transfer> BuildTransfer(Store& store, std::string_view parent, const Context& ctx);
// The archive as its JSON document: schema 1, categories (id, name, query,
// clip, siglip, count, examples null, images), photos, albums, history.
void WriteTransfer(JsonWriter& w, const Transfer& transfer);

struct ArchiveContent;

// A relative path of an archive's photo entry that stays inside its folder.
bool LocalArchivePath(std::string_view relative);

// The files found for an archive's photo entries below the folder it is
// restored into, each with the entry's digest: what the catalog records of
// the file. Their thumbnails wait in an unlinked temporary file, so that
// finding a quarter of a million photos holds no more than their records.
// One thread at a time.
class FoundFiles {
 public:
  struct File {
    std::string path = {};
    Photo file = {};  // name, size, modified and metadata
    std::string thumbnail = {};
  };
  FoundFiles() = default;
  FoundFiles(FoundFiles&&) = default;
  FoundFiles& operator=(FoundFiles&&) = default;

  // Records the file of the entry `archive_id`.
  Status Add(std::string_view archive_id, File file);
  // The file found for the entry, thumbnail included; nothing when none was.
  Result<std::optional<File>> Find(std::string_view archive_id) const;
  // Whether a file was recorded for the entry (no thumbnail read).
  bool Has(std::string_view archive_id) const { return files_.contains(archive_id); }
  size_t size() const { return files_.size(); }

 private:
  struct Spooled {
    File file;  // without its thumbnail
    int64_t offset = 0, length = 0;
  };
  std::map<std::string, Spooled, std::less<>> files_;
  UniqueFd spool_;
  int64_t spooled_ = 0;
};

// Reads an archive (at most kArchiveLimit bytes of it, each read bound to
// ctx), decoding the document as it is read within the archive's limits
// (ReadArchive): "unsupported library archive version or size" for another
// schema.
Result<ArchiveContent> ReadLibraryArchive(media::ByteSource& archive, const Context& ctx);
// The same for an archive in memory; a larger one than kArchiveLimit fails
// with "unsupported archive file".
Result<ArchiveContent> ReadLibraryArchive(std::string_view archive, const Context& ctx);

// Merges the archive's content into the catalog in one transaction that
// only writes: its photos are those of `found` where found (the library's
// restore looks for them below the folder `parent`, a folder source made by
// RecognizePath, and checks the example images decode before this), the
// others are recorded as missing. Every failure leaves the catalog as it was.
Result<TransferResult> Restore(Store& store, const ArchiveContent& content, const Root& parent,
                               const FoundFiles& found, const Context& ctx);

}  // namespace vellora::catalog
