#include "internal/catalog/source_links.h"

#include <algorithm>

#include "internal/catalog/photos.h"

namespace vellora::catalog {

Status touch(Executor& db, const Link& link) {
  auto done = db.Run(
      "INSERT INTO root_photos (root_id, photo_id, relative, seen, present) VALUES (?, ?, ?, ?, 1) "
      "ON CONFLICT (root_id, photo_id) DO UPDATE SET relative = excluded.relative, "
      "seen = excluded.seen, present = 1",
      {link.root_id, link.photo_id, link.relative, link.seen});
  if (!done) return Fail(done.error());
  return Ok();
}

Status Touch(Store& store, const Link& link) {
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  return touch(*lease, link);
}

Status TouchAll(Store& store, const std::vector<Link>& links) {
  // One multi-row upsert per group of links keeps a rescan of many
  // unchanged photos to a few statements.
  constexpr size_t kRowsPerStatement = 256;
  return InTransaction(store, [&](Transaction& tx) -> Status {
    for (size_t begin = 0; begin < links.size(); begin += kRowsPerStatement) {
      size_t end = std::min(links.size(), begin + kRowsPerStatement);
      std::string sql =
          "INSERT INTO root_photos (root_id, photo_id, relative, seen, present) VALUES ";
      std::vector<Arg> args;
      args.reserve((end - begin) * 4);
      for (size_t i = begin; i < end; ++i) {
        sql += i == begin ? "(?, ?, ?, ?, 1)" : ", (?, ?, ?, ?, 1)";
        args.insert(args.end(),
                    {links[i].root_id, links[i].photo_id, links[i].relative, links[i].seen});
      }
      sql +=
          " ON CONFLICT (root_id, photo_id) DO UPDATE SET relative = excluded.relative, "
          "seen = excluded.seen, present = 1";
      auto done = tx.Run(sql, args);
      if (!done) return Fail(done.error());
    }
    return Ok();
  });
}

KnownFileSet::Span KnownFileSet::keep(std::string_view piece) {
  Span span{text_.size(), piece.size()};
  text_.append(piece);
  return span;
}

KnownFile KnownFileSet::file(size_t row) const {
  const Row& r = rows_[row];
  return KnownFile{text(r.id), r.size,           r.modified, r.ready,
                   r.link,     text(r.relative), r.present,  row};
}

std::optional<KnownFile> KnownFileSet::Find(std::string_view path) const {
  auto it =
      std::lower_bound(rows_.begin(), rows_.end(), path,
                       [&](const Row& row, std::string_view p) { return text(row.path) < p; });
  if (it == rows_.end() || text(it->path) != path) return std::nullopt;
  return file(size_t(it - rows_.begin()));
}

std::optional<KnownFile> KnownFileSet::Find(std::string_view path, size_t& next) const {
  if (next < rows_.size() && text(rows_[next].path) == path) return file(next++);
  auto found = Find(path);
  if (found) next = found->row + 1;
  return found;
}

std::shared_ptr<const KnownFileSet> KnownFileKeep::Find(std::string_view folder,
                                                        std::string_view root_id, int64_t version) {
  std::lock_guard lock(mu_);
  std::erase_if(kept_, [&](const Kept& kept) { return kept.version != version; });
  auto it = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& kept) {
    return kept.folder == folder && kept.root_id == root_id;
  });
  if (it == kept_.end()) return nullptr;
  std::rotate(it, it + 1, kept_.end());
  return kept_.back().set;
}

void KnownFileKeep::Keep(std::string_view folder, std::string_view root_id, int64_t version,
                         std::shared_ptr<const KnownFileSet> set) {
  std::lock_guard lock(mu_);
  // One set per source: a folder the source moved to replaces the old one.
  std::erase_if(kept_, [&](const Kept& kept) { return kept.root_id == root_id; });
  if (set->size() > kKeptRows) return;
  kept_.push_back({std::string(folder), std::string(root_id), version, std::move(set)});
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

Result<std::shared_ptr<const KnownFileSet>> KnownFiles(Store& store, std::string_view folder,
                                                       std::string_view root_id) {
  // Paths under folder/ form one range of the unique path_key index, which
  // also gives their order (path_key is the path). The file system's root
  // "/" already ends in its separator.
  std::string low(folder);
  if (!low.ends_with('/')) low += '/';
  std::string high = low;
  high.back() = '0';  // '0' follows '/'
  // Both under one lease: the connection is the catalog's only writer, so
  // the count of the source's links is of the same catalog as the rows.
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  // The counter is read before the rows: a write by another connection
  // between the two leaves a set newer than its version, which the next
  // scan then reads again, never a set older than it.
  auto version = lease->QueryRow("SELECT changes FROM known_files_version WHERE id = 1");
  if (!version) return Fail(version.error());
  if (auto kept = store.known_files().Find(folder, root_id, version->Int(0))) return kept;
  int64_t links_of_root = 0;
  {
    auto counted = lease->QueryRow("SELECT count(*) FROM root_photos WHERE root_id = ?", {root_id});
    if (!counted) return Fail(counted.error());
    links_of_root = counted->Int(0);
  }
  // Both tables are read through indexes that hold every column asked
  // for; the path is read as its key, which is the path itself.
  auto rows = lease->Query(
      "SELECT p.path_key, p.id, p.size, p.modified, p.status, ifnull(rp.rowid, 0), "
      "ifnull(rp.relative, ''), ifnull(rp.present, 0) "
      "FROM photos p INDEXED BY known_photos "
      "LEFT JOIN root_photos rp INDEXED BY known_links ON rp.photo_id = p.id AND rp.root_id = ? "
      "WHERE p.path_key >= ? AND p.path_key < ? ORDER BY p.path_key",
      {root_id, low, high});
  if (!rows) return Fail(rows.error());
  KnownFileSet out;
  auto read = rows->ForEach([&](const Rows& row) {
    out.rows_.push_back({.path = out.keep(row.TextView(0)),
                         .id = out.keep(row.TextView(1)),
                         .relative = out.keep(row.TextView(6)),
                         .size = row.Int(2),
                         .modified = row.Int(3),
                         .link = row.Int(5),
                         .ready = row.TextView(4) == kPhotoReady,
                         .present = row.Int(7) != 0});
    if (row.Int(5) != 0) ++out.links_in_rows_;
  });
  if (!read) return Fail(read.error());
  out.links_of_root_ = links_of_root;
  // Path keys are the paths themselves, so the index order is the byte order
  // the search needs; a key that ever differs is caught here.
  if (!std::is_sorted(out.rows_.begin(), out.rows_.end(),
                      [&](const KnownFileSet::Row& a, const KnownFileSet::Row& b) {
                        return out.text(a.path) < out.text(b.path);
                      })) {
    return Fail(Error::Internal("catalogued paths are out of order"));
  }
  auto set = std::make_shared<const KnownFileSet>(std::move(out));
  store.known_files().Keep(folder, root_id, version->Int(0), set);
  return set;
}

Status FinishRoot(Store& store, std::string_view root_id, std::string_view seen) {
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  auto done = lease->Run("UPDATE root_photos SET present = 0 WHERE root_id = ? AND seen <> ?",
                         {root_id, seen});
  if (!done) return Fail(done.error());
  return Ok();
}

Status FinishScan(Store& store, std::string_view root_id, std::string_view seen,
                  const KnownFileSet& known, const ConfirmedLinks& confirmed) {
  const auto confirmed_at = [&](size_t row) { return row < confirmed.size() && confirmed[row]; };
  // The links of the rows that stay in question, or when some link of the
  // source lies outside the set, those that are out of question.
  const bool within_set = known.holds_every_link();
  std::vector<int64_t> links;
  for (size_t i = 0; i < known.rows_.size(); ++i) {
    const auto& row = known.rows_[i];
    if (row.link == 0) continue;
    if (within_set ? row.present && !confirmed_at(i) : confirmed_at(i)) links.push_back(row.link);
  }
  if (within_set && links.empty()) return Ok();
  std::sort(links.begin(), links.end());
  std::string list = "[";
  for (size_t i = 0; i < links.size(); ++i) {
    if (i) list += ',';
    list += std::to_string(links[i]);
  }
  list += ']';
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  auto done = within_set
                  ? lease->Run(
                        "UPDATE root_photos SET present = 0 WHERE rowid IN (SELECT value FROM "
                        "json_each(?)) AND root_id = ? AND present = 1 AND seen <> ?",
                        {list, root_id, seen})
                  : lease->Run(
                        "UPDATE root_photos SET present = 0 WHERE root_id = ? AND present = 1 AND "
                        "seen <> ? AND rowid NOT IN (SELECT value FROM json_each(?))",
                        {root_id, seen, list});
  if (!done) return Fail(done.error());
  return Ok();
}

}  // namespace vellora::catalog
