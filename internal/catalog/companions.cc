/*
 * Keeps at most one RAW companion per photo in the companions table, keyed by photo ID, and reads
 * it back singly or for a whole folder. Each public function takes its own lease from the store
 * and passes a failed lease or statement on as its error. No transaction spans two calls, so
 * swapping the files of a pair takes separate steps: one for the photo's path, another for its
 * companion row.
 */
#include "internal/catalog/companions.h"

#include "internal/base/files.h"
#include "internal/catalog/sources.h"

namespace vellora::catalog {
namespace {

// Reads five consecutive columns starting at `first`, so a SELECT must list photo_id, name, size,
// modified and digest in exactly this order.
Companion Scan(const Rows& row, int first) {
  return {.photo_id = row.Text(first),
          .name = row.Text(first + 1),
          .size = row.Int(first + 2),
          .modified = row.Int(first + 3),
          .digest = row.Text(first + 4)};
}

}  // namespace

Result<std::map<std::string, Companion>> CompanionsBelow(Store& store, const Context& ctx,
                                                         std::string_view folder) {
  // The same range of the path index as the scan's own known files.
  std::string low(folder);
  if (!low.ends_with('/')) low += '/';
  std::string high = low;
  // Raising the last byte gives the exclusive upper end of the range: "/p" becomes "/p/" up to
  // "/p0", which takes in "/p/a.jpg" and "/p/sub/b.jpg" but not "/p2/c.jpg".
  high.back() = '0';  // '0' follows '/'
  auto lease = store.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  std::map<std::string, Companion> out;
  // Without RAW pairs there is nothing to look up for each photo of the
  // range; a scan asks twice, so this spares it two passes over the range.
  auto any = lease->QueryRow("SELECT EXISTS (SELECT 1 FROM companions)");
  if (!any) return Fail(any.error());
  if (any->Int(0) == 0) return out;
  auto rows = lease->Query(
      "SELECT p.path, c.photo_id, c.name, c.size, c.modified, c.digest FROM companions c "
      "JOIN photos p ON p.id = c.photo_id WHERE p.path_key >= ? AND p.path_key < ?",
      {low, high});
  if (!rows) return Fail(rows.error());
  // Column 0 is the photo's path, the key of the map, so the companion's own columns start at 1.
  if (auto s = rows->ForEach([&](const Rows& row) { out[row.Text(0)] = Scan(row, 1); }); !s) {
    return Fail(s.error());
  }
  return out;
}

Result<Companion> CompanionOf(Store& store, const Context& ctx, std::string_view photo_id) {
  auto lease = store.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto row = lease->QueryRow(
      "SELECT photo_id, name, size, modified, digest FROM companions WHERE photo_id = ?",
      {photo_id});
  if (!row) return Fail(row.error());
  return Scan(*row, 0);
}

Status SetCompanion(Store& store, const Context& ctx, const Companion& c) {
  auto lease = store.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  // The conflict clause turns a second write for the same photo into an update of its row, so a
  // rescan needs no delete first.
  auto done = lease->Run(
      "INSERT INTO companions (photo_id, name, size, modified, digest) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT (photo_id) DO UPDATE SET name = excluded.name, size = excluded.size, "
      "modified = excluded.modified, digest = excluded.digest",
      {c.photo_id, c.name, c.size, c.modified, c.digest});
  if (!done) return Fail(done.error());
  return Ok();
}

Status RemoveCompanion(Store& store, const Context& ctx, std::string_view photo_id) {
  auto lease = store.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  // Deleting a row that isn't there still succeeds, so callers need not check first.
  auto done = lease->Run("DELETE FROM companions WHERE photo_id = ?", {photo_id});
  if (!done) return Fail(done.error());
  return Ok();
}

Status MoveWithinPair(Store& store, const Context& ctx, std::string_view photo_id,
                      const std::string& path) {
  auto lease = store.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  // The three columns change together because CompanionsBelow selects by path_key and returns
  // path. The companions row stays as it was, still naming the old file, until SetCompanion or
  // RemoveCompanion is called.
  auto done = lease->Run("UPDATE photos SET path = ?, path_key = ?, name = ? WHERE id = ?",
                         {path, PathKey(path), BaseName(path), photo_id});
  if (!done) return Fail(done.error());
  return Ok();
}

}  // namespace vellora::catalog
