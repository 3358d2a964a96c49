#include "internal/library/sidecars.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "internal/base/json.h"
#include "internal/base/json_value.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/tags.h"
#include "internal/media/original.h"

namespace vellora::library {
namespace {

constexpr char kCategoryRoot[] = "Vellora|Category|";
constexpr char kTagRoot[] = "Vellora|Tag|";

void AddOnce(std::vector<std::string>& list, std::string value) {
  if (value.empty() || std::find(list.begin(), list.end(), value) != list.end()) return;
  list.push_back(std::move(value));
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// What tells a sidecar's edits apart: its size and modification time, or
// "-" when the photo has none.
std::string Fingerprint(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "-";
  const int64_t modified = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return std::to_string(st.st_size) + ":" + std::to_string(modified);
}

// Where the photo's sidecar is: where the program last wrote it while that
// is still one of the photo's two sidecar names and there (so that a second
// photo of the same stem arriving later does not move it), else as the
// folder decides.
std::string SidecarOf(const std::string& photo_path, const std::string& recorded) {
  const std::string beside =
      media::SidecarPath(photo_path, [](const std::string&) { return false; });
  if (!recorded.empty() && (recorded == beside || recorded == photo_path + ".xmp") &&
      Exists(recorded)) {
    return recorded;
  }
  return media::SidecarPath(photo_path);
}

// The revision of a photo's "xmp" tags: its bytes and its sidecar as read.
std::string KeywordRevision(std::string_view digest, const std::string& photo_path) {
  return "xmp-v1 " + std::string(digest) + " " + Fingerprint(media::SidecarPath(photo_path));
}

}  // namespace

Result<SidecarOptions> LoadSidecarOptions(catalog::Store& store, const Context& ctx) {
  auto stored = catalog::Get(store, ctx, kSidecarOptionsKey);
  if (!stored) return Fail(stored.error());
  SidecarOptions options;
  if (stored->empty()) return options;
  auto json = ParseJson(*stored);
  if (!json || !json->is_object()) return options;  // a damaged value counts as the defaults
  if (auto it = json->find("write"); it != json->end() && it->is_boolean()) {
    options.write = it->get<bool>();
  }
  if (auto it = json->find("read"); it != json->end() && it->is_boolean()) {
    options.read = it->get<bool>();
  }
  return options;
}

Status SaveSidecarOptions(catalog::Store& store, const Context& ctx,
                          const SidecarOptions& options) {
  JsonWriter w;
  w.BeginObject().Key("write").Bool(options.write).Key("read").Bool(options.read).EndObject();
  auto json = std::move(w).Finish();
  if (!json) return Fail(json.error());
  return catalog::Set(store, ctx, kSidecarOptionsKey, *json);
}

media::KeywordUpdate KeywordsOf(const catalog::KeywordPhoto& photo) {
  media::KeywordUpdate update;
  if (!photo.category.empty()) {
    AddOnce(update.subjects, photo.category);
    AddOnce(update.hierarchical, kCategoryRoot + photo.category);
  }
  for (const auto& tag : photo.tags) {
    AddOnce(update.subjects, tag);
    AddOnce(update.hierarchical, kTagRoot + tag);
  }
  return update;
}

Status WriteSidecars(const Context& ctx, catalog::Store& store, catalog::Job& job,
                     const Progress& progress, const WriteSidecarsOptions& options) {
  auto photos = catalog::KeywordPhotos(store, ctx);
  if (!photos) return Fail(photos.error());
  auto records = catalog::SidecarRecords(store, ctx);
  if (!records) return Fail(records.error());
  job.total = int64_t(photos->size());
  job.detail = "Writing XMP sidecars";
  progress();
  auto fail = [&](const Error& error) {
    ++job.failed;
    job.detail = error.message();
    if (options.failed) options.failed(error);
  };
  for (const auto& photo : *photos) {
    if (auto s = ctx.Err(); !s) return s;
    ++job.processed;
    media::KeywordUpdate update = KeywordsOf(photo);
    std::vector<std::string> wanted = update.subjects;
    wanted.insert(wanted.end(), update.hierarchical.begin(), update.hierarchical.end());
    auto record = records->find(photo.id);
    const bool recorded = record != records->end();
    std::string path = SidecarOf(photo.path, recorded ? record->second.path : "");
    if (!recorded && wanted.empty()) {
      progress();
      continue;  // nothing to write, nothing to take away
    }
    if (!options.all && recorded && record->second.written == wanted &&
        (wanted.empty() || Exists(path))) {
      progress();
      continue;
    }
    auto existing = media::ReadSidecar(ctx, path);
    if (!existing && !existing.error().IsNotFound()) {
      if (existing.error().IsCancelled()) return Fail(existing.error());
      fail(existing.error());
      progress();
      continue;
    }
    std::string text = existing ? std::move(*existing) : std::string();
    if (text.empty() && wanted.empty()) {
      // Its sidecar went and nothing is to be written: the record says so,
      // so that later passes pass over the photo.
      if (auto s = catalog::RecordSidecar(store, {.photo_id = photo.id, .path = path}, ctx); !s) {
        return s;
      }
      progress();
      continue;
    }
    if (recorded) update.previous = record->second.owned;
    auto merged = media::MergeSidecar(text, update);
    if (!merged) {
      fail(merged.error().Wrap(path));
      progress();
      continue;
    }
    const bool changed = merged->packet != text;
    if (changed) {
      if (auto s = media::WriteSidecar(ctx, path, merged->packet); !s) {
        if (s.error().IsCancelled()) return s;
        fail(s.error());
        progress();
        continue;
      }
    }
    if (auto s = catalog::RecordSidecar(
            store, {.photo_id = photo.id, .path = path, .written = wanted, .owned = merged->owned},
            ctx);
        !s) {
      return s;
    }
    if (options.written) {
      options.written({.photo_id = photo.id, .path = path, .keywords = wanted, .changed = changed});
    }
    progress();
  }
  if (job.failed == 0) job.detail = "XMP sidecars written";
  return Ok();
}

Result<std::vector<std::string>> ReadKeywords(const Context& ctx, catalog::Store& store,
                                              const catalog::Photo& photo) {
  std::vector<std::string> own;
  auto record = catalog::GetSidecarRecord(store, photo.id, ctx);
  if (record) {
    own = record->owned;
  } else if (!record.error().IsNotFound()) {
    return Fail(record.error());
  }
  const std::string path = SidecarOf(photo.path, record ? record->path : "");
  std::vector<std::string> keywords;
  auto keep = [&](const std::string& keyword) {
    if (keyword.empty() || keyword.starts_with(media::kKeywordRoot)) return;
    if (std::find(own.begin(), own.end(), keyword) != own.end()) return;
    AddOnce(keywords, keyword);
  };
  auto add = [&](const media::XmpKeywords& found) {
    for (const auto& subject : found.subjects) keep(subject);
    // A hierarchical keyword ("Places|France|Paris") is the tag of its last
    // level: tags are flat names, and the programs that write hierarchies
    // put that same name in dc:subject too, so it stays one tag.
    for (const auto& levels : found.hierarchical) {
      if (levels.starts_with(media::kKeywordRoot)) continue;
      keep(levels.substr(levels.rfind('|') + 1));
    }
  };
  auto bytes = ReadOriginal(ctx, photo);
  if (!bytes) return Fail(bytes.error());
  if (std::string packet = media::EmbeddedXmp(*bytes); !packet.empty()) {
    // A photo whose embedded packet is damaged still imports; its sidecar
    // is what the program reports on, being the file users edit.
    if (auto found = media::ParseXmpKeywords(packet)) add(*found);
  }
  auto sidecar = media::ReadSidecar(ctx, path);
  if (!sidecar) {
    if (sidecar.error().IsNotFound()) return keywords;
    return Fail(sidecar.error());
  }
  auto found = media::ParseXmpKeywords(*sidecar);
  if (!found) return Fail(found.error().Wrap(path));
  add(*found);
  return keywords;
}

Status AddKeywordReading(const Context& ctx, catalog::Store& store, ImportOptions& options) {
  auto settings = LoadSidecarOptions(store, ctx);
  if (!settings) return Fail(settings.error());
  if (!settings->read) return Ok();
  // The photos whose keywords were read, with what they were read from.
  struct Read {
    std::string path;
    std::string digest;
    std::string revision;
  };
  auto read = std::make_shared<std::map<std::string, Read, std::less<>>>();
  {
    auto lease = store.Acquire(ctx);
    if (!lease) return Fail(lease.error());
    auto rows = lease->Query(
        "SELECT p.id, p.path, p.digest, t.revision FROM photos p "
        "JOIN tagged t ON t.photo_id = p.id AND t.source = ?",
        {catalog::kXmpSource});
    if (!rows) return Fail(rows.error());
    auto scanned = rows->ForEach([&](const catalog::Rows& row) {
      read->emplace(row.Text(0),
                    Read{.path = row.Text(1), .digest = row.Text(2), .revision = row.Text(3)});
    });
    if (!scanned) return Fail(scanned.error());
  }

  // Unchanged photos that the other observers pass over but whose sidecar
  // changed come to the observer only for their keywords.
  struct Forced {
    std::mutex mu;
    std::set<std::string, std::less<>> ids;
  };
  auto forced = std::make_shared<Forced>();
  ObservedPhoto inner_observed = options.observed;
  ImportObserver inner = options.observer;
  options.observed = [read, forced, inner_observed, has_inner = bool(inner)](std::string_view id) {
    const bool others_done = !has_inner || !inner_observed || inner_observed(id);
    auto it = read->find(id);
    const bool keywords_current =
        it != read->end() &&
        it->second.revision == KeywordRevision(it->second.digest, it->second.path);
    if (others_done && !keywords_current && has_inner) {
      std::lock_guard lock(forced->mu);
      forced->ids.emplace(id);
    }
    return others_done && keywords_current;
  };
  options.observer = [&store, forced, inner](const Context& photo_ctx,
                                             const catalog::Photo& photo) -> Status {
    bool only_keywords = false;
    {
      std::lock_guard lock(forced->mu);
      only_keywords = forced->ids.erase(photo.id) > 0;
    }
    if (inner && !only_keywords) {
      if (auto s = inner(photo_ctx, photo); !s) return s;
    }
    const std::string revision = KeywordRevision(photo.digest, photo.path);
    auto current = catalog::TagRevision(store, photo.id, catalog::kXmpSource, photo_ctx);
    if (!current) return Fail(current.error());
    if (*current == revision) return Ok();
    auto keywords = ReadKeywords(photo_ctx, store, photo);
    if (!keywords) return Fail(keywords.error());
    std::vector<catalog::Tag> tags;
    for (auto& keyword : *keywords) {
      tags.push_back({.name = std::move(keyword),
                      .source = std::string(catalog::kXmpSource),
                      .confidence = 1});
    }
    return catalog::ReplaceTags(store, photo.id, catalog::kXmpSource, revision, tags, photo_ctx);
  };
  return Ok();
}

}  // namespace vellora::library
