/*
 * Selects the ready photos whose category and tags make up sidecar keywords, and loads and stores
 * the per-photo rows of the sidecars table. A record's two keyword lists are kept as JSON arrays
 * in text columns: RecordSidecar encodes them, and both record readers decode them through
 * ScanRecord. Each public function acquires its own lease and passes a failure on to its caller.
 */
#include "internal/catalog/sidecars.h"

#include "internal/base/json.h"
#include "internal/base/json_value.h"
#include "internal/catalog/tags.h"

namespace vellora::catalog {
namespace {

// An empty list is written as [], which DecodeList reads back as an empty list.
Result<std::string> EncodeList(const std::vector<std::string>& list) {
  JsonWriter w;
  w.BeginArray();
  for (const auto& item : list) w.String(item);
  w.EndArray();
  return std::move(w).Finish();
}

// One element that is not a string rejects the whole list: ["a", 1] fails instead of giving just
// "a".
Result<std::vector<std::string>> DecodeList(std::string_view text) {
  auto json = ParseJson(text);
  if (!json || !json->is_array()) return Fail("invalid sidecar record");
  std::vector<std::string> list;
  for (const auto& item : *json) {
    if (!item.is_string()) return Fail("invalid sidecar record");
    list.push_back(item.get<std::string>());
  }
  return list;
}

// Reads columns by position, so both SELECTs that feed it must keep the order photo_id, path,
// written, owned.
Result<SidecarRecord> ScanRecord(const Rows& row) {
  auto written = DecodeList(row.TextView(2));
  if (!written) return Fail(written.error());
  auto owned = DecodeList(row.TextView(3));
  if (!owned) return Fail(owned.error());
  return SidecarRecord{.photo_id = row.Text(0),
                       .path = row.Text(1),
                       .written = std::move(*written),
                       .owned = std::move(*owned)};
}

}  // namespace

// EXISTS keeps a photo present under two roots from doubling its rows, which a join would do.
// DISTINCT folds a tag name that several sources gave into one.
Result<std::vector<KeywordPhoto>> KeywordPhotos(Store& store, const Context& ctx) {
  auto lease = store.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  // One row per photo and tag name (or one with NULL without tags), in the
  // photo's order and then by name, so that each photo's rows are together.
  auto rows = lease->Query(
      "SELECT p.id, p.path, p.name, COALESCE(c.name, ''), t.name FROM photos p "
      "LEFT JOIN categories c ON c.id = p.category_id "
      "LEFT JOIN (SELECT DISTINCT photo_id, name FROM tags "
      "           WHERE NOT (name = 'face' AND source = 'face') AND source NOT IN (?, ?)) t "
      "  ON t.photo_id = p.id "
      "WHERE p.status = 'ready' "
      "  AND EXISTS (SELECT 1 FROM root_photos r WHERE r.photo_id = p.id AND r.present = 1) "
      "ORDER BY p.path, p.id, t.name",
      {kTextSource, kXmpSource});
  if (!rows) return Fail(rows.error());
  std::vector<KeywordPhoto> photos;
  auto read = rows->ForEach([&](const Rows& row) {
    std::string id = row.Text(0);
    // Comparing with the last photo alone is enough because the query sorts by path and ID. Rows
    // (A, beach), (A, sun), (B, NULL) give A two tags and B none.
    if (photos.empty() || photos.back().id != id) {
      photos.push_back({.id = std::move(id),
                        .path = row.Text(1),
                        .name = row.Text(2),
                        .category = row.Text(3),
                        .tags = {}});
    }
    if (!row.IsNull(4)) photos.back().tags.push_back(row.Text(4));
  });
  if (!read) return Fail(read.error());
  return photos;
}

Result<std::map<std::string, SidecarRecord>> SidecarRecords(Store& store, const Context& ctx) {
  auto lease = store.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto rows = lease->Query("SELECT photo_id, path, written, owned FROM sidecars");
  if (!rows) return Fail(rows.error());
  std::map<std::string, SidecarRecord> records;
  // The row callback returns nothing, so the first decoding error is carried out here and later
  // rows are skipped. One bad record fails the whole call.
  Status decoded = Ok();
  auto read = rows->ForEach([&](const Rows& row) {
    if (!decoded) return;
    auto record = ScanRecord(row);
    if (!record) {
      decoded = Fail(record.error());
      return;
    }
    // The pair builds its key before its value, so the ID is copied before the record's strings
    // are moved away.
    records.emplace(record->photo_id, std::move(*record));
  });
  if (!read) return Fail(read.error());
  if (!decoded) return Fail(decoded.error());
  return records;
}

Result<SidecarRecord> GetSidecarRecord(Store& store, std::string_view photo_id,
                                       const Context& ctx) {
  auto lease = store.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto row = lease->QueryRow(
      "SELECT photo_id, path, written, owned FROM sidecars WHERE photo_id = ?", {photo_id});
  if (!row) return Fail(row.error());
  return ScanRecord(*row);
}

Status RecordSidecar(Store& store, const SidecarRecord& record, const Context& ctx) {
  // Both lists are encoded before the lease is taken, so an encoding failure never reaches the
  // database.
  auto written = EncodeList(record.written);
  if (!written) return Fail(written.error());
  auto owned = EncodeList(record.owned);
  if (!owned) return Fail(owned.error());
  auto lease = store.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  // A conflict overwrites the path and both lists without merging, so the record must hold the
  // complete lists.
  auto ran = lease->Run(
      "INSERT INTO sidecars (photo_id, path, written, owned) VALUES (?, ?, ?, ?) "
      "ON CONFLICT (photo_id) DO UPDATE SET path = excluded.path, written = excluded.written, "
      "owned = excluded.owned",
      {record.photo_id, record.path, *written, *owned});
  if (!ran) return Fail(ran.error());
  return Ok();
}

}  // namespace vellora::catalog
