#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/catalog/filter.h"
#include "internal/catalog/sqlite.h"
#include "internal/catalog/store.h"
#include "internal/media/metadata.h"

namespace vellora::catalog {

inline constexpr std::string_view kPhotoReady = "ready";
inline constexpr std::string_view kPhotoUnreadable = "unreadable";
inline constexpr std::string_view kPhotoUnavailable = "unavailable";

// A source: a folder or a single file the user added.
struct Root {
  std::string id = {};
  std::string path = {};  // absolute, links resolved
  bool individual = false;
  bool available = false;  // worked out when listed, never stored
};

// A link of a photo to a source, for relinking.
struct RelinkEntry {
  std::string id = {};  // photo ID
  std::string relative = {};
  std::string digest = {};
  int64_t size = 0;
};

// The photo record. path, modified, digest and space are never sent to the page.
struct Photo {
  std::string id = {};
  std::string path = {};
  std::string name = {};
  int64_t size = 0;
  int64_t modified = 0;  // Unix nanoseconds
  std::string digest = {};
  std::string status = {};
  std::string problem = {};
  bool present = false;
  std::string category = {};
  std::string category_name = {};
  bool manual = false;
  std::optional<double> distance = {};
  std::string space = {};
  media::Metadata metadata = {};
  int64_t processed = 0;  // Unix milliseconds
  // The file name of its RAW companion in the same folder (a RAW file of
  // the same stem, which the photo shows), or "". Read only: a scan writes
  // companions (companions.h).
  std::string companion = {};
};

struct Assignment {
  std::string category = {};  // empty: none
  bool manual = false;
  std::optional<double> distance = {};
  std::string space = {};
};

struct Page {
  std::vector<Photo> photos = {};
  int64_t total = 0;
};

// The page's forms: Root {id, path, individual, available}; Photo {id, name,
// size, status, problem (when set), present, category, categoryName, manual,
// distance (when set), metadata, processed}; Page {photos, total}.
void WriteRoot(JsonWriter& w, const Root& root);
void WritePhoto(JsonWriter& w, const Photo& photo);
void WritePage(JsonWriter& w, const Page& page);

// ---- sources ----

// Describes a path the user picked: absolute, links resolved; a folder, or
// a regular file of a supported type ("select a folder or a supported
// image"). A fresh ID; nothing is stored.
Result<Root> RecognizePath(const std::string& path);
// Registers the source; a path already known keeps that source's ID (and
// takes the new spelling). Returns the source with the ID in force.
Result<Root> AddRoot(Store& store, const Root& root);
Result<Root> addRoot(Executor& db, const Root& root);
// All sources by path, with availability from the file system.
Result<std::vector<Root>> Roots(Store& store, const Context& ctx);
// Removes the source and every photo no longer linked to any source.
Status ForgetRoot(Store& store, std::string_view id);
Result<std::vector<RelinkEntry>> RelinkEntries(Store& store, std::string_view root_id);
// Moves the source to root.path and each photo of moves (ID → new path);
// the photos lose their links to other sources. All or nothing.
Status Relink(Store& store, const Root& root, const std::map<std::string, std::string>& moves);

// ---- photos ----

// The photo, or Error::NotFound.
Result<Photo> GetPhoto(Store& store, std::string_view id, const Context& ctx);
Result<Photo> ByPath(Store& store, std::string_view path);
// 1 to 20,000 distinct valid IDs, else "invalid photo selection"; unknown IDs are left out.
Result<std::vector<Photo>> PhotosByID(Store& store, const std::vector<std::string>& ids);
// Photos whose name contains name; Error::NotFound for an empty name.
Result<std::vector<Photo>> FindByName(Store& store, std::string_view name, int64_t limit);
Result<Page> PhotoPage(Store& store, const Filter& filter, const Context& ctx);
// Every matching photo, by ID.
Result<std::vector<Photo>> Selection(Store& store, const Filter& filter);
// The stored thumbnail, or Error::NotFound.
Result<std::string> Thumbnail(Store& store, std::string_view photo_id, const Context& ctx);

// ---- links and saving ----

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
};
// The catalogued photos below one folder, with their links to one source,
// in path order. A rescan holds one per source, so the texts of all rows
// share one buffer instead of a few allocations a row. Read-only once made;
// any thread may read it.
class KnownFileSet {
 public:
  std::optional<KnownFile> Find(std::string_view path) const;
  size_t size() const { return rows_.size(); }

 private:
  friend Result<KnownFileSet> KnownFiles(Store& store, std::string_view folder,
                                         std::string_view root_id);
  struct Span {
    size_t at = 0, length = 0;
  };
  struct Row {
    Span path, id, relative;
    int64_t size = 0, modified = 0, link = 0;
    bool ready = false, present = false;
  };
  std::string_view text(Span span) const {
    return std::string_view(text_).substr(span.at, span.length);
  }
  Span keep(std::string_view piece);
  std::string text_;
  std::vector<Row> rows_;
};
Result<KnownFileSet> KnownFiles(Store& store, std::string_view folder, std::string_view root_id);
// Marks links that are present (rows from KnownFiles) as seen by the scan
// `seen`, in one transaction. Only `seen` is written: writing `present`,
// even unchanged, would rewrite every link's index entry.
Status MarkSeen(Store& store, std::vector<int64_t> links, std::string_view seen);
// Marks every link of the source not seen by the scan `seen` not present.
Status FinishRoot(Store& store, std::string_view root_id, std::string_view seen);
// Saves the record (dropping everything derived from an earlier version),
// its thumbnail and its link, in one transaction.
Status SavePhoto(Store& store, const Photo& photo, const Link& link, std::string_view thumbnail);
// SavePhoto's parts inside a transaction of the caller's: the record with
// its thumbnail (dropping what was derived from an earlier version), and
// one link made present and seen.
Status savePhoto(Executor& tx, const Photo& photo, std::string_view thumbnail);
Status touch(Executor& db, const Link& link);
// An automatic assignment never overrides a manual one and may find no row;
// a manual one must change a row.
Status Assign(Store& store, std::string_view photo_id, const Assignment& assignment,
              bool automatic);
Status assign(Executor& db, std::string_view photo_id, const Assignment& assignment,
              bool automatic);

// Gives a photo a replacement file (a located original): registers the
// file as a single-file source, moves the photo there with the file's
// size, time, digest and metadata, status ready, links it and stores the
// thumbnail. Category, distance and embedding stay.
Status AttachReplacement(Store& store, std::string_view photo_id, const std::string& path,
                         const Photo& file, std::string_view thumbnail);

// ---- export folders and the whole library ----

Status RegisterExport(Store& store, std::string_view path);
Result<std::vector<std::string>> ExportPaths(Store& store);
// Deletes every photo, source, job and duplicate decision.
Status ClearLibrary(Store& store);

// The columns scanPhoto reads (photos p LEFT JOIN categories c), in order.
extern const std::string_view kPhotoColumns;
Result<Photo> scanPhoto(const Rows& row);

}  // namespace vellora::catalog
