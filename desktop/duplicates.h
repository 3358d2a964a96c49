#pragma once

#include <string>
#include <vector>

#include "desktop/bridge.h"
#include "desktop/service.h"
#include "internal/catalog/duplicates.h"
#include "internal/catalog/filter.h"
#include "internal/catalog/photos.h"
#include "internal/library/duplicates.h"

namespace vellora::desktop {

// One side of a comparison of two photos: the photo and the folder of its
// original.
struct ComparePhoto {
  catalog::Photo photo = {};
  std::string folder = {};
};

// DuplicateCommands find groups of near-identical photos of the active
// model, compare two photos side by side, and store or undo the user's
// decision on a group. A scan works with the model snapshot it took at the
// start; decisions are idle changes. Any thread.
class DuplicateCommands {
 public:
  explicit DuplicateCommands(Service& service) : service_(service) {}
  void Register(bridge::Commands& commands);

  // The groups among the photos of the filter at the threshold (a preset),
  // each with its stored decision, largest first, then by first photo ID.
  Result<std::vector<library::DuplicateGroup>> Duplicates(const Context& ctx,
                                                          const catalog::Filter& filter,
                                                          double threshold);
  // The two photos, in the order asked.
  Result<std::vector<ComparePhoto>> ComparePhotos(const Context& ctx,
                                                  const std::vector<std::string>& photo_ids);
  // Keeps one photo of the group ("keep" with a keeper) or dismisses it
  // ("dismiss", no keeper).
  Status ReviewDuplicate(const Context& ctx, const std::string& group_key,
                         const std::vector<std::string>& photo_ids, const std::string& decision,
                         const std::string& keeper);
  Status UndoDuplicate(const Context& ctx, const std::string& group_key);

  // For tests: how many embeddings one scan may compare.
  void SetLimit(size_t limit) { options_.limit = limit; }

 private:
  Service& service_;
  library::DuplicateOptions options_;
};

}  // namespace vellora::desktop
