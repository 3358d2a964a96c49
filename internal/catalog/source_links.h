#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/catalog/sqlite.h"
#include "internal/catalog/store.h"

// The links of photos to the sources they were found in, as scans refresh
// them: touching links, the known files of a folder, and marking what a
// scan saw and did not see. Functions on Store& take the connection
// themselves and may be called from any thread; those on Executor& run
// inside the caller's transaction.
namespace vellora::catalog {

// One link of a photo to a source, refreshed by a scan: present, seen by
// the scan of job `seen`.
struct Link {
  std::string root_id = {};
  std::string photo_id = {};
  std::string relative = {};
  std::string seen = {};
};
Status Touch(Store& store, const Link& link);
// Several links in one transaction.
Status TouchAll(Store& store, const std::vector<Link>& links);
// Touch inside a transaction of the caller's (SavePhoto's second part).
Status touch(Executor& db, const Link& link);
// What a rescan needs to know of a catalogued file to find it unchanged.
// The texts belong to the KnownFileSet it came from.
struct KnownFile {
  std::string_view id;
  int64_t size = 0;
  int64_t modified = 0;
  bool ready = false;
  int64_t link = 0;                // row of its link to the source, 0 when there is none
  std::string_view relative = {};  // that link's relative path
  bool present = false;            // and whether it is present
  size_t row = 0;                  // its place in the set, for ConfirmedLinks
};
// The catalogued photos below one folder, with their links to one source,
// in path order. A rescan holds one per source, so the texts of all rows
// share one buffer instead of a few allocations a row. Read-only once made;
// any thread may read it.
class KnownFileSet {
 public:
  std::optional<KnownFile> Find(std::string_view path) const;
  // The same for paths asked in about the set's order, as a walk asks them:
  // the row after the one found last (`next`, which this moves on) is
  // tried before the set is searched.
  std::optional<KnownFile> Find(std::string_view path, size_t& next) const;
  size_t size() const { return rows_.size(); }
  // Whether every link of the source belongs to a row of the set, as when it
  // was read: then the set alone says which links a scan did not see.
  bool holds_every_link() const { return links_of_root_ == links_in_rows_; }

 private:
  friend Result<std::shared_ptr<const KnownFileSet>> KnownFiles(Store& store,
                                                                std::string_view folder,
                                                                std::string_view root_id);
  friend Status FinishScan(Store& store, std::string_view root_id, std::string_view seen,
                           const KnownFileSet& known, const std::vector<bool>& confirmed);
  struct Span {
    size_t at = 0, length = 0;
  };
  struct Row {
    Span path{}, id{}, relative{};
    int64_t size = 0, modified = 0, link = 0;
    bool ready = false, present = false;
  };
  KnownFile file(size_t row) const;
  std::string_view text(Span span) const {
    return std::string_view(text_).substr(span.at, span.length);
  }
  Span keep(std::string_view piece);
  std::string text_;
  std::vector<Row> rows_;
  int64_t links_of_root_ = -1, links_in_rows_ = 0;
};
// Served from the store's KnownFileKeep while the catalog holds what the
// kept set was read from, else read and kept.
Result<std::shared_ptr<const KnownFileSet>> KnownFiles(Store& store, std::string_view folder,
                                                       std::string_view root_id);
// Marks every link of the source not seen by the scan `seen` not present.
Status FinishRoot(Store& store, std::string_view root_id, std::string_view seen);
// The rows of a KnownFileSet whose links a scan found present and unchanged
// and left as they were: such a link keeps an older scan's mark.
using ConfirmedLinks = std::vector<bool>;
// FinishRoot for a scan that wrote no mark on its confirmed links: marks
// every link of the source not present that the scan `seen` neither marked
// nor confirmed. Only the known set's unconfirmed links are visited when it
// holds every link of the source.
Status FinishScan(Store& store, std::string_view root_id, std::string_view seen,
                  const KnownFileSet& known, const ConfirmedLinks& confirmed);

}  // namespace vellora::catalog
