#pragma once

#include <string_view>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/catalog/archive_reader.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/store.h"
#include "internal/catalog/transfer.h"
#include "internal/media/reader.h"

// Restoring a library archive: the archive is read, its example images are
// checked and its photos' files are looked for and taken in first; only then
// does the catalog's one transaction write what was found.
namespace vellora::library {

// The files of the archive's photo entries below `parent`: each entry with
// a relative path inside the folder, a digest and a file there with exactly
// those bytes that decodes, with its metadata and thumbnail. Entries from a
// system photo library are never looked for. Only cancellation and a
// failure to keep the thumbnails fail; a file that is not there or differs
// is simply not found.
Result<catalog::FoundFiles> FindArchivePhotos(const Context& ctx,
                                              const catalog::ArchiveContent& content,
                                              const catalog::Root& parent);

// The archive's example images that will be restored must decode: the
// first that does not fails with its decoder's message.
Status CheckArchiveExamples(const catalog::ArchiveContent& content);

// Merges the archive read from `archive` (at most kArchiveLimit bytes of
// it, each read bound to ctx) into the catalog, finding its photos below the
// folder `parent` (a folder source made by RecognizePath). The document is
// decoded as it is read, within the archive's limits, before the catalog is
// touched. Every failure leaves the catalog as it was.
Result<catalog::TransferResult> RestoreArchive(const Context& ctx, catalog::Store& store,
                                               media::ByteSource& archive,
                                               const catalog::Root& parent);
// The same for an archive in memory; a larger one than kArchiveLimit fails
// with "unsupported archive file".
Result<catalog::TransferResult> RestoreArchive(const Context& ctx, catalog::Store& store,
                                               std::string_view archive,
                                               const catalog::Root& parent);

}  // namespace vellora::library
