/*
 * Lists and changes albums in the store's SQL tables. Single statements run on a lease from
 * Acquire, while AddToAlbum, which writes an album and then its memberships, uses one transaction
 * so that both succeed or neither does. Store errors are passed on to the caller.
 */
#include "internal/catalog/albums.h"

#include "internal/base/text.h"
#include "internal/base/uuid.h"
#include "internal/catalog/definitions.h"

namespace vellora::catalog {

void WriteAlbum(JsonWriter& w, const Album& a) {
  w.BeginObject().Key("id").String(a.id).Key("name").String(a.name).Key("count").Int(a.count);
  w.EndObject();
}

Result<std::vector<Album>> Albums(Store& store) {
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  auto rows = lease->Query(
      "SELECT a.id, a.name, (SELECT count(*) FROM album_photos ap WHERE ap.album_id = a.id) "
      "FROM albums a ORDER BY a.name_key");
  if (!rows) return Fail(rows.error());
  std::vector<Album> out;
  auto read = rows->ForEach([&](const Rows& row) {
    out.push_back({.id = row.Text(0), .name = row.Text(1), .count = row.Int(2)});
  });
  if (!read) return Fail(read.error());
  return out;
}

Result<std::string> AddToAlbum(Store& store, std::string_view given,
                               const std::vector<std::string>& photo_ids) {
  // Trimming comes before the check and the key, so "  Summer Trip " and "summer trip" reach the
  // same album.
  std::string name(TrimSpace(given));
  if (std::string problem = NameProblem(name); !problem.empty()) {
    return Fail("enter a valid album name (" + problem + ")");
  }
  auto tx = store.Begin();
  if (!tx) return Fail(tx.error());
  std::string id;
  {
    // The upsert's no-op update makes RETURNING give the existing album.
    auto row = tx->QueryRow(
        "INSERT INTO albums (id, name, name_key) VALUES (?, ?, ?) "
        "ON CONFLICT (name_key) DO UPDATE SET name = albums.name RETURNING id",
        {NewUUID(), name, LowerCase(name)});
    if (!row) return Fail(row.error());
    // The ID must come from the row: when the name key already exists, the UUID made for the
    // insert is not used.
    id = row->Text(0);
  }
  for (const std::string& photo_id : photo_ids) {
    // DO NOTHING covers a photo that is already a member or is listed twice. It does not cover a
    // foreign key failure, so an unknown photo ID still ends the call before Commit.
    auto added = tx->Run(
        "INSERT INTO album_photos (album_id, photo_id) VALUES (?, ?) ON CONFLICT DO NOTHING",
        {id, photo_id});
    if (!added) return Fail(added.error());
  }
  if (auto s = tx->Commit(); !s) return Fail(s.error());
  return id;
}

Status DeleteAlbum(Store& store, std::string_view id) {
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  // A delete that matches no row is an error here, unlike in RemoveMember.
  return changed(lease->Run("DELETE FROM albums WHERE id = ?", {id}));
}

Status RemoveMember(Store& store, std::string_view album_id, std::string_view photo_id) {
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  auto done = lease->Run("DELETE FROM album_photos WHERE album_id = ? AND photo_id = ?",
                         {album_id, photo_id});
  if (!done) return Fail(done.error());
  return Ok();
}

}  // namespace vellora::catalog
