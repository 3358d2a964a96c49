/*
 * Carries a library from one catalog to another as a single JSON archive of categories with
 * example images, photo entries, albums and search history. BuildTransfer collects the state,
 * WriteTransfer writes it, and Restore checks the archive's shape and sizes and then merges it in
 * one transaction. The order there is fixed: photos name their category and albums their photos by
 * archive ID, so each step fills a map to the IDs in force that a later one reads. Photo files are
 * not in the archive; they are looked up below the parent folder and must match the recorded
 * digest.
 */
#include "internal/catalog/transfer.h"

#include <filesystem>
#include <set>

#include "internal/base/base64.h"
#include "internal/base/files.h"
#include "internal/base/json_value.h"
#include "internal/base/text.h"
#include "internal/base/uuid.h"
#include "internal/catalog/albums.h"
#include "internal/catalog/categories.h"
#include "internal/catalog/definitions.h"
#include "internal/media/decode.h"
#include "internal/media/digest.h"
#include "internal/media/original.h"
#include "internal/media/preview.h"

namespace vellora::catalog {
namespace {

// Restore refuses an archive with more entries than these. kMaxSearches is also the number of
// history rows kept after a merge.
constexpr int64_t kMaxPhotos = 250000, kMaxCategories = 500, kMaxAlbums = 10000, kMaxSearches = 20;
constexpr size_t kMaxExamples = 10, kMaxNameBytes = 1024, kMaxUnresolved = 100;
// 16 MiB, for one example image after Base64 decoding.
constexpr int64_t kExampleLimit = 16 << 20;
// Photos whose file was not found get a path in this folder. It only has to be distinct for each
// entry; nothing is written there.
constexpr char kUnresolvedFolder[] = ".vellora-unresolved";

// The path below parent with "/" separators, or "" when it is not below it.
std::string RelativeTo(std::string_view parent, std::string_view path) {
  if (parent.empty()) return "";
  // Works on the text of the paths alone, without touching the disk or following links. Below /p,
  // /p/a/b.jpg gives a/b.jpg, while /q/c.jpg gives ../q/c.jpg and so the empty string.
  std::filesystem::path relative =
      std::filesystem::path(path).lexically_relative(std::filesystem::path(parent));
  std::string text = relative.generic_string();
  if (text.empty() || text == "." || text.starts_with("..") || relative.is_absolute()) return "";
  return text;
}

// A relative path that stays inside its folder.
bool LocalPath(std::string_view relative) {
  // Backslashes are refused because some platforms take them as folder separators, which would let
  // one element hide several.
  if (relative.empty() || relative.front() == '/' || relative.find('\\') != std::string_view::npos)
    return false;
  for (const auto& element : std::filesystem::path(relative)) {
    // An empty element comes from a trailing slash, as in "a/". A path like a/../b is refused too,
    // although it would end up inside the folder.
    if (element == ".." || element == "." || element.empty()) return false;
  }
  return true;
}

// Accepts every value, to tell content after a first valid document from
// a document that is not valid at all.
struct AcceptAll {
  // Returning true tells the parser to go on, so nothing but a syntax error ends the pass early.
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(int64_t) { return true; }
  bool number_unsigned(uint64_t) { return true; }
  bool number_float(double, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(std::vector<uint8_t>&) { return true; }
  bool start_object(size_t) { return true; }
  bool key(std::string&) { return true; }
  bool end_object() { return true; }
  bool start_array(size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

Result<JsonValue> DecodeArchive(std::string_view text) {
  // Checked before parsing, so an oversized archive costs no parsing time or memory.
  if (int64_t(text.size()) > kArchiveLimit) return Fail("unsupported archive file");
  auto parsed = ParseJson(text);
  if (parsed) return parsed;
  // The second pass only picks the error message. Without strict mode it stops after the first
  // complete value: "{} x" passes and is reported as an invalid archive, while a document cut off
  // in the middle fails and keeps the parser's own error. Text nested too deeply is not parsed
  // again and keeps that error as well.
  if (!NestedTooDeeply(text)) {
    AcceptAll sax;
    if (JsonValue::sax_parse(text, &sax, nlohmann::detail::input_format_t::json,
                             /*strict=*/false)) {
      return Fail("invalid library archive");
    }
  }
  return Fail(parsed.error());
}

// Typed reads of archive fields; a wrong type is the entry's error.
bool Text(const JsonValue& object, std::string_view key, std::string& out) {
  // A missing or null field counts as success and leaves the output alone, so the caller's default
  // stands. Flag and Integer follow the same rule.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}
bool Flag(const JsonValue& object, std::string_view key, bool& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}
bool Number(const JsonValue& object, std::string_view key, double& out) {
  // Unlike the other readers, this one requires the field: missing or null is a failure. Whole
  // numbers are accepted and converted.
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return false;
  out = it->get<double>();
  return true;
}
bool Integer(const JsonValue& object, std::string_view key, int64_t& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  // A number written with a fraction, such as 1.0, is not an integer here and is refused.
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}
const JsonValue* List(const JsonValue& archive, std::string_view key) {
  // Static, because its address is returned. Otherwise the result points into the archive, which
  // must outlive it; null means that the field holds something other than a list.
  static const JsonValue kEmpty = JsonValue::array();
  auto it = archive.find(key);
  if (it == archive.end() || it->is_null()) return &kEmpty;
  return it->is_array() ? &*it : nullptr;
}

// Drops the row count of a statement where only success matters.
Status Run(Executor& tx, std::string_view sql, std::initializer_list<Arg> args) {
  auto done = tx.Run(sql, args);
  if (!done) return Fail(done.error());
  return Ok();
}

// Restores the categories and their examples; maps archive IDs to IDs in force.
Status RestoreCategories(Transaction& tx, const JsonValue& list,
                         std::map<std::string, std::string>& ids) {
  for (const JsonValue& entry : list) {
    Category c;
    const JsonValue* images = nullptr;
    bool ok = entry.is_object() && Text(entry, "id", c.id) && Text(entry, "name", c.name) &&
              Text(entry, "query", c.query) && Number(entry, "clip", c.clip) &&
              Number(entry, "siglip", c.siglip);
    if (ok) {
      auto it = entry.find("images");
      if (it != entry.end() && !it->is_null()) images = &*it;
      ok = !images || (images->is_array() && images->size() <= kMaxExamples);
    }
    // A repeated archive ID is refused, since photos that refer to it could mean either entry.
    if (!ok || !ValidID(c.id) || ids.contains(c.id) || !validCategory(c))
      return Fail("invalid category in archive");
    // Categories are matched by lower-cased name and not by ID, so "Signs" in the archive updates
    // an existing "signs".
    auto existing =
        tx.QueryRow("SELECT id FROM categories WHERE name_key = ?", {LowerCase(c.name)});
    std::string id;
    if (existing) {
      id = existing->Text(0);
      // The name and position already in the catalog stay as they are.
      if (auto s = Run(tx, "UPDATE categories SET query = ?, clip = ?, siglip = ? WHERE id = ?",
                       {c.query, c.clip, c.siglip, id});
          !s) {
        return s;
      }
    } else if (!existing.error().IsNotFound()) {
      return Fail(existing.error());
    } else {
      id = NewUUID();
      // The new category goes to the end: after a highest position of 4 it gets 5. In an empty
      // table max is NULL, and so is NULL + 1, which ifnull turns into 0.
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
    // Examples are replaced, not merged, so an archive category without images leaves the existing
    // one with no examples.
    if (auto s = Run(tx, "DELETE FROM examples WHERE category_id = ?", {id}); !s) return s;
    if (!images) continue;
    for (const JsonValue& image : *images) {
      std::string name, data64;
      if (!image.is_object() || !Text(image, "name", name) || !Text(image, "data", data64)) {
        return Fail("invalid category example in archive");
      }
      name = BaseName(name);
      // Bounds the encoded length before any decoding. For 16777216 bytes this allows 5592406
      // groups of 4 characters, 22369624 in all. Those groups could hold 16777218 bytes, so the
      // exact size is checked again once decoded.
      if (!media::Supported(name) || int64_t(data64.size()) > (kExampleLimit / 3 + 1) * 4) {
        return Fail("invalid category example in archive");
      }
      auto data = DecodeBase64(data64);
      if (!data || int64_t(data->size()) > kExampleLimit)
        return Fail("invalid category example in archive");
      // The decoded image is thrown away; this only makes sure that the data can be read as an
      // image before it is stored.
      if (auto decoded = media::Decode(*data, name); !decoded) return Fail(decoded.error());
      if (auto s = Run(tx, "INSERT INTO examples (id, category_id, name, data) VALUES (?, ?, ?, ?)",
                       {NewUUID(), id, name, AsBlob(*data)});
          !s) {
        return s;
      }
    }
  }
  return Ok();
}

// A photo entry's file below the parent, when it is there with the same bytes.
struct Resolved {
  std::string path;
  // Only name, size, modified and metadata are filled in.
  Photo file;
  std::string thumbnail;
};
std::optional<Resolved> Resolve(const Context& ctx, const Root& parent, const TransferPhoto& entry,
                                bool photo_kit) {
  // Decided without touching the disk: with no digest there would be nothing to compare, and a
  // path that leaves the folder must not be read. Every failure in this function means "not found"
  // instead of an error, so one unreadable file does not stop the whole restore.
  if (photo_kit || entry.sha256.empty() || !LocalPath(entry.relative)) return std::nullopt;
  std::string path = JoinPath(parent.path, entry.relative);
  media::FileInfo info;
  auto bytes = media::Read(ctx, path, &info);
  // A different file may lie at the same relative path; only equal content makes it this photo.
  if (!bytes || media::SHA(*bytes) != entry.sha256) return std::nullopt;
  auto decoded = media::Decode(*bytes, path, {.preview_edge = media::kThumbnailEdge});
  if (!decoded) return std::nullopt;
  auto thumbnail = media::Preview(*decoded, media::kThumbnailEdge);
  if (!thumbnail) return std::nullopt;
  return Resolved{.path = path,
                  .file = {.name = BaseName(path),
                           .size = info.size,
                           .modified = info.modified,
                           .metadata = decoded->metadata},
                  .thumbnail = std::move(*thumbnail)};
}

Status RestorePhotos(const Context& ctx, Transaction& tx, const JsonValue& list, const Root& parent,
                     const std::map<std::string, std::string>& categories,
                     std::map<std::string, std::string>& ids, TransferResult& result) {
  // Adds the parent as a root inside the same transaction; each photo is linked to it below.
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
  if (!insert) return Fail(insert.error());
  auto link = tx.Prepared(
      "INSERT INTO root_photos (root_id, photo_id, relative, seen, present) VALUES "
      "(?, ?, ?, '', ?) "
      "ON CONFLICT (root_id, photo_id) DO UPDATE SET relative = excluded.relative, "
      "present = excluded.present");
  if (!link) return Fail(link.error());
  for (const JsonValue& item : list) {
    // Checked for every entry, since each may read and decode a whole file.
    if (auto s = ctx.Err(); !s) return s;
    TransferPhoto entry;
    bool photo_kit = false;
    bool ok = item.is_object() && Text(item, "id", entry.id) && Text(item, "name", entry.name) &&
              Text(item, "relative", entry.relative) && Text(item, "sha256", entry.sha256) &&
              Text(item, "category", entry.category) && Flag(item, "manual", entry.manual) &&
              Flag(item, "photoKit", photo_kit) && Integer(item, "processed", entry.processed);
    // As with categories, a repeated ID would make album references ambiguous.
    if (!ok || !ValidID(entry.id) || ids.contains(entry.id) || entry.name.empty() ||
        entry.name.size() > kMaxNameBytes) {
      return Fail("invalid photo entry in archive");
    }
    std::string name = entry.name;
    // Turns the separators around first, so that BaseName also reduces a name like dir\a.jpg to
    // a.jpg.
    std::replace(name.begin(), name.end(), '\\', '/');
    name = BaseName(name);
    // Stays unset for a photo without a category. A category that is named must have been restored
    // before, or the whole restore fails.
    std::optional<std::string> category;
    if (!entry.category.empty()) {
      auto mapped = categories.find(entry.category);
      if (mapped == categories.end()) return Fail("archive category reference missing");
      category = mapped->second;
    }
    auto resolved = Resolve(ctx, parent, entry, photo_kit);
    // These starting values describe a photo without a file and are overwritten once one is found.
    std::string path, relative, metadata = media::MetadataJson({}), status = "unavailable";
    int64_t size = 0, modified = 0;
    if (resolved) {
      path = resolved->path;
      name = resolved->file.name;
      size = resolved->file.size;
      modified = resolved->file.modified;
      metadata = media::MetadataJson(resolved->file.metadata);
      status = "ready";
      relative = entry.relative;
    } else {
      // IDs are unique within the archive, so the placeholder paths are too. Restoring again below
      // the same parent gives the same path and updates the row instead of adding another.
      path = JoinPath(JoinPath(parent.path, kUnresolvedFolder), entry.id);
      ++result.missing;
      // The count covers every missing photo, the list of names just the first 100.
      if (result.unresolved.size() < kMaxUnresolved) result.unresolved.push_back(name);
    }
    // The path is bound twice, once as the path and once as the key that conflicts are detected
    // on.
    auto stored = insert->Text({entry.id, path, path, name, size, modified, entry.sha256, status,
                                metadata, entry.processed, category, entry.manual});
    if (!stored) return Fail(stored.error());
    std::string id = std::move(*stored);
    // May differ from the archive's ID when the path was already known, so albums have to go
    // through this map.
    ids[entry.id] = id;
    // An unresolved photo is linked as well, with an empty relative path and marked as not
    // present.
    if (auto linked = link->Run({source->id, id, relative, resolved.has_value()}); !linked) {
      return Fail(linked.error());
    }
    if (resolved) {
      if (auto s = Run(tx,
                       "INSERT INTO thumbs (photo_id, data) VALUES (?, ?) "
                       "ON CONFLICT (photo_id) DO UPDATE SET data = excluded.data",
                       {id, AsBlob(resolved->thumbnail)});
          !s) {
        return s;
      }
    }
    // Counts unresolved photos too; result.missing is the part of them without a file.
    ++result.photos;
  }
  return Ok();
}

Status RestoreAlbums(Transaction& tx, const JsonValue& list,
                     const std::map<std::string, std::string>& photos) {
  for (const JsonValue& entry : list) {
    std::string name;
    // For an entry that is not an object the iterator is only a placeholder; the next check
    // refuses the entry before it is used.
    auto members = entry.is_object() ? entry.find("photos") : entry.end();
    if (!entry.is_object() || !Text(entry, "name", name) || !ValidateName(name)) {
      return Fail("invalid album name in archive");
    }
    // Setting the name to itself changes nothing, but makes a conflict count as an update. With DO
    // NOTHING, RETURNING would yield no row and the existing album's ID would be lost.
    auto album = tx.QueryRow(
        "INSERT INTO albums (id, name, name_key) VALUES (?, ?, ?) "
        "ON CONFLICT (name_key) DO UPDATE SET name = albums.name RETURNING id",
        {NewUUID(), name, LowerCase(name)});
    if (!album) return Fail(album.error());
    std::string album_id = album->Text(0);
    // The album has been created by now, so one without members is kept as an empty album.
    if (members == entry.end() || members->is_null()) continue;
    if (!members->is_array()) return Fail("archive album refers to an unknown photo");
    // Members are added to those the album already has, and a photo that is already in it is
    // skipped.
    auto add = tx.Prepared("INSERT OR IGNORE INTO album_photos (album_id, photo_id) VALUES (?, ?)");
    if (!add) return Fail(add.error());
    for (const JsonValue& member : *members) {
      auto mapped = member.is_string() ? photos.find(member.get<std::string>()) : photos.end();
      // A reference that cannot be mapped fails the restore instead of leaving the album silently
      // incomplete.
      if (mapped == photos.end()) return Fail("archive album refers to an unknown photo");
      if (auto added = add->Run({album_id, mapped->second}); !added) return Fail(added.error());
    }
  }
  return Ok();
}

Status RestoreHistory(Transaction& tx, const JsonValue& list) {
  for (const JsonValue& entry : list) {
    std::string text;
    int64_t at = 0;
    // History is treated more leniently than the rest: a malformed, empty or overlong entry is
    // skipped, not reported.
    if (!entry.is_object() || !Text(entry, "text", text) || !Integer(entry, "at", at)) continue;
    if (text.empty() || text.size() > 2048) continue;
    // A search present on both sides stays one row with the later of the two times.
    if (auto s = Run(tx,
                     "INSERT INTO history (id, query, at) VALUES (?, ?, ?) "
                     "ON CONFLICT (query) DO UPDATE SET at = max(history.at, excluded.at)",
                     {NewUUID(), text, at});
        !s) {
      return s;
    }
  }
  // Trims after merging, so the newest searches remain whichever side they came from; the ID
  // settles equal times.
  return Run(
      tx,
      "DELETE FROM history WHERE id NOT IN (SELECT id FROM history ORDER BY at DESC, id LIMIT ?)",
      {kMaxSearches});
}

}  // namespace

Result<Transfer> BuildTransfer(Store& store, std::string_view parent, const Context& ctx) {
  Transfer transfer;
  auto categories = Categories(store, ctx);
  if (!categories) return Fail(categories.error());
  for (auto& category : *categories) {
    // The examples are loaded category by category and attached here, ready for WriteTransfer.
    auto examples = Examples(store, category.id);
    if (!examples) return Fail(examples.error());
    category.examples = std::move(*examples);
    transfer.categories.push_back(std::move(category));
  }
  auto photos = Selection(store, {});
  if (!photos) return Fail(photos.error());
  for (const auto& p : *photos) {
    // A photo outside the parent gets an empty relative path. Its entry still travels, but Resolve
    // will not look for a file.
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
    // The fixed order makes an unchanged album come out the same each time.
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

void WriteTransfer(JsonWriter& w, const Transfer& t) {
  // Restore accepts schema 1 and nothing else, so a change of format has to be made on both sides.
  w.BeginObject().Key("schema").Int(1).Key("categories").BeginArray();
  for (const auto& c : t.categories) {
    w.BeginObject().Key("id").String(c.id).Key("name").String(c.name).Key("query").String(c.query);
    w.Key("clip").Number(c.clip).Key("siglip").Number(c.siglip).Key("count").Int(c.count);
    // The images go under "images", which is the key RestoreCategories reads; "examples" and
    // "count" are not read back.
    w.Key("examples").Null();
    if (!c.examples.empty()) {
      w.Key("images").BeginArray();
      for (const auto& e : c.examples) {
        // A view of the stored bytes, without a copy, used only while the category is alive.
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
    // Empty fields are left out. Reading a missing one leaves the empty default, so the entry
    // comes back the same.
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

Result<TransferResult> Restore(Store& store, std::string_view archive, const Root& parent,
                               const Context& ctx) {
  auto json = DecodeArchive(archive);
  if (!json) return Fail(json.error());
  // A list that is missing or null counts as empty; one of the wrong type gives a null pointer, as
  // does an archive that is not an object, and all of these end in the one error below.
  const JsonValue* categories = json->is_object() ? List(*json, "categories") : nullptr;
  const JsonValue* photos = json->is_object() ? List(*json, "photos") : nullptr;
  const JsonValue* albums = json->is_object() ? List(*json, "albums") : nullptr;
  const JsonValue* history = json->is_object() ? List(*json, "history") : nullptr;
  auto schema = json->is_object() ? json->find("schema") : json->end();
  // Everything here is checked before the transaction begins, so an archive refused for its
  // version or size never touches the catalog. The type of schema has to be tested before its
  // value is read.
  if (!categories || !photos || !albums || !history || schema == json->end() ||
      !schema->is_number_integer() || schema->get<int64_t>() != 1 ||
      int64_t(photos->size()) > kMaxPhotos || int64_t(categories->size()) > kMaxCategories ||
      int64_t(albums->size()) > kMaxAlbums || int64_t(history->size()) > kMaxSearches) {
    return Fail("unsupported library archive version or size");
  }
  auto tx = store.Begin(ctx);
  if (!tx) return Fail(tx.error());
  TransferResult result;
  std::map<std::string, std::string> category_ids, photo_ids;
  if (auto s = RestoreCategories(*tx, *categories, category_ids); !s) return Fail(s.error());
  // Without photos the step is skipped, so the parent is not added as a root. The photo map then
  // stays empty, and any album that lists a member fails.
  if (!photos->empty()) {
    if (auto s = RestorePhotos(ctx, *tx, *photos, parent, category_ids, photo_ids, result); !s)
      return Fail(s.error());
  }
  if (auto s = RestoreAlbums(*tx, *albums, photo_ids); !s) return Fail(s.error());
  if (auto s = RestoreHistory(*tx, *history); !s) return Fail(s.error());
  // The result is handed out only after the commit, so its counts describe what was stored.
  if (auto s = tx->Commit(); !s) return Fail(s.error());
  return result;
}

}  // namespace vellora::catalog
