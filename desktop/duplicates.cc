/*
 * Groups near-identical photos by comparing stored embeddings, and records what the user decides
 * about a group. A scan reads the vectors of one model's space, groups them, joins the stored
 * decisions by group key and sorts the result. The key and member IDs leave with the scan and come
 * back in ReviewDuplicate, so a decision refers to the groups the user saw. Scan results are not
 * kept here.
 */
#include "desktop/duplicates.h"

#include <algorithm>

#include "desktop/records.h"
#include "internal/catalog/embeddings.h"
#include "internal/library/vector_index.h"

namespace vellora::desktop {

void DuplicateCommands::Register(bridge::Commands& commands) {
  commands.Add("Duplicates", this, &DuplicateCommands::Duplicates);
  commands.Add("ComparePhotos", this, &DuplicateCommands::ComparePhotos);
  commands.Add("ReviewDuplicate", this, &DuplicateCommands::ReviewDuplicate);
  commands.Add("UndoDuplicate", this, &DuplicateCommands::UndoDuplicate);
}

Result<std::vector<library::DuplicateGroup>> DuplicateCommands::Duplicates(
    const Context& ctx, const catalog::Filter& filter, double threshold) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  // Space and dimension both come from this one model, so the vectors read and the length they are
  // compared at belong together.
  auto model = service_.Model();
  if (!model) return Fail("index photos with a model first");
  const size_t dimension = size_t(model->descriptor().dimension);
  auto embeddings = library::IndexedEmbeddings(ctx, **db, service_.reviews.vectors(),
                                               model->space(), dimension, filter);
  if (!embeddings) return Fail(embeddings.error());
  auto groups = library::Duplicates(ctx, *embeddings, dimension, threshold, options_);
  if (!groups) return Fail(groups.error());
  auto reviews = catalog::DuplicateReviews(**db, ctx);
  if (!reviews) return Fail(reviews.error());
  // A group whose key has no stored decision keeps an empty review, which the encoder leaves out.
  for (auto& group : *groups) {
    if (auto it = reviews->find(group.key); it != reviews->end()) group.review = it->second;
  }
  // Group sizes 2, 3, 4, 3 come out as 4, 3, 3, 2, and the first photo ID settles the tie between
  // the threes. Members are in ID order, so front() is the smallest ID of its group.
  std::sort(groups->begin(), groups->end(),
            [](const library::DuplicateGroup& a, const library::DuplicateGroup& b) {
              if (a.photos.size() != b.photos.size()) return a.photos.size() > b.photos.size();
              return a.photos.front() < b.photos.front();
            });
  return groups;
}

Result<std::vector<ComparePhoto>> DuplicateCommands::ComparePhotos(
    const Context& ctx, const std::vector<std::string>& photo_ids) {
  if (photo_ids.size() != 2) return Fail("select two photos to compare");
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  auto photos = catalog::PhotosByID(**db, photo_ids);
  if (!photos) return Fail(photos.error());
  if (photos->size() < 2) return Fail("one of these photos is no longer in the library");
  std::vector<ComparePhoto> out;
  // Walking the requested IDs instead of the rows gives the caller's order, whatever order the
  // catalog returned.
  for (const auto& id : photo_ids) {
    auto it = std::find_if(photos->begin(), photos->end(),
                           [&](const catalog::Photo& p) { return p.id == id; });
    // The path must be cut before the photo is moved out below. "/a/b.jpg" gives "/a"; for
    // "/b.jpg" the slash is at 0, and the minimum of 1 keeps "/" instead of an empty folder.
    std::string folder = it->path.substr(0, std::max<size_t>(it->path.rfind('/'), 1));
    out.push_back({.photo = std::move(*it), .folder = std::move(folder)});
  }
  return out;
}

Status DuplicateCommands::ReviewDuplicate(const Context& ctx, const std::string& group_key,
                                          const std::vector<std::string>& photo_ids,
                                          const std::string& decision, const std::string& keeper) {
  // Decision and keeper are passed on unchecked; the catalog refuses a "keep" without a keeper,
  // and its message reaches the caller.
  return service_.IdleChange(ctx, [&](catalog::Store& db) {
    return catalog::ReviewDuplicate(db, group_key, photo_ids,
                                    {.action = decision, .keeper = keeper});
  });
}

Status DuplicateCommands::UndoDuplicate(const Context& ctx, const std::string& group_key) {
  return service_.IdleChange(
      ctx, [&](catalog::Store& db) { return catalog::UndoDuplicate(db, group_key); });
}

}  // namespace vellora::desktop
