#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/bridge.h"
#include "desktop/service.h"
#include "internal/catalog/job.h"
#include "internal/vision/download.h"
#include "internal/vision/models.h"
#include "internal/vision/pack.h"

namespace vellora::desktop {

// The version text the model settings show.
inline constexpr std::string_view kVersionText = "0.1.14";

// A pack found in the model directory: its folder name, its manifest's
// model family and the sum of the sizes its manifest lists.
struct InstalledModel {
  std::string id;
  std::string kind;
  int64_t bytes = 0;
};

// What the model settings show: the known families, the active pack, why
// the saved pack failed to load, whether the build trusts a signing key,
// what can be downloaded and how far each download got, the installed
// packs, and how much of the library is indexed in the active space.
struct ModelStatus {
  std::vector<const vision::Descriptor*> models;
  std::string active;
  std::string pack;
  std::string error;
  bool configured = false;
  std::vector<std::string> downloadable;
  std::vector<InstalledModel> installed;
  std::string version;
  int64_t ready = 0;
  int64_t indexed = 0;
  std::map<std::string, vision::DownloadProgress> downloads;
};

// How far the vector index of the active space has filled: rows read of
// all it is filling with. Search and review wait for the fill to end.
struct IndexFill {
  int64_t read = 0;
  int64_t total = 0;
};

// How a verified pack's encoder is opened.
using OpenEncoderFn = std::function<Result<std::unique_ptr<vision::Encoder>>(
    const Context& ctx, const vision::Pack& pack)>;

// ModelCommands install, download, activate and remove model packs and
// re-index the library; they also load the saved pack at start-up. Pack
// changes run as jobs (or, for removal, as an idle change), so they never
// overlap a job that uses the model; each change makes a new ActiveModel
// and replaces the service's snapshot with it, while commands that still
// hold the previous one finish with it. Every method may be called from
// any thread.
class ModelCommands {
 public:
  // Registers "index" and "model-download" as resumable job kinds.
  explicit ModelCommands(Service& service);
  void Register(bridge::Commands& commands);

  Result<ModelStatus> Models(const Context& ctx);
  Result<std::optional<catalog::Job>> ImportModel();
  Result<catalog::Job> DownloadModel(const std::string& model);
  Result<catalog::Job> UseModel(const std::string& pack_id);
  Status RemoveModel(const Context& ctx, const std::string& pack_id);
  Result<catalog::Job> Reindex();
  // The fill of the vector index going on, or none. Answers at once, also
  // while the fill holds the index.
  std::optional<IndexFill> Filling();

  // Starts the "model" job that loads the pack saved in the catalog, when
  // there is one. Its failure is kept for Models to report.
  void LoadSavedPack();
  // Removes what installs and downloads that the process did not live to
  // finish left in the models folder. At start, before any job runs.
  void ClearLeftovers();

  // The folder of installed packs: the data folder's "models".
  std::string modelDir() const;

  // For tests: how encoders are opened (by default on the runtime of the
  // pack settings). Set before any command runs.
  void SetEncoderOpener(OpenEncoderFn open) { open_encoder_ = std::move(open); }

 private:
  // Installs the picked ZIP, or downloads the model's archive and installs
  // it, as a job; exactly one of the two is given.
  Result<catalog::Job> install(const std::string& zip_path, const std::string& model);
  Status loadPack(const Context& ctx, catalog::Store& db, const std::string& pack_id,
                  catalog::Job& job);
  // Makes a verified pack the active one and says so in the job's outcome
  // (one pack processed, "Model ready: NAME"); nothing changes on failure.
  Status activate(const Context& ctx, catalog::Store& db, const vision::Pack& pack,
                  catalog::Job& job);
  Status download(const Context& ctx, const std::string& model, catalog::Job& job,
                  const library::Progress& progress, std::string& archive, bool& resumable);

  Service& service_;
  OpenEncoderFn open_encoder_;
};

}  // namespace vellora::desktop
