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

Result<std::shared_ptr<const KnownFileSet>> KnownFiles(Store& store, std::string_view folder,
                                                       std::string_view root_id) {
  // Paths under folder/ form one range of the unique path_key index, which
  // also gives their order (path_key is the path). The file system's root
  // "/" already ends in its separator.
  std::string low(folder);
  if (!low.ends_with('/')) low += '/';
  std::string high = low;
  high.back() = '0';  // '0' follows '/'
  // Everything in one read transaction, so that the counter, the links and
  // the photos are of one catalog, whichever connection writes meanwhile.
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  auto tx = Transaction::Begin(std::move(*lease));
  if (!tx) return Fail(tx.error());
  KnownFilesVersion version;
  {
    auto counters = tx->QueryRow(
        "SELECT (SELECT changes FROM photo_order_version WHERE id = 1), "
        "(SELECT changes FROM triage_version WHERE id = 1), changes "
        "FROM known_files_version WHERE id = 1");
    if (!counters) return Fail(counters.error());
    version = {counters->Int(0), counters->Int(1), counters->Int(2)};
  }
  if (auto kept = store.known_files().Find(folder, root_id, version)) return kept;
  KnownFileSet out;
  // The source's links and the photos below its folder are each read as
  // one range of an index that holds every column asked for (the path as
  // its key, which is the path itself) and joined here: a join in the
  // query would search the links' index once for every photo.
  struct LinkRow {
    KnownFileSet::Span photo_id, relative;  // the ID in link_ids, only for the join
    int64_t row = 0;
    bool present = false;
  };
  std::string link_ids;
  const auto id_of = [&](const LinkRow& link) {
    return std::string_view(link_ids).substr(link.photo_id.at, link.photo_id.length);
  };
  std::vector<LinkRow> links;
  {
    auto rows = tx->Query(
        "SELECT photo_id, rowid, relative, present FROM root_photos INDEXED BY known_links "
        "WHERE root_id = ? ORDER BY photo_id",
        {root_id});
    if (!rows) return Fail(rows.error());
    auto read = rows->ForEach([&](const Rows& row) {
      const std::string_view id = row.TextView(0);
      links.push_back({.photo_id = {link_ids.size(), id.size()},
                       .relative = out.keep(row.TextView(2)),
                       .row = row.Int(1),
                       .present = row.Int(3) != 0});
      link_ids.append(id);
    });
    if (!read) return Fail(read.error());
  }
  const auto by_photo = [&](const LinkRow& a, const LinkRow& b) { return id_of(a) < id_of(b); };
  // The index's order is the byte order of the IDs; should one ever differ,
  // the search below still finds every link.
  if (!std::is_sorted(links.begin(), links.end(), by_photo)) {
    std::sort(links.begin(), links.end(), by_photo);
  }
  const auto link_of = [&](std::string_view photo_id) -> const LinkRow* {
    auto it = std::lower_bound(
        links.begin(), links.end(), photo_id,
        [&](const LinkRow& link, std::string_view id) { return id_of(link) < id; });
    return it != links.end() && id_of(*it) == photo_id ? &*it : nullptr;
  };
  auto rows = tx->Query(
      "SELECT path_key, id, size, modified, status FROM photos INDEXED BY known_photos "
      "WHERE path_key >= ? AND path_key < ? ORDER BY path_key",
      {low, high});
  if (!rows) return Fail(rows.error());
  auto read = rows->ForEach([&](const Rows& row) {
    KnownFileSet::Row known{.path = out.keep(row.TextView(0)),
                            .id = out.keep(row.TextView(1)),
                            .size = row.Int(2),
                            .modified = row.Int(3),
                            .ready = row.TextView(4) == kPhotoReady};
    if (const LinkRow* link = link_of(out.text(known.id))) {
      known.relative = link->relative;
      known.link = link->row;
      known.present = link->present;
      ++out.links_in_rows_;
    }
    out.rows_.push_back(known);
  });
  if (!read) return Fail(read.error());
  if (auto s = tx->Commit(); !s) return Fail(s.error());
  const int64_t links_of_root = int64_t(links.size());
  out.links_of_root_ = links_of_root;
  // Path keys are the paths themselves, so the index order is the byte order
  // the search needs; a key that ever differs is caught here.
  if (!std::is_sorted(out.rows_.begin(), out.rows_.end(),
                      [&](const KnownFileSet::Row& a, const KnownFileSet::Row& b) {
                        return out.text(a.path) < out.text(b.path);
                      })) {
    return Fail(Error::Internal("catalogued paths are out of order"));
  }
  // The set may be kept long after this scan: without the slack of growing.
  out.text_.shrink_to_fit();
  out.rows_.shrink_to_fit();
  auto set = std::make_shared<const KnownFileSet>(std::move(out));
  store.known_files().Keep(folder, root_id, version, set);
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
