/*
 * Reads and writes photo records through SQL on a connection leased from the Store. Reads share
 * one column list, which scanPhoto turns into a Photo by position, so the two must change
 * together. Paging has two routes: filters on category and tags alone take their rows and total
 * from the store's kept orders, the rest build a SQL condition. Writes that touch several tables
 * run in one transaction, where the photo row comes before the links and thumbnails that refer to
 * it. Failures come back as Result or Status values, and a missing row becomes a NotFound error in
 * the single-record lookups.
 */
#include "internal/catalog/photos.h"

#include <algorithm>
#include <set>

#include "internal/base/files.h"
#include "internal/base/uuid.h"

namespace vellora::catalog {
namespace {

// The LEFT JOIN keeps photos that have no category. Conditions and columns added around this text
// rely on the aliases p and c.
constexpr std::string_view kFrom = " FROM photos p LEFT JOIN categories c ON c.id = p.category_id";

Result<std::vector<Photo>> photos(Executor& db, std::string_view sql, std::span<const Arg> args) {
  auto rows = db.Query(sql, args);
  if (!rows) return Fail(rows.error());
  std::vector<Photo> out;
  Status scanned = Ok();
  // The callback has no way to stop the iteration, so the first scan failure is kept in scanned
  // and later rows are skipped. Without that check a bad record would be dropped and a shortened
  // list returned as success.
  auto read = rows->ForEach([&](const Rows& row) {
    if (!scanned) return;
    auto photo = scanPhoto(row);
    if (!photo) {
      scanned = Fail(photo.error());
      return;
    }
    out.push_back(std::move(*photo));
  });
  if (!read) return Fail(read.error());
  if (!scanned) return Fail(scanned.error());
  return out;
}

// The where text is spliced into the SQL as a column name, so callers pass fixed text there; only
// value is bound as a parameter. Other database errors keep their own message, so a failed read is
// not mistaken for a missing photo.
Result<Photo> onePhoto(Store& store, const Context& ctx, std::string_view where,
                       std::string_view value) {
  auto lease = store.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto row = lease->QueryRow("SELECT " + std::string(kPhotoColumns) + std::string(kFrom) +
                                 " WHERE " + std::string(where) + " = ?",
                             {value});
  if (!row) {
    if (row.error().IsNotFound()) return Fail(Error::NotFound("photo not found"));
    return Fail(row.error());
  }
  return scanPhoto(*row);
}

}  // namespace

// scanPhoto reads these by index, 0 to 16, and photosByRow appends the rowid as column 17, so an
// added column shifts that index too. The ifnull calls turn a missing category or companion into
// empty text. One present link is enough for EXISTS: a photo linked to two sources, absent from
// one, still counts as present.
const std::string_view kPhotoColumns =
    "p.id, p.path, p.name, p.size, p.modified, p.digest, p.status, p.problem, p.processed, "
    "ifnull(p.category_id, ''), ifnull(c.name, ''), p.manual, p.distance, p.assigned_space, "
    "p.metadata, EXISTS (SELECT 1 FROM root_photos rp WHERE rp.photo_id = p.id AND rp.present = "
    "1), "
    "ifnull((SELECT name FROM companions co WHERE co.photo_id = p.id), '')";

Result<Photo> scanPhoto(const Rows& row) {
  Photo p;
  p.id = row.Text(0);
  p.path = row.Text(1);
  p.name = row.Text(2);
  p.size = row.Int(3);
  p.modified = row.Int(4);
  p.digest = row.Text(5);
  p.status = row.Text(6);
  p.problem = row.Text(7);
  p.processed = row.Int(8);
  p.category = row.Text(9);
  p.category_name = row.Text(10);
  p.manual = row.Int(11) != 0;
  p.distance = row.OptionalDouble(12);
  p.space = row.Text(13);
  auto metadata = media::ParseMetadata(row.Text(14));
  // One unparsable metadata value fails the scan, and with it the whole list being read; the
  // photo's ID is added so that the record can be found.
  if (!metadata) return Fail(metadata.error().Wrap("photo " + p.id));
  p.metadata = std::move(*metadata);
  p.present = row.Int(15) != 0;
  p.companion = row.Text(16);
  return p;
}

void WritePhoto(JsonWriter& w, const Photo& p) {
  w.BeginObject().Key("id").String(p.id).Key("name").String(p.name).Key("size").Int(p.size);
  w.Key("status").String(p.status);
  if (!p.problem.empty()) w.Key("problem").String(p.problem);
  w.Key("present")
      .Bool(p.present)
      .Key("category")
      .String(p.category)
      .Key("categoryName")
      .String(p.category_name)
      .Key("manual")
      .Bool(p.manual);
  // This tests whether a distance is set, not its value, so a distance of 0 is still written.
  if (p.distance) w.Key("distance").Number(*p.distance);
  if (!p.companion.empty()) w.Key("companion").String(p.companion);
  // MetadataJson already returns JSON text, so it goes in raw; String would quote it a second
  // time.
  w.Key("metadata").Raw(media::MetadataJson(p.metadata)).Key("processed").Int(p.processed);
  w.EndObject();
}

void WritePage(JsonWriter& w, const Page& page) {
  w.BeginObject().Key("photos").BeginArray();
  for (const auto& p : page.photos) WritePhoto(w, p);
  w.EndArray().Key("total").Int(page.total).EndObject();
}

Result<Photo> GetPhoto(Store& store, std::string_view id, const Context& ctx) {
  return onePhoto(store, ctx, "p.id", id);
}

Result<Photo> ByPath(Store& store, std::string_view path) {
  // The lookup compares path_key, which savePhoto and AttachReplacement also fill through PathKey;
  // both sides must use the same function or stored photos would not be found.
  return onePhoto(store, Context(), "p.path_key", PathKey(path));
}

// The whole selection is checked before the connection is taken, and one bad or repeated ID
// rejects all of it. The query has no ORDER BY, so callers cannot count on getting the photos in
// the order of ids.
Result<std::vector<Photo>> PhotosByID(Store& store, const std::vector<std::string>& ids) {
  if (ids.empty() || ids.size() > 20000) return Fail("invalid photo selection");
  std::set<std::string_view> seen;
  std::vector<Arg> args;
  std::string sql =
      "SELECT " + std::string(kPhotoColumns) + std::string(kFrom) + " WHERE p.id IN (";
  for (const auto& id : ids) {
    if (!ValidID(id) || !seen.insert(id).second) return Fail("invalid photo selection");
    // args is still empty for the first ID, which therefore gets no comma: three IDs give "?, ?,
    // ?". The test has to come before the emplace_back below.
    sql += args.empty() ? "?" : ", ?";
    args.emplace_back(id);
  }
  sql += ")";
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  return photos(*lease, sql, args);
}

Result<std::vector<Photo>> FindByName(Store& store, std::string_view name, int64_t limit) {
  if (name.empty()) return Fail(Error::NotFound("photo not found"));
  // The limit follows PhotoPage's bounds, so 0 gives up to 60 photos and 500 gives up to 200. The
  // non-empty name also keeps this off the kept orders.
  auto page = PhotoPage(store, Filter{.name = std::string(name), .limit = limit}, Context());
  if (!page) return Fail(page.error());
  return std::move(page->photos);
}

namespace {

// Whether the filter asks for nothing but a category and tags, whose pages
// the kept sort orders serve.
bool OrderedByCategoryAndTags(const Filter& f) {
  // A Filter field that narrows the result must be tested here unless the kept orders handle it;
  // otherwise PhotoPage would take the fast route and ignore that field.
  return f.album.empty() && f.name.empty() && f.run_id.empty() && f.outcome.empty() &&
         f.run_category.empty();
}

// The photos of the rows, in the rows' order.
Result<std::vector<Photo>> photosByRow(Executor& db, const std::vector<int64_t>& rows) {
  if (rows.empty()) return std::vector<Photo>();
  // The rowids travel as one JSON array parameter, so rows 3 and 7 bind the text "[3,7]" and the
  // SQL stays the same for any page size.
  std::string list = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) list += ',';
    list += std::to_string(rows[i]);
  }
  list += ']';
  auto query = db.Query("SELECT " + std::string(kPhotoColumns) + ", p.rowid" + std::string(kFrom) +
                            " WHERE p.rowid IN (SELECT value FROM json_each(?))",
                        {list});
  if (!query) return Fail(query.error());
  std::vector<std::pair<int64_t, Photo>> found;
  Status scanned = Ok();
  auto read = query->ForEach([&](const Rows& row) {
    if (!scanned) return;
    auto photo = scanPhoto(row);
    if (!photo) {
      scanned = Fail(photo.error());
      return;
    }
    found.emplace_back(row.Int(17), std::move(*photo));
  });
  if (!read) return Fail(read.error());
  if (!scanned) return Fail(scanned.error());
  std::vector<Photo> out;
  out.reserve(rows.size());
  // IN does not promise an order, so the page is rebuilt by walking rows. Each match is moved out
  // of found, so rows must hold no duplicates: a second hit would yield an emptied Photo. The
  // linear search stays cheap because PhotoPage asks for at most 200 rows.
  for (int64_t id : rows) {
    auto it =
        std::find_if(found.begin(), found.end(), [&](const auto& f) { return f.first == id; });
    if (it == found.end()) return Fail(Error::Internal("a photo of the page is missing"));
    out.push_back(std::move(it->second));
  }
  return out;
}

}  // namespace

Result<Page> PhotoPage(Store& store, const Filter& filter, const Context& ctx) {
  // Zero or a negative limit means 60, and larger ones are capped: 7 stays 7, 500 becomes 200. A
  // negative offset counts as 0.
  int64_t limit = filter.limit <= 0 ? 60 : std::min<int64_t>(filter.limit, 200);
  int64_t offset = std::max<int64_t>(filter.offset, 0);
  if (OrderedByCategoryAndTags(filter)) {
    // The total and the page's rows come from the kept order, read under
    // the same hold of the connection as the rows themselves.
    const std::vector<std::string> tags = TagNames(filter);
    auto lease = store.Acquire(ctx);
    if (!lease) return Fail(lease.error());
    auto slice =
        tags.empty()
            ? store.orders().Slice(*lease, SortOf(filter.sort), filter.category, offset, limit)
            : store.orders().TaggedSlice(*lease, SortOf(filter.sort), filter.category, tags,
                                         filter.all_tags, offset, limit);
    if (!slice) return Fail(slice.error());
    auto list = photosByRow(*lease, slice->rows);
    if (!list) return Fail(list.error());
    return Page{.photos = std::move(*list), .total = slice->total};
  }
  SqlCondition condition = filterSQL(filter);
  Page page;
  {
    auto lease = store.Acquire(ctx);
    if (!lease) return Fail(lease.error());
    // condition.text directly follows the table here, so it has to bring its own WHERE. It may
    // refer to p but not to c, as this query has no join.
    auto row = lease->QueryRow("SELECT count(*) FROM photos p" + condition.text, condition.args);
    if (!row) return Fail(row.error());
    page.total = row->Int(0);
  }
  std::string order;
  switch (SortOf(filter.sort)) {
    case PhotoSort::kName: order = " ORDER BY p.name COLLATE NOCASE, p.id"; break;
    // "IS NULL" yields 0 for photos with a distance and 1 for those without, which puts the latter
    // last. Each order ends in p.id so that ties fall the same way on every page.
    case PhotoSort::kDistance: order = " ORDER BY p.distance IS NULL, p.distance, p.id"; break;
    case PhotoSort::kRecent: order = " ORDER BY p.processed DESC, p.id"; break;
  }
  // Parameters bind by position: the condition's come first, then LIMIT, then OFFSET, as they
  // appear in the statement.
  std::vector<Arg> args = condition.args;
  args.emplace_back(limit);
  args.emplace_back(offset);
  auto lease = store.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  // The page's IDs first, so that skipped rows cost only their sort key.
  auto list = photos(*lease,
                     "SELECT " + std::string(kPhotoColumns) + std::string(kFrom) +
                         " WHERE p.id IN (SELECT p.id FROM photos p" + condition.text + order +
                         " LIMIT ? OFFSET ?)" + order,
                     args);
  if (!list) return Fail(list.error());
  page.photos = std::move(*list);
  return page;
}

// Unlike PhotoPage this ignores the filter's limit, offset and sort and returns every match in one
// list.
Result<std::vector<Photo>> Selection(Store& store, const Filter& filter) {
  SqlCondition condition = filterSQL(filter);
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  return photos(*lease,
                "SELECT " + std::string(kPhotoColumns) + std::string(kFrom) + condition.text +
                    " ORDER BY p.id",
                condition.args);
}

Result<std::string> Thumbnail(Store& store, std::string_view photo_id, const Context& ctx) {
  auto lease = store.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto row = lease->QueryRow("SELECT data FROM thumbs WHERE photo_id = ?", {photo_id});
  if (!row) {
    if (row.error().IsNotFound()) return Fail(Error::NotFound("thumbnail not found"));
    return Fail(row.error());
  }
  return BlobText(row->Bytes(0));
}

// Takes processed from now(), not from the record, and does not store the photo's present,
// category, manual, distance, space or companion values.
Status savePhoto(Executor& tx, const Photo& photo, std::string_view thumbnail) {
  std::string metadata = media::MetadataJson(photo.metadata);
  // A new record has nothing derived from it yet (every such row refers to
  // its photo), so only an existing one has rows to drop.
  bool existed = false;
  {
    // This must run before the upsert, after which the row would exist in either case.
    auto known = tx.QueryRow("SELECT 1 FROM photos WHERE id = ?", {photo.id});
    if (!known && !known.error().IsNotFound()) return Fail(known.error());
    existed = bool(known);
  }
  // On a known ID the path, path_key and name stay as stored. A manual category is kept, while an
  // automatic one is cleared; distance and assigned_space are reset for both.
  auto saved = tx.Run(
      "INSERT INTO photos (id, path, path_key, name, size, modified, digest, status, problem, "
      "metadata, processed) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (id) DO UPDATE SET size = excluded.size, modified = excluded.modified, "
      "digest = excluded.digest, status = excluded.status, problem = excluded.problem, "
      "metadata = excluded.metadata, processed = excluded.processed, "
      "category_id = CASE WHEN manual = 1 THEN category_id ELSE NULL END, distance = NULL, "
      "assigned_space = ''",
      {photo.id, photo.path, PathKey(photo.path), photo.name, photo.size, photo.modified,
       photo.digest, photo.status, photo.problem, metadata, now()});
  if (!saved) return Fail(saved.error());
  for (std::string_view table :
       {"thumbs", "embeddings", "tags", "tagged", "ocr_documents", "analysis_failures"}) {
    if (!existed) break;
    auto dropped = tx.Run("DELETE FROM " + std::string(table) + " WHERE photo_id = ?", {photo.id});
    if (!dropped) return Fail(dropped.error());
  }
  if (thumbnail.empty()) return Ok();
  // A plain INSERT is enough because an existing photo's thumbnail was deleted in the loop above.
  // With an empty thumbnail the photo is left without one.
  auto stored =
      tx.Run("INSERT INTO thumbs (photo_id, data) VALUES (?, ?)", {photo.id, AsBlob(thumbnail)});
  if (!stored) return Fail(stored.error());
  return Ok();
}

Status SavePhoto(Store& store, const Photo& photo, const Link& link, std::string_view thumbnail) {
  return InTransaction(store, [&](Transaction& tx) -> Status {
    // The record goes in first because the link refers to it.
    if (auto s = savePhoto(tx, photo, thumbnail); !s) return s;
    return touch(tx, link);
  });
}

// The flag only guards the update; the stored manual value comes from the assignment. An empty
// category becomes NULL. Clearing a category by hand, with manual set, thus stores NULL and manual
// = 1, and later automatic results no longer match the row.
Status assign(Executor& db, std::string_view photo_id, const Assignment& a, bool automatic) {
  std::optional<std::string_view> category;
  if (!a.category.empty()) category = a.category;
  auto done = db.Run(
      std::string("UPDATE photos SET category_id = ?, manual = ?, distance = ?, assigned_space = ? "
                  "WHERE id = ?") +
          (automatic ? " AND manual = 0" : ""),
      {category, a.manual, a.distance, a.space, photo_id});
  if (automatic) {
    if (!done) return Fail(done.error());
    return Ok();
  }
  return changed(done);
}

Status Assign(Store& store, std::string_view photo_id, const Assignment& assignment,
              bool automatic) {
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  return assign(*lease, photo_id, assignment, automatic);
}

Status AttachReplacement(Store& store, std::string_view photo_id, const std::string& path,
                         const Photo& file, std::string_view thumbnail) {
  return InTransaction(store, [&](Transaction& tx) -> Status {
    // A known path keeps its earlier source, so the link below uses root->id and not the UUID
    // generated here.
    auto root = addRoot(tx, {.id = NewUUID(), .path = path, .individual = true});
    if (!root) return Fail(root.error());
    std::string name = BaseName(path);
    // A direct update, not savePhoto, because savePhoto would drop the embedding and an automatic
    // category. An unknown photo changes no row and fails, which also undoes the source added
    // above.
    if (auto s = changed(
            tx.Run("UPDATE photos SET path = ?, path_key = ?, name = ?, size = ?, modified = ?, "
                   "digest = ?, metadata = ?, status = 'ready', problem = '' WHERE id = ?",
                   {path, PathKey(path), name, file.size, file.modified, file.digest,
                    media::MetadataJson(file.metadata), photo_id}));
        !s) {
      return s;
    }
    if (auto s = touch(
            tx,
            {.root_id = root->id, .photo_id = std::string(photo_id), .relative = name, .seen = ""});
        !s) {
      return s;
    }
    // The photo may still have the thumbnail of its former file, so this replaces the data on
    // conflict.
    auto stored = tx.Run(
        "INSERT INTO thumbs (photo_id, data) VALUES (?, ?) "
        "ON CONFLICT (photo_id) DO UPDATE SET data = excluded.data",
        {photo_id, AsBlob(thumbnail)});
    if (!stored) return Fail(stored.error());
    return Ok();
  });
}

Status RegisterExport(Store& store, std::string_view path) {
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  // Registering a known path again changes nothing and still succeeds, so the number of changed
  // rows is not checked.
  auto done = lease->Run("INSERT INTO exports (path) VALUES (?) ON CONFLICT DO NOTHING", {path});
  if (!done) return Fail(done.error());
  return Ok();
}

Result<std::vector<std::string>> ExportPaths(Store& store) {
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  auto rows = lease->Query("SELECT path FROM exports");
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  auto read = rows->ForEach([&](const Rows& row) { out.push_back(row.Text(0)); });
  if (!read) return Fail(read.error());
  return out;
}

Status ClearLibrary(Store& store) {
  return InTransaction(store, [](Transaction& tx) -> Status {
    // Categories and export paths are not named here and therefore survive.
    return tx.Script(
        "DELETE FROM photos; DELETE FROM roots; DELETE FROM jobs; DELETE FROM duplicate_reviews;");
  });
}

}  // namespace vellora::catalog
