/*
 * Reconciles the JPEG and RAW pairs a scan found on disk with the catalog's records, in two passes
 * that are linked only through the store. KeepPairRecords goes first and moves a photo's record
 * from one path of a pair to the other. RecordCompanions then attaches the RAW file's details to
 * the JPEG's photo, so it needs that photo to be in the catalog already. Both take the pairs as
 * JPEG path to bare RAW name, and both stop at the first catalog failure.
 */
#include "internal/library/companions.h"

#include <set>

#include "internal/base/files.h"
#include "internal/catalog/photos.h"
#include "internal/media/ingest.h"

namespace vellora::library {
namespace {

// Swaps the last path component: "a/b/x.jpg" with "x.raf" gives the path of "x.raf" in "a/b".
std::string Beside(const std::string& photo_path, const std::string& name) {
  const size_t slash = photo_path.rfind('/');
  return JoinPath(slash == std::string::npos ? "" : photo_path.substr(0, slash), name);
}

}  // namespace

Status RecordCompanions(const Context& ctx, catalog::Store& store, const std::string& folder,
                        const std::map<std::string, std::string>& found, bool complete,
                        std::vector<std::string>& problems) {
  auto known = catalog::CompanionsBelow(store, ctx, folder);
  if (!known) return Fail(known.error());
  for (const auto& [photo_path, name] : found) {
    if (auto s = ctx.Err(); !s) return s;
    auto photo = catalog::ByPath(store, photo_path);
    if (!photo) {
      // Without a photo there is no ID to attach the companion to, so the pair is passed over and
      // not reported as a problem.
      if (photo.error().IsNotFound()) continue;
      return Fail(photo.error());
    }
    const std::string path = Beside(photo_path, name);
    auto before = known->find(photo_path);
    if (before != known->end() && before->second.name == name) {
      // A failed open is not handled here: it falls through to Ingest, whose error then names the
      // problem.
      auto opened = media::OpenPhoto(path);
      if (opened && opened->info.size == before->second.size &&
          opened->info.modified == before->second.modified) {
        continue;  // unchanged
      }
    }
    media::IngestedOriginal file;
    Status read = media::Ingest(ctx, path, {.thumbnail_edge = 0}, file);
    if (!read) {
      if (read.error().IsCancelled()) return read;
      // An earlier record of this companion survives, because the cleanup below spares every path
      // in `found`.
      problems.push_back(read.error().Wrap(name).message());
      continue;
    }
    if (auto s = catalog::SetCompanion(store, ctx,
                                       {.photo_id = photo->id,
                                        .name = name,
                                        .size = file.info.size,
                                        .modified = file.info.modified,
                                        .digest = file.digest});
        !s) {
      return s;
    }
  }
  // After a partial scan, absence from `found` does not prove that a file is gone.
  if (!complete) return Ok();
  for (const auto& [photo_path, companion] : *known) {
    if (found.contains(photo_path)) continue;
    if (auto s = catalog::RemoveCompanion(store, ctx, companion.photo_id); !s) return s;
  }
  return Ok();
}

Status KeepPairRecords(const Context& ctx, catalog::Store& store, const std::string& folder,
                       const std::vector<std::string>& files,
                       const std::map<std::string, std::string>& found) {
  for (const auto& [jpeg_path, name] : found) {
    if (auto s = ctx.Err(); !s) return s;
    auto jpeg = catalog::ByPath(store, jpeg_path);
    if (jpeg || !jpeg.error().IsNotFound()) {
      if (!jpeg) return Fail(jpeg.error());
      continue;  // the pair has its photo
    }
    auto raw = catalog::ByPath(store, Beside(jpeg_path, name));
    if (!raw) {
      if (raw.error().IsNotFound()) continue;
      return Fail(raw.error());
    }
    if (auto s = catalog::MoveWithinPair(store, ctx, raw->id, jpeg_path); !s) return s;
  }
  // The pairs whose JPEG is gone while the walk listed their RAW file.
  auto known = catalog::CompanionsBelow(store, ctx, folder);
  if (!known) return Fail(known.error());
  std::set<std::string_view> listed;
  for (const auto& [jpeg_path, companion] : *known) {
    if (auto s = ctx.Err(); !s) return s;
    if (found.contains(jpeg_path)) continue;
    // Filled only once a known pair is missing from `found`; the views borrow the strings of
    // `files`.
    if (listed.empty()) listed.insert(files.begin(), files.end());
    const std::string raw_path = Beside(jpeg_path, companion.name);
    if (listed.contains(jpeg_path) || !listed.contains(raw_path)) continue;
    auto raw = catalog::ByPath(store, raw_path);
    if (raw || !raw.error().IsNotFound()) {
      if (!raw) return Fail(raw.error());
      continue;  // a photo of its own already
    }
    // Moving first means a failed move leaves the companion entry in place; the photo's ID serves
    // both calls.
    if (auto s = catalog::MoveWithinPair(store, ctx, companion.photo_id, raw_path); !s) return s;
    if (auto s = catalog::RemoveCompanion(store, ctx, companion.photo_id); !s) return s;
  }
  return Ok();
}

// The result carries the photo's own ID, and is marked ready and present without looking at the
// disk.
catalog::Photo CompanionFile(const catalog::Photo& photo, const catalog::Companion& companion) {
  return {.id = photo.id,
          .path = Beside(photo.path, companion.name),
          .name = companion.name,
          .size = companion.size,
          .modified = companion.modified,
          .digest = companion.digest,
          .status = std::string(catalog::kPhotoReady),
          .present = true};
}

}  // namespace vellora::library
