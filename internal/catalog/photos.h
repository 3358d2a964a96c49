#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/catalog/filter.h"
#include "internal/catalog/source_links.h"
#include "internal/catalog/sources.h"
#include "internal/catalog/sqlite.h"
#include "internal/catalog/store.h"
#include "internal/media/metadata.h"

// The photo records: their lookups, pages and saving, their assignment to
// a category, and the library-wide export folders and clearing. The sources
// and the links of photos to them have headers of their own, included here.
// Functions on Store& take the connection themselves and may be called from
// any thread; those on Executor& run inside the caller's lease or
// transaction.
namespace vellora::catalog {

inline constexpr std::string_view kPhotoReady = "ready";
inline constexpr std::string_view kPhotoUnreadable = "unreadable";
inline constexpr std::string_view kPhotoUnavailable = "unavailable";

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

// The page's forms: Photo {id, name, size, status, problem (when set),
// present, category, categoryName, manual, distance (when set), metadata,
// processed}; Page {photos, total}.
void WritePhoto(JsonWriter& w, const Photo& photo);
void WritePage(JsonWriter& w, const Page& page);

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

// Saves the record (dropping everything derived from an earlier version),
// its thumbnail and its link, in one transaction.
Status SavePhoto(Store& store, const Photo& photo, const Link& link, std::string_view thumbnail);
// SavePhoto's parts inside a transaction of the caller's: the record with
// its thumbnail (dropping what was derived from an earlier version), and
// one link made present and seen (touch, in source_links.h).
Status savePhoto(Executor& tx, const Photo& photo, std::string_view thumbnail);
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
