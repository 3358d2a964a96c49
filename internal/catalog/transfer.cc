/*
 * Turns a catalog into an archive document and merges such a document back. BuildTransfer gathers
 * the content and WriteTransfer appends it as JSON. In the other direction ReadLibraryArchive
 * decodes the document, the caller fills a FoundFiles with the files it located, and Restore
 * writes the result in one transaction. Categories go before photos and photos before albums,
 * because the later ones refer to the earlier by archive ID. Two maps carry the IDs in force from
 * step to step.
 */
#include "internal/catalog/transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "internal/base/base64.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/base/uuid.h"
#include "internal/catalog/albums.h"
#include "internal/catalog/archive_reader.h"
#include "internal/catalog/categories.h"
#include "internal/catalog/definitions.h"
#include "internal/media/original.h"

namespace vellora::catalog {
namespace {

constexpr size_t kMaxNameBytes = 1024, kMaxUnresolved = 100;
// 16 MiB of decoded image data. CheckArchiveExamples skips images above the same figure, so the
// two have to change together.
constexpr int64_t kExampleLimit = 16 << 20;
// A missing photo is entered under a made-up path in this folder, named by its archive ID.
constexpr char kUnresolvedFolder[] = ".vellora-unresolved";

// The path below parent with "/" separators, or "" when it is not below it.
std::string RelativeTo(std::string_view parent, std::string_view path) {
  // Without a parent no photo gets a relative path, and a restore then counts them all as missing.
  if (parent.empty()) return "";
  // Purely lexical, so the files need not exist. Below /a/b, the path /a/b/2024/x.jpg gives
  // 2024/x.jpg, while /a/c/x.jpg gives ../c/x.jpg and is refused below.
  std::filesystem::path relative =
      std::filesystem::path(path).lexically_relative(std::filesystem::path(parent));
  std::string text = relative.generic_string();
  if (text.empty() || text == "." || text.starts_with("..") || relative.is_absolute()) return "";
  return text;
}

Status Run(Executor& tx, std::string_view sql, std::initializer_list<Arg> args) {
  auto done = tx.Run(sql, args);
  if (!done) return Fail(done.error());
  return Ok();
}

// Restores the categories and their examples; maps archive IDs to IDs in force.
Status RestoreCategories(Transaction& tx, const std::vector<ArchiveCategory>& list,
                         std::map<std::string, std::string>& ids) {
  for (const ArchiveCategory& entry : list) {
    Category c{.id = entry.id,
               .name = entry.name,
               .query = entry.query,
               .clip = entry.clip,
               .siglip = entry.siglip,
               .count = 0,
               .examples = {}};
    // Photos refer to categories by archive ID, so a repeated ID would redirect the references of
    // the earlier one.
    if (entry.image_count > kMaxArchiveImages || !ValidID(c.id) || ids.contains(c.id) ||
        !validCategory(c)) {
      return Fail("invalid category in archive");
    }
    // Categories are matched by lower-cased name and not by ID: "Beach" in the archive updates
    // "beach" here, which keeps its ID, spelling and position.
    auto existing =
        tx.QueryRow("SELECT id FROM categories WHERE name_key = ?", {LowerCase(c.name)});
    std::string id;
    if (existing) {
      id = existing->Text(0);
      if (auto s = Run(tx, "UPDATE categories SET query = ?, clip = ?, siglip = ? WHERE id = ?",
                       {c.query, c.clip, c.siglip, id});
          !s) {
        return s;
      }
    } else if (!existing.error().IsNotFound()) {
      return Fail(existing.error());
    } else {
      // A new category goes after the last one: with positions 0, 1 and 4 it gets 5, and in an
      // empty table, where max is null, 0.
      id = NewUUID();
      if (auto s = Run(
              tx,
              "INSERT INTO categories (id, name, name_key, query, position, clip, siglip) VALUES "
              "(?, ?, ?, ?, (SELECT ifnull(max(position) + 1, 0) FROM categories), ?, ?)",
              {id, c.name, LowerCase(c.name), c.query, c.clip, c.siglip});
          !s) {
        return s;
      }
    }
    ids[c.id] = id;
    // The archive's examples replace those present, even when the archive has none for this
    // category.
    if (auto s = Run(tx, "DELETE FROM examples WHERE category_id = ?", {id}); !s) return s;
    for (const ArchiveImage& image : entry.images) {
      std::string name = BaseName(image.name);
      if (!media::Supported(name) || image.oversized) {
        return Fail("invalid category example in archive");
      }
      auto data = DecodeBase64(image.data);
      // The limit counts decoded bytes, and exactly 16 MiB still passes.
      if (!data || int64_t(data->size()) > kExampleLimit)
        return Fail("invalid category example in archive");
      if (auto s = Run(tx, "INSERT INTO examples (id, category_id, name, data) VALUES (?, ?, ?, ?)",
                       {NewUUID(), id, name, AsBlob(*data)});
          !s) {
        return s;
      }
    }
  }
  return Ok();
}

// Archive photo IDs and the catalog IDs in force for them. Both are
// canonical UUIDs, kept as their 16 bytes: an archive may hold a quarter of
// a million photos.
class PhotoIDs {
 public:
  // For a valid ID only.
  bool Contains(std::string_view id) const { return ids_.contains(Pack(id)); }

  void Map(std::string_view archive_id, const std::string& catalog_id) {
    const Key key = Pack(archive_id);
    // A catalog ID of another form does not fit into a Key. It is kept as text in other_, and ids_
    // gets the archive ID as a placeholder so that Contains still sees it as taken.
    if (ValidID(catalog_id)) {
      ids_[key] = Pack(catalog_id);
    } else {
      ids_[key] = key;
      other_[key] = catalog_id;
    }
  }

  std::optional<std::string> Find(std::string_view id) const {
    // RestoreAlbums hands members over unchecked, and Pack needs a valid ID.
    if (!ValidID(id)) return std::nullopt;
    auto it = ids_.find(Pack(id));
    if (it == ids_.end()) return std::nullopt;
    // other_ has precedence, since ids_ holds only the placeholder for such a photo.
    if (auto other = other_.find(it->first); other != other_.end()) return other->second;
    return Unpack(it->second);
  }

 private:
  using Key = std::array<uint8_t, 16>;
  static int Nibble(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }
  // Expects exactly 32 lower-case hex digits besides the dashes. More would run past the key, so
  // ValidID has to come first.
  static Key Pack(std::string_view uuid) {
    Key key{};
    size_t n = 0;
    for (char c : uuid) {
      if (c == '-') continue;
      // The first digit of a pair fills the high half of the byte: "3c" becomes 3 << 4, then | 12,
      // which is 0x3c.
      key[n / 2] = uint8_t(key[n / 2] | (Nibble(c) << (n % 2 ? 0 : 4)));
      ++n;
    }
    return key;
  }
  static std::string Unpack(const Key& key) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < key.size(); ++i) {
      // Dashes before bytes 4, 6, 8 and 10 give the groups of 8, 4, 4, 4 and 12 digits that Pack
      // took apart.
      if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
      out += kHex[key[i] >> 4];
      out += kHex[key[i] & 15];
    }
    return out;
  }
  std::map<Key, Key> ids_;
  std::map<Key, std::string> other_;  // catalog IDs that are not canonical UUIDs
};

// Upserts every photo entry by its path, links it to the folder source and records in ids the
// catalog ID it ended up with, which RestoreAlbums needs afterwards.
Status RestorePhotos(const Context& ctx, Transaction& tx, const PackedList& list,
                     const Root& parent, const FoundFiles& found,
                     const std::map<std::string, std::string>& categories, PhotoIDs& ids,
                     TransferResult& result) {
  // Added inside the transaction, so that a refused archive leaves no new source behind.
  auto source = addRoot(tx, parent);
  if (!source) return Fail(source.error());
  // Prepared once: an archive may hold a quarter of a million photos.
  auto insert = tx.Prepared(
      "INSERT INTO photos (id, path, path_key, name, size, modified, digest, status, problem, "
      "metadata, "
      "processed, category_id, manual) VALUES (?, ?, ?, ?, ?, ?, ?, ?, '', ?, ?, ?, ?) "
      "ON CONFLICT (path_key) DO UPDATE SET "
      "category_id = CASE WHEN excluded.manual = 1 THEN excluded.category_id ELSE "
      "photos.category_id END, "
      "distance = CASE WHEN excluded.manual = 1 THEN NULL ELSE photos.distance END, "
      "manual = max(photos.manual, excluded.manual) RETURNING id");
  // For a path already catalogued the row keeps its ID, status and file facts. A manual entry of
  // the archive imposes its category, even an empty one, and clears the distance; an automatic one
  // leaves both alone. manual can only go from 0 to 1.
  if (!insert) return Fail(insert.error());
  auto link = tx.Prepared(
      "INSERT INTO root_photos (root_id, photo_id, relative, seen, present) VALUES "
      "(?, ?, ?, '', ?) "
      "ON CONFLICT (root_id, photo_id) DO UPDATE SET relative = excluded.relative, "
      "present = excluded.present");
  // An existing link keeps its seen value; only relative and present are refreshed.
  if (!link) return Fail(link.error());
  // The photos found go first, in the archive's order (two of them may be
  // one file, which the first enters); then the missing ones by their ID.
  // A missing photo's path is made of its ID, so each of the photos' and
  // links' indexes it enters is keyed by the ID first: in that order every
  // insert lands beside the one before instead of on a random page, which
  // with hundreds of thousands of rows is most of the transaction's work.
  std::vector<std::string_view> entries, entry_ids;
  // These views outlive the ForEach callback, so the packed list must stay unchanged until the
  // last photo is entered.
  entries.reserve(list.size());
  entry_ids.reserve(list.size());
  (void)list.ForEach([&](std::string_view packed) -> Status {
    entries.push_back(packed);
    entry_ids.push_back(PackedPhotoID(packed));
    return Ok();
  });
  // Only positions are reordered. A position therefore remains the entry's rank in the archive, by
  // which the unresolved names are sorted.
  std::vector<uint32_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = uint32_t(i);
  // If entries 1 and 3 of four are found, the order becomes 1, 3, 0, 2 and missing points at the
  // 0.
  auto missing = std::stable_partition(order.begin(), order.end(),
                                       [&](uint32_t i) { return found.Has(entry_ids[i]); });
  std::stable_sort(missing, order.end(),
                   [&](uint32_t a, uint32_t b) { return entry_ids[a] < entry_ids[b]; });
  // The names of the first missing photos in the archive's order.
  std::vector<std::pair<uint32_t, std::string>> unresolved;
  auto restore = [&](uint32_t position) -> Status {
    // Asked for each photo, so that cancelling does not have to wait for the whole list.
    if (auto s = ctx.Err(); !s) return s;
    const TransferPhoto entry = UnpackPhoto(entries[position]);
    // ValidID comes first because Contains packs the ID unchecked. A repeated ID is refused, as an
    // album could not tell the two entries apart.
    if (!ValidID(entry.id) || ids.Contains(entry.id) || entry.name.empty() ||
        entry.name.size() > kMaxNameBytes) {
      return Fail("invalid photo entry in archive");
    }
    std::string name = entry.name;
    // Backslashes become slashes first, so that DCIM\a.jpg is also reduced to a.jpg.
    std::replace(name.begin(), name.end(), '\\', '/');
    name = BaseName(name);
    std::optional<std::string> category;
    if (!entry.category.empty()) {
      auto mapped = categories.find(entry.category);
      if (mapped == categories.end()) return Fail("archive category reference missing");
      category = mapped->second;
    }
    // An error here is a failed read of the thumbnail spool. A file that was not found is an empty
    // optional instead.
    auto resolved = found.Find(entry.id);
    if (!resolved) return Fail(resolved.error());
    // These defaults describe a missing photo and stay in force unless a file was found.
    std::string path, relative, metadata = media::MetadataJson({}), status = "unavailable";
    int64_t size = 0, modified = 0;
    if (*resolved) {
      // Name, size, time and metadata come from the file on disk; the digest, category and
      // relative path remain those of the entry.
      path = (*resolved)->path;
      name = (*resolved)->file.name;
      size = (*resolved)->file.size;
      modified = (*resolved)->file.modified;
      metadata = media::MetadataJson((*resolved)->file.metadata);
      status = "ready";
      relative = entry.relative;
    } else {
      // The same archive restored again below the same parent yields the same path, so the upsert
      // meets its own earlier row.
      path = JoinPath(JoinPath(parent.path, kUnresolvedFolder), entry.id);
      ++result.missing;
      unresolved.emplace_back(position, name);
      // Missing photos arrive by ID, so which names come first in the archive is known only at the
      // end. Cutting 200 collected names to the 100 lowest positions loses nothing, since a
      // dropped one already has 100 ahead of it.
      if (unresolved.size() == 2 * kMaxUnresolved) {
        std::sort(unresolved.begin(), unresolved.end());
        unresolved.resize(kMaxUnresolved);
      }
    }
    // The path is also its own path_key, hence passed twice.
    auto stored = insert->Text({entry.id, path, path, name, size, modified, entry.sha256, status,
                                metadata, entry.processed, category, entry.manual});
    if (!stored) {
      // The one conflict the upsert leaves: the archive's photo is here
      // already under another file, typically an archive of this very
      // library whose photo was not found again under the chosen folder.
      if (auto held = tx.QueryRow("SELECT path FROM photos WHERE id = ?", {entry.id})) {
        return Fail(name + " of the archive is already in this library as " + held->Text(0) +
                    ", and the archive's copy was not found as that file under " + parent.path +
                    ": nothing was imported");
      }
      return Fail(stored.error());
    }
    std::string id = std::move(*stored);
    // The ID differs from entry.id when the path was already catalogued under another photo.
    ids.Map(entry.id, id);
    if (auto linked = link->Run({source->id, id, relative, resolved->has_value()}); !linked) {
      return Fail(linked.error());
    }
    if (*resolved) {
      if (auto s = Run(tx,
                       "INSERT INTO thumbs (photo_id, data) VALUES (?, ?) "
                       "ON CONFLICT (photo_id) DO UPDATE SET data = excluded.data",
                       {id, AsBlob((*resolved)->thumbnail)});
          !s) {
        return s;
      }
    }
    // Counts entries, not rows: two entries that are one file count twice.
    ++result.photos;
    return Ok();
  };
  for (uint32_t position : order) {
    if (auto s = restore(position); !s) return s;
  }
  // Up to 199 names may be left since the last cut, in no useful order, so they are sorted once
  // more before the first 100 are taken.
  std::sort(unresolved.begin(), unresolved.end());
  for (auto& [position, name] : unresolved) {
    if (result.unresolved.size() == kMaxUnresolved) break;
    result.unresolved.push_back(std::move(name));
  }
  return Ok();
}

// Needs the map filled by RestorePhotos. For an archive without photos it is empty, and an album
// with members is refused.
Status RestoreAlbums(Transaction& tx, const std::vector<ArchiveAlbum>& list,
                     const PhotoIDs& photos) {
  for (const ArchiveAlbum& entry : list) {
    if (!ValidateName(entry.name)) return Fail("invalid album name in archive");
    // The update changes nothing, but DO NOTHING would make RETURNING yield no row for an album
    // that exists.
    auto album = tx.QueryRow(
        "INSERT INTO albums (id, name, name_key) VALUES (?, ?, ?) "
        "ON CONFLICT (name_key) DO UPDATE SET name = albums.name RETURNING id",
        {NewUUID(), entry.name, LowerCase(entry.name)});
    if (!album) return Fail(album.error());
    std::string album_id = album->Text(0);
    if (entry.photos.empty()) continue;
    // IGNORE covers members already in the album, including two entries that ended up as one
    // catalog photo.
    auto add = tx.Prepared("INSERT OR IGNORE INTO album_photos (album_id, photo_id) VALUES (?, ?)");
    if (!add) return Fail(add.error());
    auto s = entry.photos.ForEach([&](std::string_view member) -> Status {
      auto mapped = photos.Find(member);
      if (!mapped) return Fail("archive album refers to an unknown photo");
      if (auto added = add->Run({album_id, *mapped}); !added) return Fail(added.error());
      return Ok();
    });
    if (!s) return s;
  }
  return Ok();
}

Status RestoreHistory(Transaction& tx, const std::vector<Query>& list) {
  for (const Query& entry : list) {
    // An unusable search is passed over, where an invalid category, photo or album fails the
    // archive.
    if (entry.text.empty() || entry.text.size() > 2048) continue;
    // A known search keeps the later of the two times, so an old archive cannot push it back.
    if (auto s = Run(tx,
                     "INSERT INTO history (id, query, at) VALUES (?, ?, ?) "
                     "ON CONFLICT (query) DO UPDATE SET at = max(history.at, excluded.at)",
                     {NewUUID(), entry.text, entry.at});
        !s) {
      return s;
    }
  }
  // Present and archived searches are cut together to the newest ones; the ID decides between
  // equal times.
  return Run(
      tx,
      "DELETE FROM history WHERE id NOT IN (SELECT id FROM history ORDER BY at DESC, id LIMIT ?)",
      {kMaxArchiveSearches});
}

}  // namespace

// The first error gives up the whole transfer, so a caller never gets a partial one.
Result<Transfer> BuildTransfer(Store& store, std::string_view parent, const Context& ctx) {
  Transfer transfer;
  auto categories = Categories(store, ctx);
  if (!categories) return Fail(categories.error());
  for (auto& category : *categories) {
    auto examples = Examples(store, category.id);
    if (!examples) return Fail(examples.error());
    category.examples = std::move(*examples);
    transfer.categories.push_back(std::move(category));
  }
  auto photos = Selection(store, {});
  if (!photos) return Fail(photos.error());
  for (const auto& p : *photos) {
    // A photo outside parent still travels with its category and albums, only without a relative
    // path.
    transfer.photos.push_back({.id = p.id,
                               .name = p.name,
                               .relative = RelativeTo(parent, p.path),
                               .sha256 = p.digest,
                               .category = p.category,
                               .manual = p.manual,
                               .processed = p.processed});
  }
  auto albums = Albums(store);
  if (!albums) return Fail(albums.error());
  for (const auto& album : *albums) {
    TransferAlbum entry{.name = album.name, .photos = {}};
    auto lease = store.Acquire(ctx);
    if (!lease) return Fail(lease.error());
    auto rows = lease->Query(
        "SELECT photo_id FROM album_photos WHERE album_id = ? ORDER BY photo_id", {album.id});
    if (!rows) return Fail(rows.error());
    if (auto s = rows->ForEach([&](const Rows& row) { entry.photos.push_back(row.Text(0)); }); !s)
      return Fail(s.error());
    transfer.albums.push_back(std::move(entry));
  }
  auto history = History(store);
  if (!history) return Fail(history.error());
  transfer.history = std::move(*history);
  return transfer;
}

// Only appends to w; the caller has to finish it.
void WriteTransfer(JsonWriter& w, const Transfer& t) {
  w.BeginObject().Key("schema").Int(1).Key("categories").BeginArray();
  for (const auto& c : t.categories) {
    w.BeginObject().Key("id").String(c.id).Key("name").String(c.name).Key("query").String(c.query);
    w.Key("clip").Number(c.clip).Key("siglip").Number(c.siglip).Key("count").Int(c.count);
    // The image bytes go under "images", a key left out for a category without examples.
    w.Key("examples").Null();
    if (!c.examples.empty()) {
      w.Key("images").BeginArray();
      for (const auto& e : c.examples) {
        std::string_view bytes(reinterpret_cast<const char*>(e.data.data()), e.data.size());
        w.BeginObject()
            .Key("name")
            .String(e.name)
            .Key("data")
            .String(EncodeBase64(bytes))
            .EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray().Key("photos").BeginArray();
  for (const auto& p : t.photos) {
    w.BeginObject().Key("id").String(p.id).Key("name").String(p.name);
    if (!p.relative.empty()) w.Key("relative").String(p.relative);
    if (!p.sha256.empty()) w.Key("sha256").String(p.sha256);
    if (!p.category.empty()) w.Key("category").String(p.category);
    w.Key("manual").Bool(p.manual).Key("processed").Int(p.processed).EndObject();
  }
  w.EndArray().Key("albums").BeginArray();
  for (const auto& a : t.albums) {
    w.BeginObject().Key("name").String(a.name).Key("photos").BeginArray();
    for (const auto& id : a.photos) w.String(id);
    w.EndArray().EndObject();
  }
  w.EndArray().Key("history").BeginArray();
  for (const auto& q : t.history) WriteQuery(w, q);
  w.EndArray().EndObject();
}

// Keeps the join with the parent folder inside that folder: 2024/a.jpg passes, while /a.jpg,
// 2024/../a.jpg and a\b.jpg do not.
bool LocalArchivePath(std::string_view relative) {
  if (relative.empty() || relative.front() == '/' || relative.find('\\') != std::string_view::npos)
    return false;
  for (const auto& element : std::filesystem::path(relative)) {
    // A trailing slash makes the iterator yield an empty last element, so 2024/ is refused too.
    if (element == ".." || element == "." || element.empty()) return false;
  }
  return true;
}

Status FoundFiles::Add(std::string_view archive_id, File file) {
  // Opened with the first file, so nothing is created when no photo is found.
  if (!spool_.valid()) {
    const char* dir = std::getenv("TMPDIR");
    std::string folder = dir && *dir == '/' ? dir : "/tmp";
    // O_TMPFILE gives a file without a name, which vanishes with its descriptor.
    spool_ = UniqueFd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!spool_.valid()) return Fail(Error::FromErrno("open", folder, errno));
  }
  if (auto s = WriteAll(spool_.get(), file.thumbnail, "thumbnail spool"); !s) return s;
  // The bytes are written before file is moved from, and a failed write records no entry.
  Spooled entry{.file = std::move(file), .offset = spooled_, .length = 0};
  entry.length = int64_t(entry.file.thumbnail.size());
  spooled_ += entry.length;
  entry.file.thumbnail = std::string();
  // A second file for the same entry replaces the first, whose bytes stay unused in the spool.
  files_.insert_or_assign(std::string(archive_id), std::move(entry));
  return Ok();
}

Result<std::optional<FoundFiles::File>> FoundFiles::Find(std::string_view archive_id) const {
  auto it = files_.find(archive_id);
  if (it == files_.end()) return std::optional<File>();
  File file = it->second.file;
  file.thumbnail.resize(size_t(it->second.length));
  // A read may be short: of 5000 bytes, 4096 read leave 904 to fetch from offset + 4096. pread
  // does not move the position at which Add goes on writing.
  for (int64_t done = 0; done < it->second.length;) {
    ssize_t n = ::pread(spool_.get(), file.thumbnail.data() + done,
                        size_t(it->second.length - done), it->second.offset + done);
    if (n < 0 && errno == EINTR) continue;
    // At the end of the file errno says nothing, so a spool shorter than recorded is reported as
    // EIO.
    if (n <= 0) return Fail(Error::FromErrno("read", "thumbnail spool", n < 0 ? errno : EIO));
    done += n;
  }
  return std::optional<File>(std::move(file));
}

// The schema is judged after decoding, so a malformed document reports its decoding error first.
Result<ArchiveContent> ReadLibraryArchive(media::ByteSource& archive, const Context& ctx) {
  media::Reader reader(ctx, archive);
  auto content = ReadArchive(reader);
  if (!content) return Fail(content.error());
  // The counts were held to their limits while reading.
  if (content->schema != 1) return Fail("unsupported library archive version or size");
  return content;
}

Result<ArchiveContent> ReadLibraryArchive(std::string_view archive, const Context& ctx) {
  if (int64_t(archive.size()) > kArchiveLimit) return Fail("unsupported archive file");
  media::MemorySource source(archive);
  return ReadLibraryArchive(source, ctx);
}

Result<TransferResult> Restore(Store& store, const ArchiveContent& content, const Root& parent,
                               const FoundFiles& found, const Context& ctx) {
  auto tx = store.Begin(ctx);
  if (!tx) return Fail(tx.error());
  TransferResult result;
  std::map<std::string, std::string> category_ids;
  PhotoIDs photo_ids;
  if (auto s = RestoreCategories(*tx, content.categories, category_ids); !s) return Fail(s.error());
  // Without photos no folder source is added either.
  if (!content.photos.empty()) {
    if (auto s =
            RestorePhotos(ctx, *tx, content.photos, parent, found, category_ids, photo_ids, result);
        !s)
      return Fail(s.error());
  }
  if (auto s = RestoreAlbums(*tx, content.albums, photo_ids); !s) return Fail(s.error());
  if (auto s = RestoreHistory(*tx, content.history); !s) return Fail(s.error());
  // The returns above leave the transaction uncommitted; the result is handed out only after the
  // commit succeeded.
  if (auto s = tx->Commit(); !s) return Fail(s.error());
  return result;
}

}  // namespace vellora::catalog
