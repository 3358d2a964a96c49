#include "cmd/velloractl/control.h"

#include <cstdio>
#include <filesystem>
#include <set>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/catalog/categories.h"
#include "internal/catalog/find.h"
#include "internal/catalog/job_ends.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/restore.h"
#include "internal/catalog/statistics.h"
#include "internal/catalog/store.h"
#include "internal/library/saved_model.h"
#include "internal/library/sidecars.h"

namespace vellora::control {
namespace {

constexpr int64_t kSearchLimit = 200;

Result<std::string> Report(const Context& ctx, const std::string& dir, const std::string& what) {
  auto store = catalog::connect(dir, /*read_only=*/true);
  if (!store) return Fail(store.error());
  JsonWriter w;
  if (what == "stats") {
    auto stats = catalog::Stats(*store, ctx);
    if (!stats) return Fail(stats.error());
    // Jobs whose end the desktop program could not record yet (a full
    // disk) are shown as they ended; an unreadable list changes nothing.
    auto kept = catalog::ReadUnrecordedJobs(JoinPath(dir, catalog::kUnrecordedJobsFile));
    if (kept) catalog::OverlayUnrecorded(stats->recent, *kept);
    catalog::WriteStatistics(w, *stats);
  } else if (what == "categories") {
    auto categories = catalog::Categories(*store, ctx);
    if (!categories) return Fail(categories.error());
    catalog::WriteCategories(w, *categories);
  } else {
    return Fail("unknown subcommand");
  }
  if (auto closed = store->Close(); !closed) return Fail(closed.error());
  return std::move(w).Finish();
}

// The catalog the tool would open is there, or the user is told so: SQLite
// says only "unable to open database file", and taking the lock of a
// missing folder says "open …/library.lock: no such file or directory".
Status CatalogPresent(const std::string& dir) {
  std::error_code error;
  if (!std::filesystem::is_directory(dir, error)) {
    return Fail("no Vellora data folder at " + dir +
                "; start Vellora once, or set VELLORA_DATA_DIR to the folder it uses");
  }
  if (!std::filesystem::exists(std::filesystem::path(dir) / catalog::kDatabaseFile, error)) {
    return Fail("no Vellora catalog in " + dir + " (" + std::string(catalog::kDatabaseFile) +
                " is missing); start Vellora once to make one");
  }
  return Ok();
}

// The photos found by meaning that the text search did not find already,
// up to the limit, with the distance as their detail. A pack that cannot be
// used is said in a notice; the text matches stand on their own then.
Status AddMeaningMatches(const Context& ctx, catalog::Store& store, const std::string& dir,
                         const std::string& text, const Options& options,
                         std::vector<catalog::Found>& found) {
  if (int64_t(found.size()) >= kSearchLimit) return Ok();
  auto encoder = library::OpenSavedModel(ctx, store, dir, options.model);
  if (!encoder) {
    if (options.notice)
      options.notice("search by meaning is unavailable: " + encoder.error().message());
    return Ok();
  }
  if (!*encoder) return Ok();
  library::VectorIndex index;
  auto matches = library::FindByMeaning(ctx, store, index, **encoder, text);
  (void)(*encoder)->Close();
  if (!matches) return Fail(matches.error());
  std::set<std::string> listed;
  for (const auto& f : found) listed.insert(f.id);
  for (const auto& m : *matches) {
    if (int64_t(found.size()) >= kSearchLimit) break;
    if (listed.contains(m.id)) continue;
    auto photo = catalog::GetPhoto(store, m.id, ctx);
    if (!photo) continue;
    char distance[32];
    std::snprintf(distance, sizeof distance, "%.3f", m.distance);
    found.push_back({.id = m.id,
                     .name = photo->name,
                     .path = photo->path,
                     .match = "meaning",
                     .detail = distance});
  }
  return Ok();
}

// The console search: photos by file name, tag or recognised text, then by
// meaning when the program's active pack can be opened, one path per line
// or as JSON.
Result<std::string> Search(const Context& ctx, const std::string& dir, const std::string& text,
                           bool json, const Options& options) {
  if (auto s = CatalogPresent(dir); !s) return Fail(s.error());
  auto store = catalog::connect(dir, /*read_only=*/true);
  if (!store) return Fail(store.error());
  auto found = catalog::FindPhotos(*store, text, kSearchLimit, ctx);
  if (!found) return Fail(found.error());
  if (auto s = AddMeaningMatches(ctx, *store, dir, text, options, *found); !s) {
    (void)store->Close();
    return Fail(s.error());
  }
  if (auto closed = store->Close(); !closed) return Fail(closed.error());
  if (json) {
    JsonWriter w;
    catalog::WriteFound(w, *found);
    return std::move(w).Finish();
  }
  if (found->empty()) return Fail("no photo matches");
  std::string lines;
  for (const auto& f : *found) lines += (lines.empty() ? "" : "\n") + f.path;
  return lines;
}

// Writes every photo's XMP sidecar as the desktop program's command does,
// holding the writer lock (so never while the program runs) on a catalog of
// this build's schema, which the tool does not migrate.
Result<std::string> ExportKeywords(const Context& ctx, const std::string& dir, bool json) {
  if (auto s = CatalogPresent(dir); !s) return Fail(s.error());
  auto lock = catalog::lockWriter(dir);
  if (!lock) return Fail(lock.error());
  auto store = catalog::connect(dir, /*read_only=*/false);
  if (!store) return Fail(store.error());
  int64_t version = 0;
  {
    auto lease = store->Acquire(ctx);
    if (!lease) return Fail(lease.error());
    auto row = lease->QueryRow("PRAGMA user_version");
    if (!row) return Fail(row.error());
    version = row->Int(0);
  }
  if (version != catalog::kSchemaVersion) {
    (void)store->Close();
    return Fail("this catalog needs Vellora to open it once before its sidecars can be written");
  }
  std::vector<library::WrittenSidecar> written;
  std::vector<Error> failures;
  catalog::Job job{.kind = "sidecars"};
  Status done = library::WriteSidecars(
      ctx, *store, job, [] {},
      {.all = true,
       .written = [&](const library::WrittenSidecar& w) { written.push_back(w); },
       .failed = [&](const Error& e) { failures.push_back(e); }});
  if (auto closed = store->Close(); !closed && done) done = closed;
  if (!done) return Fail(done.error());
  int64_t changed = 0;
  for (const auto& w : written) changed += w.changed ? 1 : 0;
  if (!failures.empty()) {
    return Fail(Error::Join(failures).Wrap(std::to_string(changed) + " sidecars written, " +
                                           std::to_string(failures.size()) + " failed"));
  }
  if (json) {
    JsonWriter w;
    w.BeginObject().Key("written").BeginArray();
    for (const auto& s : written) {
      if (!s.changed) continue;
      w.BeginObject().Key("photo").String(s.photo_id).Key("path").String(s.path);
      w.Key("keywords").BeginArray();
      for (const auto& k : s.keywords) w.String(k);
      w.EndArray().EndObject();
    }
    w.EndArray().Key("unchanged").Int(int64_t(written.size()) - changed).EndObject();
    return std::move(w).Finish();
  }
  std::string lines;
  for (const auto& s : written) {
    if (!s.changed) continue;
    lines += s.path + "\n";
  }
  return lines + std::to_string(changed) + " sidecars written, " +
         std::to_string(int64_t(written.size()) - changed) + " unchanged";
}

// Whether the catalog of the data folder lets the tool answer more than its
// first three lines; no folder, no catalog or an unreadable setting: no.
bool ConsoleCommandsOn(const Context& ctx) {
  auto dir = catalog::DataDir();
  if (!dir || !CatalogPresent(*dir)) return false;
  auto store = catalog::connect(*dir, /*read_only=*/true);
  if (!store) return false;
  auto on = catalog::ConsoleCommands(*store, ctx);
  (void)store->Close();
  return on.value_or(false);
}

}  // namespace

Result<std::string> Run(const Context& ctx, const std::vector<std::string>& args,
                        const Options& options) {
  const bool help = args.size() == 1 && args[0] == "--help";
  // "search --json" reads as an unknown subcommand given --json, as the rules below say.
  const bool search = args.size() >= 2 && args[0] == "search" && args[1] != "--json" &&
                      (args.size() == 2 || (args.size() == 3 && args[2] == "--json"));
  const bool export_keywords = !args.empty() && args[0] == "export-keywords" &&
                               (args.size() == 1 || (args.size() == 2 && args[1] == "--json"));
  // Each of these is a line the three commands below would refuse; the
  // catalog's setting decides whether the tool knows them.
  if ((help || search || export_keywords) && ConsoleCommandsOn(ctx)) {
    if (help) return std::string(kHelp);
    auto dir = catalog::DataDir();
    if (!dir) return Fail(dir.error());
    if (search) return Search(ctx, *dir, args[1], args.size() == 3, options);
    return ExportKeywords(ctx, *dir, args.size() == 2);
  }
  if (args.size() != 2) return Fail(std::string(kUsage));
  auto dir = catalog::DataDir();
  if (!dir) return Fail(dir.error());
  if (args[0] == "restore-backup") {
    if (auto s = CatalogPresent(*dir); !s) return Fail(s.error());
    return catalog::RestoreBackup(ctx, *dir, args[1]);
  }
  if (args[1] == "--json") {
    if (args[0] != "stats" && args[0] != "categories") return Fail("unknown subcommand");
    if (auto s = CatalogPresent(*dir); !s) return Fail(s.error());
    return Report(ctx, *dir, args[0]);
  }
  return Fail("use --json with stats or categories");
}

}  // namespace vellora::control
