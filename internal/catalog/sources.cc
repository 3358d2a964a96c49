/*
 * Turns a picked path into a source record and keeps the stored sources and their photos in step.
 * RecognizePath only asks the file system; its Root then goes to AddRoot, which may replace the
 * fresh ID with the one already stored for that path. ForgetRoot and Relink need several
 * statements each, so each runs them in one transaction, while Roots and RelinkEntries only read
 * through a lease.
 */
#include "internal/catalog/sources.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "internal/base/files.h"
#include "internal/base/uuid.h"
#include "internal/media/decode_raw.h"
#include "internal/media/original.h"

namespace vellora::catalog {

std::string PathKey(std::string_view path) { return std::string(path); }

void WriteRoot(JsonWriter& w, const Root& root) {
  w.BeginObject()
      .Key("id")
      .String(root.id)
      .Key("path")
      .String(root.path)
      .Key("individual")
      .Bool(root.individual)
      .Key("available")
      .Bool(root.available)
      .EndObject();
}

Result<Root> RecognizePath(const std::string& path, bool include_raw) {
  std::string absolute = path;
  if (absolute.empty() || absolute[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return Fail(Error::FromErrno("getcwd", "", errno));
    absolute = JoinPath(cwd, path);
  }
  char resolved[PATH_MAX];
  if (::realpath(absolute.c_str(), resolved) == nullptr) {
    return Fail(Error::FromErrno("stat", absolute, errno));
  }
  struct stat st {};
  if (::stat(resolved, &st) != 0) return Fail(Error::FromErrno("stat", resolved, errno));
  Root root{
      .id = NewUUID(), .path = resolved, .individual = !S_ISDIR(st.st_mode), .available = true};
  // A folder skips these tests. A single file must be a regular one, so a pipe named x.jpg is
  // refused, and a RAW file that media::Supported does not take passes only with `include_raw`.
  if (root.individual && (!S_ISREG(st.st_mode) || !(media::Supported(root.path) ||
                                                    (include_raw && media::IsRaw(root.path))))) {
    return Fail("select a folder or a supported image");
  }
  return root;
}

Result<Root> addRoot(Executor& db, const Root& root) {
  // DO UPDATE makes RETURNING give a row on a conflict too; with DO NOTHING there would be none
  // and QueryRow would report not found. If the path is stored under ID A and offered again with
  // ID B, the row keeps A and A comes back.
  auto row = db.QueryRow(
      "INSERT INTO roots (id, path, path_key, individual) VALUES (?, ?, ?, ?) "
      "ON CONFLICT (path_key) DO UPDATE SET path = excluded.path RETURNING id",
      {root.id, root.path, PathKey(root.path), root.individual});
  if (!row) return Fail(row.error());
  Root out = root;
  out.id = row->Text(0);
  return out;
}

Result<Root> AddRoot(Store& store, const Root& root) {
  // In a transaction of its own: outside one, the statement's commit comes
  // after its returned row, and a commit that fails (a full disk) would go
  // unseen.
  auto tx = store.Begin();
  if (!tx) return Fail(tx.error());
  auto added = addRoot(*tx, root);
  if (!added) return Fail(added.error());
  if (auto s = tx->Commit(); !s) return Fail(s.error());
  return added;
}

Result<std::vector<Root>> Roots(Store& store, const Context& ctx) {
  std::vector<Root> roots;
  {
    // The lease ends with this block, so the connection is free for others while the stat calls
    // below wait on a slow disk.
    auto lease = store.Acquire(ctx);
    if (!lease) return Fail(lease.error());
    auto rows = lease->Query("SELECT id, path, individual FROM roots ORDER BY path");
    if (!rows) return Fail(rows.error());
    auto read = rows->ForEach([&](const Rows& row) {
      roots.push_back({.id = row.Text(0), .path = row.Text(1), .individual = row.Int(2) != 0});
    });
    if (!read) return Fail(read.error());
  }
  for (auto& root : roots) {
    struct stat st {};
    // The path must still be of the kind that was added: a folder since replaced by a file counts
    // as unavailable.
    root.available = ::stat(root.path.c_str(), &st) == 0 &&
                     (root.individual ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode));
  }
  return roots;
}

Status ForgetRoot(Store& store, std::string_view id) {
  return InTransaction(store, [&](Transaction& tx) -> Status {
    // The source goes first and its links go with it, so the next statement sees which photos have
    // no link left. A photo that another source also links to stays.
    if (auto s = changed(tx.Run("DELETE FROM roots WHERE id = ?", {id})); !s) return s;
    auto orphans = tx.Run(
        "DELETE FROM photos WHERE NOT EXISTS (SELECT 1 FROM root_photos rp WHERE rp.photo_id = "
        "photos.id)");
    if (!orphans) return Fail(orphans.error());
    return Ok();
  });
}

Result<std::vector<RelinkEntry>> RelinkEntries(Store& store, std::string_view root_id) {
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  auto rows = lease->Query(
      "SELECT p.id, rp.relative, p.digest, p.size FROM root_photos rp JOIN photos p ON p.id = "
      "rp.photo_id "
      "WHERE rp.root_id = ?",
      {root_id});
  if (!rows) return Fail(rows.error());
  std::vector<RelinkEntry> out;
  auto read = rows->ForEach([&](const Rows& row) {
    out.push_back({row.Text(0), row.Text(1), row.Text(2), row.Int(3)});
  });
  if (!read) return Fail(read.error());
  return out;
}

Status Relink(Store& store, const Root& root, const std::map<std::string, std::string>& moves) {
  return InTransaction(store, [&](Transaction& tx) -> Status {
    if (auto s = changed(tx.Run("UPDATE roots SET path = ?, path_key = ? WHERE id = ?",
                                {root.path, PathKey(root.path), root.id}));
        !s) {
      return s;
    }
    for (const auto& [photo_id, path] : moves) {
      // Only links to other sources go; the photo's link to this source keeps its row and its
      // relative path.
      auto unlinked = tx.Run("DELETE FROM root_photos WHERE photo_id = ? AND root_id <> ?",
                             {photo_id, root.id});
      if (!unlinked) return Fail(unlinked.error());
      // Arguments are bound without a copy. The string PathKey returns lives to the end of this
      // expression, and Run has finished with the statement by then.
      auto moved = tx.Run("UPDATE photos SET path = ?, path_key = ?, name = ? WHERE id = ?",
                          {path, PathKey(path), BaseName(path), photo_id});
      if (!moved) return Fail(moved.error());
    }
    return Ok();
  });
}

}  // namespace vellora::catalog
