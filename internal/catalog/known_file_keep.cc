/*
 * Holds a short list of known file sets in order of use, guarded by one mutex. Find first drops
 * sets of other versions and then moves a hit to the back; Keep appends at the back and evicts
 * from the front until the row limit holds. Sets are shared pointers, so one already handed out
 * outlives its eviction.
 */
#include "internal/catalog/known_file_keep.h"

#include <algorithm>

#include "internal/catalog/source_links.h"

namespace vellora::catalog {

std::shared_ptr<const KnownFileSet> KnownFileKeep::Find(std::string_view folder,
                                                        std::string_view root_id,
                                                        const KnownFilesVersion& version) {
  std::lock_guard lock(mu_);
  std::erase_if(kept_, [&](const Kept& kept) { return kept.version != version; });
  auto it = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& kept) {
    return kept.folder == folder && kept.root_id == root_id;
  });
  if (it == kept_.end()) return nullptr;
  // Moves the hit to the back and keeps the others in order: finding A in A, B, C leaves B, C, A.
  std::rotate(it, it + 1, kept_.end());
  return kept_.back().set;
}

void KnownFileKeep::Keep(std::string_view folder, std::string_view root_id,
                         const KnownFilesVersion& version,
                         std::shared_ptr<const KnownFileSet> set) {
  std::lock_guard lock(mu_);
  // One set per source: a folder the source moved to replaces the old one.
  std::erase_if(kept_, [&](const Kept& kept) { return kept.root_id == root_id; });
  // A set too large on its own is not kept, but the source's earlier set is already gone by then.
  if (set->size() > kKeptRows) return;
  kept_.push_back({std::string(folder), std::string(root_id), version, std::move(set)});
  // With sets of 100000, 120000 and 90000 rows the sum is 310000, so the first goes and 210000
  // remain. The newest set fits the limit by itself, so the loop below stops before reaching it.
  size_t rows = 0;
  for (const auto& kept : kept_) rows += kept.set->size();
  // The ones used longest ago go first.
  auto first = kept_.begin();
  while (rows > kKeptRows) rows -= (first++)->set->size();
  kept_.erase(kept_.begin(), first);
}

void KnownFileKeep::Drop() {
  std::lock_guard lock(mu_);
  kept_.clear();
}

}  // namespace vellora::catalog
