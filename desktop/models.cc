/*
 * Manages model packs for the desktop app: it installs them from a ZIP or a download, loads,
 * switches and removes them, reports their state and starts re-indexing. Both install paths meet
 * in one job body that fetches the archive if needed, unpacks it through vision::Install and hands
 * the pack to activate. Switching packs and loading the saved one at start go through loadPack,
 * which validates the folder first and then also ends in activate. There the encoder is opened,
 * the catalog moved to the pack's vector space and the service's shared model snapshot replaced,
 * in that order, so a failure leaves the previous model in use.
 */
#include "desktop/models.h"

#include <algorithm>
#include <filesystem>

#include "desktop/files.h"
#include "desktop/records.h"
#include "desktop/releases.h"
#include "internal/base/files.h"
#include "internal/catalog/embeddings.h"
#include "internal/library/indexing.h"

namespace vellora::desktop {
namespace {

// Exactly 64 characters, each 0-9 or a-f: the digest form that names a
// pack's folder.
bool ValidPackID(std::string_view id) {
  // The ID is joined to the models folder to form a path, also the one RemoveModel deletes
  // recursively. Fixing the length and the letters keeps out slashes, dots and the empty string.
  return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Gates both the downloadable list in Models and the request in DownloadModel, so a family offered
// by the one is accepted by the other.
bool Releasable(std::string_view model) { return model == "clip" || model == "siglip2"; }

// Settings key of what the last check of the active pack saw of its members
// (vision::Pack::verified).
constexpr std::string_view kVerifiedKey = "model-verified";

}  // namespace

// The resume handlers capture this, so the object must live for as long as the service may resume
// jobs.
ModelCommands::ModelCommands(Service& service) : service_(service) {
  // An index job has no target to restore, so resuming it is the same as asking for a new one.
  service_.AddResumable(job_kind::kIndex,
                        [this](const Context&, const catalog::Job&) { return Reindex(); });
  // The target is the JSON that install stored, so "clip" was saved with its quotes and has to be
  // parsed back into a plain string.
  service_.AddResumable(job_kind::kModelDownload, [this](const Context&, const catalog::Job& job) {
    auto target = ParseJson(job.target);
    // The lambda has no declared return type, so the failures are wrapped to give the same type as
    // DownloadModel returns.
    if (!target) return Result<catalog::Job>(Fail(target.error()));
    std::string model;
    if (auto s = bridge::FromJson(*target, model); !s) return Result<catalog::Job>(Fail(s.error()));
    // Going through the public command repeats the family and key checks, which matters if the
    // build changed since the job was stored.
    return DownloadModel(model);
  });
}

void ModelCommands::Register(bridge::Commands& commands) {
  commands.Add("Models", this, &ModelCommands::Models);
  commands.Add("ImportModel", this, &ModelCommands::ImportModel);
  commands.Add("DownloadModel", this, &ModelCommands::DownloadModel);
  commands.Add("UseModel", this, &ModelCommands::UseModel);
  commands.Add("RemoveModel", this, &ModelCommands::RemoveModel);
  commands.Add("Reindex", this, &ModelCommands::Reindex);
  // The exposed name differs from the method's: callers ask for IndexFill, the C++ side calls
  // Filling.
  commands.Add("IndexFill", this, &ModelCommands::Filling);
}

std::string ModelCommands::modelDir() const { return JoinPath(service_.dir(), "models"); }

// Builds the whole status afresh from the catalog, the active snapshot, the release table and the
// models folder. A catalog or coverage error fails the call, while a folder that cannot be read
// just gives a shorter list of packs.
Result<ModelStatus> ModelCommands::Models(const Context& ctx) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  const PackSettings& packs = service_.env.packs;
  ModelStatus status;
  std::string space;
  // Pointers are stored, not copies, so the descriptors must outlive the status.
  for (const auto& descriptor : vision::Models()) status.models.push_back(&descriptor);
  // ID, family and space are read from one snapshot, so a model replaced meanwhile cannot mix
  // values of two packs. Without a model, space stays empty and the coverage query still runs.
  if (auto model = service_.Model()) {
    status.pack = model->pack().id;
    status.active = model->pack().manifest.model;
    space = model->pack().space;
  }
  status.error = service_.ModelError();
  status.configured = packs.Configured();
  status.version = std::string(kVersionText);
  auto coverage = catalog::IndexCoverage(**db, space);
  if (!coverage) return Fail(coverage.error());
  status.ready = coverage->eligible;
  status.indexed = coverage->indexed;

  const std::string dir = modelDir();
  for (const auto* descriptor : status.models) {
    if (!Releasable(descriptor->id)) continue;
    std::string model(descriptor->id);
    status.downloadable.push_back(model);
    auto release = packs.releases.find(model);
    // The same match in download() selects the resumable path, so progress is listed just for
    // downloads that could continue. A family without a table entry stays in downloadable but has
    // no progress.
    if (release == packs.releases.end() || !release->second.Matches(packs.Address(model))) continue;
    if (auto progress = release->second.Progress(dir))
      status.downloads.emplace(model, std::move(*progress));
  }

  std::error_code ec;
  // The error-code overloads keep a missing folder from throwing: the loop is then skipped and the
  // installed list stays empty. An error while advancing ends the list at what was found so far.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Working folders such as ".install-..." fail the name test, and a symbolic link is passed
    // over even when it points at a directory.
    if (!ValidPackID(name) || !it->is_directory(ec) || it->is_symlink(ec)) continue;
    auto text = smallFile(JoinPath(it->path().string(), "manifest.json"), vision::kManifestLimit);
    // An unreadable manifest drops this one pack from the list instead of failing the whole
    // status; the same goes for one that does not parse.
    if (!text) continue;
    auto manifest = vision::ParseManifest(*text);
    if (!manifest) continue;
    InstalledModel installed{.id = name, .kind = manifest->model};
    // Sizes come from the manifest, not from the disk: members listed with 300 and 700 bytes give
    // 1000 even if a file is missing.
    for (const auto& [member, file] : manifest->files) installed.bytes += file.bytes;
    status.installed.push_back(std::move(installed));
  }
  // Directory iteration has no defined order, so sorting by ID keeps the list the same between
  // calls.
  std::sort(status.installed.begin(), status.installed.end(),
            [](const InstalledModel& a, const InstalledModel& b) { return a.id < b.id; });
  return status;
}

std::optional<IndexFill> ModelCommands::Filling() {
  const library::VectorIndex::Filling filling = service_.IndexFilling();
  // An empty space fills at once: there is nothing to wait for.
  if (filling.total <= 0) return std::nullopt;
  // Capping read at total keeps the fraction at one or below: 1050 rows read of 1000 is reported
  // as 1000 of 1000.
  return IndexFill{.read = std::min(filling.read, filling.total), .total = filling.total};
}

Result<std::optional<catalog::Job>> ModelCommands::ImportModel() {
  // What would refuse the install refuses it before the user picks a file.
  if (!service_.env.packs.Configured()) return Fail("this build has no model signing trust key");
  // This holds just for the moment of asking. A job may still start while the dialog is open, and
  // then StartJob decides the outcome.
  if (service_.JobRunning()) return Fail("another library job is running");
  shell::Dialog dialog{.kind = shell::Dialog::Kind::kOpenFile,
                       .title = "Install a Vellora model ZIP",
                       .filters = {{.name = "Model packs", .patterns = {"*.zip"}}}};
  auto chosen = service_.Pick(Context(), dialog);
  if (!chosen) return Fail(chosen.error());
  // Closing the dialog without a choice is a success without a job, not an error.
  if (chosen->empty()) return std::nullopt;
  return Optional(install(chosen->front(), ""));
}

Result<catalog::Job> ModelCommands::DownloadModel(const std::string& model) {
  // Refused before StartJob, so an unknown family gives a direct error and no failed job.
  if (!Releasable(model)) return Fail("unknown model");
  return install("", model);
}

// An empty zip_path is what selects the download; model is then the family to fetch. The path and
// the model are captured by copy because the job body may run after this call has returned.
Result<catalog::Job> ModelCommands::install(const std::string& zip_path, const std::string& model) {
  // ImportModel has checked this already, but DownloadModel arrives here without having done so.
  if (!service_.env.packs.Configured()) return Fail("this build has no model signing trust key");
  // The two kinds differ in recovery: the constructor registers a resume handler for downloads and
  // none for picked ZIPs.
  std::string_view kind = zip_path.empty() ? job_kind::kModelDownload : job_kind::kModel;
  return service_.StartJob(
      kind, JsonValue(model),
      [this, zip_path, model](const Context& ctx, catalog::Store& db, catalog::Job& job,
                              const library::Progress& progress) -> Status {
        std::string archive = zip_path;
        bool resumable = false;
        // A plain download is removed whatever happens; a resumable one stays
        // until its pack is installed, so a later attempt continues it.
        struct Cleanup {
          // Both members are references because download() fills in archive and resumable after
          // this object is built; copies would still hold the starting values when the destructor
          // runs.
          const std::string& path;
          const bool& keep;
          // Stays false for a picked ZIP, so the user's own file is not deleted.
          bool active = false;
          ~Cleanup() {
            if (active && !keep) (void)RemoveFile(path);
          }
        } cleanup{archive, resumable};
        if (zip_path.empty()) {
          if (auto s = download(ctx, model, job, progress, archive, resumable); !s) return s;
          // Set after a successful download, when archive names a file this job owns. A failed one
          // returns above with nothing to remove here.
          cleanup.active = true;
        }
        // The counters still hold MiB from the download; the install reports text alone, so they
        // would otherwise stand beside unrelated messages.
        job.total = 0;
        job.processed = 0;
        const PackSettings& packs = service_.env.packs;
        auto pack = vision::Install(ctx, archive, modelDir(), packs.public_key, model,
                                    [&](const std::string& text) {
                                      job.detail = text;
                                      progress();
                                    });
        if (!pack) return Fail(pack.error());
        // The pack is in its own folder by now, so the archive can go even if activate fails next;
        // UseModel can load the pack without it.
        if (resumable) (void)RemoveFile(archive);
        job.detail = "Loading image and text encoders";
        progress();
        return activate(ctx, db, *pack, job);
      });
}

// Hands back its results through archive and resumable, which the caller's cleanup reads. Both are
// meaningful once Ok is returned.
Status ModelCommands::download(const Context& ctx, const std::string& model, catalog::Job& job,
                               const library::Progress& progress, std::string& archive,
                               bool& resumable) {
  const PackSettings& packs = service_.env.packs;
  std::string url = packs.Address(model);
  if (url.empty()) return Fail("unknown model");
  if (auto s = MakeDirs(modelDir()); !s) return s;
  auto report = [&](int64_t received_mib, int64_t total_mib) {
    job.detail = "Downloading model · MiB";
    job.total = total_mib;
    job.processed = received_mib;
    progress();
  };
  auto release = packs.releases.find(model);
  if (release != packs.releases.end() && release->second.Matches(url)) {
    resumable = true;
    // This callback counts bytes, and shifting by 20 turns them into whole MiB, rounded down:
    // 5767168 bytes, or 5.5 MiB, shows as 5. The plain download below takes report directly.
    auto path = release->second.Download(
        ctx, url, modelDir(),
        [&](int64_t received, int64_t total) { report(received >> 20, total >> 20); },
        packs.client);
    if (!path) return Fail(path.error());
    archive = *path;
    return Ok();
  }
  auto path = vision::Download(ctx, url, modelDir(), report, packs.client);
  if (!path) return Fail(path.error());
  archive = *path;
  return Ok();
}

// The ID is checked inside the job by loadPack, so a malformed one shows up as a failed job rather
// than a refused call.
Result<catalog::Job> ModelCommands::UseModel(const std::string& pack_id) {
  return service_.StartJob(job_kind::kModel, JsonValue(pack_id),
                           [this, pack_id](const Context& ctx, catalog::Store& db,
                                           catalog::Job& job, const library::Progress& progress) {
                             job.detail = "Verifying and loading model";
                             progress();
                             return loadPack(ctx, db, pack_id, job);
                           });
}

void ModelCommands::ClearLeftovers() {
  (void)vision::ClearInstallLeftovers(modelDir());
  (void)vision::ClearDownloadLeftovers(modelDir());
}

// Returns silently when the catalog cannot be opened or no usable ID is saved. After RemoveModel
// has cleared the setting, the empty value fails ValidPackID and no job starts.
void ModelCommands::LoadSavedPack() {
  auto store = service_.Catalog(Context());
  if (!store) return;
  std::string saved = catalog::Get(**store, Context(), "model").value_or("");
  if (!ValidPackID(saved)) return;
  (void)service_.StartJob(job_kind::kModel, JsonValue(nullptr),
                          [this, saved](const Context& ctx, catalog::Store& db, catalog::Job& job,
                                        const library::Progress& progress) {
                            job.detail = "Verifying installed model";
                            progress();
                            Status loaded = loadPack(ctx, db, saved, job);
                            // Nobody asked for this job, so the reason is also kept on the
                            // service, where Models picks it up.
                            if (!loaded) service_.SetModelError(loaded.error().message());
                            return loaded;
                          });
}

Status ModelCommands::loadPack(const Context& ctx, catalog::Store& db, const std::string& pack_id,
                               catalog::Job& job) {
  // Must come before the ID is joined into a path.
  if (!ValidPackID(pack_id)) return Fail("invalid pack ID");
  // Members unchanged since they were last checked are not read again: a
  // pack of gigabytes would otherwise keep the model from the user for many
  // seconds at every start.
  std::string verified = catalog::Get(db, ctx, kVerifiedKey).value_or("");
  auto pack = vision::ValidateDirectory(ctx, JoinPath(modelDir(), pack_id),
                                        service_.env.packs.public_key, verified);
  if (!pack) return Fail(pack.error());
  // A sound pack copied into a folder with another valid name is refused here; otherwise the saved
  // ID and the loaded pack could disagree.
  if (pack->id != pack_id) return Fail("pack directory does not match its signed manifest");
  return activate(ctx, db, *pack, job);
}

Status ModelCommands::activate(const Context& ctx, catalog::Store& db, const vision::Pack& pack,
                               catalog::Job& job) {
  // An opener set by a test takes the place of the runtime library. Opening comes first because it
  // can fail without having changed anything.
  auto encoder = open_encoder_ ? open_encoder_(ctx, pack)
                               : vision::OpenEncoder(ctx, service_.env.packs.runtime_path, pack);
  if (!encoder) return Fail(encoder.error());
  // Losing the record only costs the next start a full check; a start that
  // trusted every file has nothing new to write.
  if (!pack.verified.empty() && catalog::Get(db, ctx, kVerifiedKey).value_or("") != pack.verified) {
    (void)catalog::Set(db, ctx, kVerifiedKey, pack.verified);
  }
  // The catalog is switched before the snapshot. If that fails, the new encoder is closed and the
  // old model stays active on both sides.
  if (auto s = catalog::SwitchSpace(db, pack.id, pack.space); !s) {
    (void)(*encoder)->Close();
    return s;
  }
  // No step after this can fail. Holders of the old shared pointer keep a working model until they
  // let go of it.
  service_.ReplaceModel(std::make_shared<const ActiveModel>(std::move(*encoder), pack));
  job.total = 1;
  job.processed = 1;
  job.detail = "Model ready: " + std::string(pack.descriptor->name);
  return Ok();
}

Status ModelCommands::RemoveModel(const Context& ctx, const std::string& pack_id) {
  return service_.IdleChange(ctx, [&](catalog::Store& db) -> Status {
    if (!ValidPackID(pack_id)) return Fail("invalid pack ID");
    auto active = service_.Model();
    if (active && pack_id == active->pack().id) {
      // Clearing the saved ID comes first: if the write fails, the model is still active and its
      // files are untouched.
      if (auto s = catalog::Set(db, ctx, "model", ""); !s) return s;
      // Drops this function's own reference, so it does not keep the old model alive while the
      // files are deleted.
      active.reset();
      service_.ReplaceModel(nullptr);
    }
    std::error_code ec;
    // A folder that does not exist is no error for remove_all, so removing the same pack twice
    // succeeds.
    std::filesystem::remove_all(JoinPath(modelDir(), pack_id), ec);
    if (ec) return Fail("remove " + JoinPath(modelDir(), pack_id) + ": " + ec.message());
    return Ok();
  });
}

Result<catalog::Job> ModelCommands::Reindex() {
  return service_.StartJob(job_kind::kIndex, JsonValue(nullptr),
                           [this](const Context& ctx, catalog::Store& db, catalog::Job& job,
                                  const library::Progress& progress) -> Status {
                             // Pack changes are jobs themselves, so this snapshot stays the active
                             // model for the whole run; commands read their own meanwhile.
                             auto model = service_.Model();
                             // Checked when the job runs, so a missing model is reported as a
                             // failed job and not by the call itself.
                             if (!model) return Fail("install a model before indexing");
                             job.detail = "Encoding category descriptions";
                             progress();
                             // The category rules are prepared with this model's encoder and the
                             // same encoder is passed to library::Reindex, so both sides of a
                             // comparison come from one model.
                             auto rules = service_.reviews.Rules(ctx, db, model->encoder());
                             if (!rules) return Fail(rules.error());
                             Status indexed =
                                 library::Reindex(ctx, db, model->encoder(), (*rules)->rules, job,
                                                  progress, &service_.reviews.vectors());
                             // Added after success alone, so a failure's own message is not mixed
                             // with the note.
                             if (indexed) library::NoteSkippedExamples(job, (*rules)->skipped);
                             return indexed;
                           });
}

// ---- PackSettings ----

Result<PackSettings> PackSettings::Built() {
  PackSettings settings;
  settings.public_key = std::string(vision::PackPublicKey());
  settings.download_base = VELLORA_DOWNLOAD_BASE;
  // The table is a build macro parsed at run time, so a malformed one surfaces here. An empty
  // object is accepted and leaves releases empty, which makes Address return nothing for each
  // family.
  auto table = ParseJson(VELLORA_RELEASES_JSON);
  if (!table || !table->is_object()) return Fail("invalid built-in model download table");
  for (auto it = table->begin(); it != table->end(); ++it) {
    vision::DownloadSpec spec;
    auto s = bridge::RecordReader(it.value())
                 .Required("filename", spec.filename)
                 .Required("sha256", spec.sha256)
                 .Required("bytes", spec.bytes)
                 .Required("installedBytes", spec.installed_bytes)
                 .Finish();
    // The key is put into the message so that a bad entry can be found among several.
    if (!s) return Fail(s.error().Wrap("model download table: " + it.key()));
    settings.releases.emplace(it.key(), std::move(spec));
  }
  return settings;
}

bool PackSettings::Configured() const { return vision::ValidPublicKey(public_key); }

// Joins the base, "/models/" and the file name, as in "/models/clip.zip" for clip. An empty result
// means no table entry or no download base, and download() turns it into "unknown model".
std::string PackSettings::Address(std::string_view model) const {
  auto release = releases.find(model);
  if (release == releases.end() || download_base.empty()) return "";
  return download_base + "/models/" + release->second.filename;
}

}  // namespace vellora::desktop
