#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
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

// Merges the archive read from `archive` (at most kArchiveLimit bytes of
// it, each read bound to ctx) into the catalog in one transaction, finding
// its photos below the folder `parent` (a folder source made by
// RecognizePath). The document is decoded as it is read, within the
// archive's limits (ReadArchive), before the catalog is touched. Every
// failure leaves the catalog as it was.
Result<TransferResult> Restore(Store& store, media::ByteSource& archive, const Root& parent,
                               const Context& ctx);
// The same for an archive in memory; a larger one than kArchiveLimit fails
// with "unsupported archive file".
Result<TransferResult> Restore(Store& store, std::string_view archive, const Root& parent,
                               const Context& ctx);

}  // namespace vellora::catalog
