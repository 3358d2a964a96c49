/*
 * Does the slow work of a restore, reading, decoding and hashing files, before the catalog's
 * transaction begins. Both RestoreArchive forms lead into one local Restore, which checks the
 * example images, collects the photos' files in a FoundFiles and passes that to catalog::Restore.
 * A file that can't be used is left out of the collection, and the catalog then records its photo
 * as missing.
 */
#include "internal/library/archive.h"

#include "internal/base/base64.h"
#include "internal/base/files.h"
#include "internal/media/decode.h"
#include "internal/media/ingest.h"
#include "internal/media/original.h"

namespace vellora::library {
namespace {

// Takes the read's Result unopened, so that both callers can pass on a failed read without a check
// of their own.
Result<catalog::TransferResult> Restore(const Context& ctx, catalog::Store& store,
                                        Result<catalog::ArchiveContent> content,
                                        const catalog::Root& parent) {
  if (!content) return Fail(content.error());
  // Comes before the photos, so that a broken example image ends the restore before any photo file
  // is read.
  if (auto s = CheckArchiveExamples(*content); !s) return Fail(s.error());
  auto found = FindArchivePhotos(ctx, *content, parent);
  if (!found) return Fail(found.error());
  return catalog::Restore(store, *content, parent, *found, ctx);
}

}  // namespace

Result<catalog::FoundFiles> FindArchivePhotos(const Context& ctx,
                                              const catalog::ArchiveContent& content,
                                              const catalog::Root& parent) {
  catalog::FoundFiles found;
  auto walked = content.photos.ForEach([&](std::string_view packed) -> Status {
    // Entries skipped below never reach Ingest, so cancellation is asked for here as well.
    if (auto s = ctx.Err(); !s) return s;
    const catalog::TransferPhoto entry = catalog::UnpackPhoto(packed);
    // Without a digest a different file of the same name could not be told apart, so such an entry
    // counts as not found.
    if (entry.photo_kit || entry.sha256.empty() || !catalog::LocalArchivePath(entry.relative)) {
      return Ok();
    }
    std::string path = JoinPath(parent.path, entry.relative);
    media::IngestedOriginal ingested;
    Status taken = media::Ingest(ctx, path, {.expected_digest = entry.sha256}, ingested);
    // A file that is absent, changed or unreadable just stays unfound. Cancellation has to end the
    // walk, or the remaining photos would be taken for missing.
    if (!taken) return taken.error().IsCancelled() ? taken : Ok();
    return found.Add(entry.id, {.path = path,
                                .file = {.name = BaseName(path),
                                         .size = ingested.info.size,
                                         .modified = ingested.info.modified,
                                         .metadata = std::move(ingested.metadata)},
                                .thumbnail = std::move(ingested.thumbnail)});
  });
  if (!walked) return Fail(walked.error());
  return found;
}

Status CheckArchiveExamples(const catalog::ArchiveContent& content) {
  for (const auto& category : content.categories) {
    if (category.image_count > catalog::kMaxArchiveImages) continue;  // refused whole anyway
    for (const auto& image : category.images) {
      std::string name = BaseName(image.name);
      if (!media::Supported(name) || image.oversized) continue;
      // The 16 MiB below equal the catalog's kExampleLimit. Raising only that one would let images
      // be stored that were never decoded.
      auto data = DecodeBase64(image.data);
      // What the restore refuses with its own message is not decoded here.
      if (!data || data->size() > (size_t(16) << 20)) continue;
      if (auto decoded = media::Decode(*data, name); !decoded) return Fail(decoded.error());
    }
  }
  return Ok();
}

Result<catalog::TransferResult> RestoreArchive(const Context& ctx, catalog::Store& store,
                                               media::ByteSource& archive,
                                               const catalog::Root& parent) {
  return Restore(ctx, store, catalog::ReadLibraryArchive(archive, ctx), parent);
}

Result<catalog::TransferResult> RestoreArchive(const Context& ctx, catalog::Store& store,
                                               std::string_view archive,
                                               const catalog::Root& parent) {
  return Restore(ctx, store, catalog::ReadLibraryArchive(archive, ctx), parent);
}

}  // namespace vellora::library
