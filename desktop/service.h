#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/active_model.h"
#include "desktop/shell/shell.h"
#include "internal/base/cancel.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json_value.h"
#include "internal/catalog/job.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/store.h"
#include "internal/library/export.h"
#include "internal/library/import.h"
#include "internal/library/review.h"
#include "internal/library/runner.h"
#include "internal/library/tagging.h"
#include "internal/media/image.h"
#include "internal/vision/download.h"
#include "internal/vision/encoder.h"
#include "internal/vision/https.h"
#include "internal/vision/pack.h"

namespace vellora::desktop {

// The drop targets the page marks.
inline constexpr std::string_view kQuickAddTarget = "vellora-quick-add";
inline constexpr std::string_view kCategorizeDropTarget = "vellora-categorize-drop";
// What a command answers before start-up or after a failed one.
inline constexpr char kLibraryNotOpen[] = "the library is not open";
// Paths one pick or drop may name.
inline constexpr size_t kPickLimit = 5000;

// The job kinds of the library.
namespace job_kind {
inline constexpr std::string_view kImport = "import";
inline constexpr std::string_view kRelink = "relink";
inline constexpr std::string_view kIndex = "index";
inline constexpr std::string_view kCategorize = "categorize";
inline constexpr std::string_view kModel = "model";
inline constexpr std::string_view kModelDownload = "model-download";
inline constexpr std::string_view kTags = "tags";
inline constexpr std::string_view kExport = "export";
inline constexpr std::string_view kSidecars = "sidecars";
}  // namespace job_kind

// The maker's model packs: the key their signatures must verify with, where
// the released archives are downloaded from and what they are. The build's
// settings unless a test gives its own.
struct PackSettings {
  std::string public_key;     // base64 of the Ed25519 key; empty: no pack is accepted
  std::string download_base;  // "https://host[:port]"; archives are under "/models/"
  std::map<std::string, vision::DownloadSpec, std::less<>> releases;  // by model ID
  vision::HttpsClient::Options client = vision::DownloadClientOptions();
  std::string runtime_path = vision::RuntimePath();  // the ONNX Runtime library

  // The build's settings, or the error that the built-in release table
  // cannot be read (a fault of the build, fatal at start).
  static Result<PackSettings> Built();
  // Whether the public key decodes to 32 bytes.
  bool Configured() const;
  // The address of the model's archive, or "" when it has none.
  std::string Address(std::string_view model) const;
};

struct SearchState;

// What the service gets from the process around it.
struct Environment {
  shell::Dialogs* dialogs = nullptr;
  shell::Events* events = nullptr;
  // Where THIRD_PARTY_NOTICES.txt lives: the program's folder.
  std::string program_dir = {};
  // Shows a file in the desktop's file manager.
  std::function<Status(const std::string& path)> reveal = nullptr;
  // The user's Pictures folder and home folder, where dialogs start.
  std::function<std::string()> pictures_folder = nullptr;
  std::function<std::string()> home_folder = nullptr;
  // The model packs' trust key, download server and releases.
  PackSettings packs = {};
  // Whether the desktop's search can use the program's search provider; none:
  // it cannot.
  std::function<bool()> desktop_search_available = nullptr;
  // How imports read the files they save; media::Read when empty.
  library::ReadFile import_read = nullptr;
  // How the vector index of the active space reads the catalog when it
  // fills; tests hold the fill between its steps.
  library::VectorIndex::Pace index_pace = {};
};

// Tagging for an import: given the encoder the import uses (or none) and its
// indexing observer (or none), the tagger to keep until the import ends and
// the observer that indexes, then tags, each photo.
using ImportTaggingFn = std::function<Result<library::ImportTagging>(
    const Context&, vision::Encoder*, library::ImportObserver)>;

// How a job of a resumable kind is resumed: given the stored job (never
// "running" or "completed"), starts its continuation and returns that job.
using ResumeJob = std::function<Result<catalog::Job>(const Context&, const catalog::Job&)>;

// A search reference as the user chose it: its file's base name and bytes.
// Each search decodes it for the model then active, as the index decodes
// every photo, so a photo of the library is its own nearest match.
struct SearchReference {
  std::string name;
  std::string bytes;
};

// A job's work, given the open catalog.
using JobWork =
    std::function<Status(const Context&, catalog::Store&, catalog::Job&, const library::Progress&)>;
// A job's own create step, given the open catalog; it runs under the
// runner's lock.
using JobCreate = std::function<Result<catalog::Job>(catalog::Store&)>;

// Service is the state that the service's command groups share, and the
// execution classes every command falls in: inline (`Catalog`), idle change
// (`IdleChange`), job (`StartJob`, `LaunchJob`) and dialog first (`Pick`,
// `PickFolder`). These are the only ways to the catalog and the job runner.
// Library owns it, opens and closes it, and hands each group a reference.
//
// Every method may be called from any thread. The catalog and the runner
// are set once by Open, before any command can run, and read without
// locking until Close. The active model is read as one immutable snapshot
// (`Model`) that the reader keeps for as long as it works with it; the rest
// of the shared state below is swapped or copied whole under a private
// lock. No lock of the service is held across work: a command never waits
// for a job that uses the model. Lock order where locks nest: the runner's
// lock (held while an idle change or a job's create step runs), then the
// draft mutex of categorisation runs, then the service's lock, then the
// model's.
class Service {
 public:
  explicit Service(Environment environment) : env(std::move(environment)) {
    reviews.vectors().SetPace(env.index_pace);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Environment env;

  // ---- opening ----

  // Takes the catalog of the data folder `dir` and starts its job runner,
  // which keeps its unwritten job ends in the file `unrecorded` (none: in
  // memory). On failure the catalog is closed and nothing is kept. Called
  // once, before any command runs.
  Status Open(std::string dir, catalog::Store store, std::string unrecorded,
              const Clock& clock = Clock::System());
  // Closes the runner (cancelling and awaiting its job), lets go of the
  // active model, then closes the catalog. Nothing may be called after it.
  Status Close();
  // The data folder, "" before Open.
  const std::string& dir() const { return dir_; }

  // ---- execution classes ----

  // Inline: the open catalog, once the call's cancellation is checked;
  // "the library is not open" before start-up.
  Result<catalog::Store*> Catalog(const Context& ctx);
  // Idle change: runs change while no job can start; refused with "finish
  // or cancel the current job first" while a job runs.
  Status IdleChange(const Context& ctx, const std::function<Status(catalog::Store&)>& change);
  // Job: starts a job of the kind over the target and returns it at once.
  Result<catalog::Job> StartJob(std::string_view kind, const JsonValue& target, JobWork work);
  // Job with a create step of its own (which runs under the runner's lock).
  Result<catalog::Job> LaunchJob(const JobCreate& create, JobWork work);
  // Dialog first: the paths chosen in the dialog, or an empty list when the
  // user cancelled it.
  Result<std::vector<std::string>> Pick(const Context& ctx, const shell::Dialog& dialog);
  // A folder dialog that may create folders and starts in the Pictures
  // folder, else the home folder: the chosen folder, or "" when cancelled.
  Result<std::string> PickFolder(const Context& ctx, const std::string& title);
  // The file dialog for photos: files only, the "Images" filter.
  static shell::Dialog PhotoDialog(const std::string& title, bool several);
  // The user's Pictures folder, or "" when unknown.
  std::string PicturesFolder() const;

  // ---- running jobs ----

  // Whether a job is running; false before start-up.
  bool JobRunning();
  // Requests cancellation of the running job when id is empty or its ID.
  bool CancelJob(std::string_view id);
  // Waits until the job is no longer running and returns its final record.
  Result<catalog::Job> WaitJob(std::string_view id);
  // Puts the final records the catalog has not taken yet over these.
  void Overlay(std::vector<catalog::Job>& jobs);
  void Overlay(catalog::Job& job);

  // ---- job kinds ----

  // Makes jobs of the kind resumable through `resume`. Called while the
  // command groups are created, before any command runs.
  void AddResumable(std::string_view kind, ResumeJob resume);
  // How jobs of the kind resume, or null when they start again from their
  // screen.
  const ResumeJob* Resumer(std::string_view kind) const;

  // ---- the active model ----

  // The active model, or null when none is loaded.
  std::shared_ptr<const ActiveModel> Model() const { return model_.Get(); }
  // Makes `next` (null: none) the active model and drops the current search,
  // which was ranked in the old one's space. Only a model job or an idle
  // change calls it, so no job is using the model meanwhile.
  void ReplaceModel(std::shared_ptr<const ActiveModel> next);
  // Waits until the background fill of the vector index that the last
  // model change started has ended (built, failed or cancelled).
  void AwaitIndexFill();
  // How far a fill of the vector index has read, whoever started it (the
  // background fill or a reader that found the index out of step); both 0
  // when none is going on. Never waits for the fill.
  library::VectorIndex::Filling IndexFilling() { return reviews.vectors().filling(); }
  // Why the saved pack failed to load, or "".
  std::string ModelError() const { return model_.Error(); }
  void SetModelError(std::string error) { model_.SetError(std::move(error)); }

  // ---- searches ----

  // The current search, or null.
  std::shared_ptr<const SearchState> Search() const;
  // Makes the search the current one; false (and nothing changes) when the
  // active model is no longer of the space it was ranked in.
  bool KeepSearch(std::shared_ptr<const SearchState> search);
  // The search reference and its JPEG preview; null and "" until chosen.
  std::shared_ptr<const SearchReference> Reference() const;
  std::string ReferencePreview() const;
  void SetReference(std::shared_ptr<const SearchReference> reference, std::string preview);

  // ---- single values ----

  // The photo a launch link asked to open, taken once; then "".
  std::string TakeLaunchPhoto();
  void SetLaunchPhoto(std::string photo_id);
  // The last manual assignment: the photo and what it had before. Only
  // idle changes read and write it, so the runner's lock orders them.
  struct UndoAssignment {
    std::string photo_id;
    catalog::Assignment prior;
  };
  std::optional<UndoAssignment> Undo() const;
  void SetUndo(std::optional<UndoAssignment> undo);
  // The export of the last preview, taken once by the copy that runs it.
  std::shared_ptr<const library::PreparedExport> TakePreparedExport();
  void SetPreparedExport(std::shared_ptr<const library::PreparedExport> prepared);

  // ---- state with its own synchronisation ----

  // The category rules and suggestions of the active space.
  library::ReviewCache reviews;
  // Set by the tag commands when they are made, before any command runs.
  ImportTaggingFn import_tagging;
  // Set by the sidecar commands when they are made: brings the XMP sidecars
  // up to date after an idle change (no job) or at the end of a job.
  std::function<void(const Context&, catalog::Store&, catalog::Job*)> keep_sidecars;

  // ---- events ----

  // Tells the page that a drop could not be imported or staged.
  void EmitImportError(const Error& error);

 private:
  friend class Library;  // whose test accessors hand out the catalog and the runner

  std::string dir_;
  // The job's work, followed by keeping the sidecars current.
  library::Work keepingSidecars(std::string_view kind, library::Work work);
  std::map<std::string, ResumeJob, std::less<>> resumable_;
  ModelSlot model_;

  mutable std::mutex mu_;  // guards the six below
  std::shared_ptr<const SearchState> search_;
  std::shared_ptr<const SearchReference> reference_;
  std::string reference_preview_;  // JPEG
  std::string launch_photo_;
  std::optional<UndoAssignment> undo_;
  std::shared_ptr<const library::PreparedExport> prepared_export_;

  // Last, so that without Close the runner still ends its job before
  // anything the job uses is destroyed, and before the catalog it writes.
  std::optional<catalog::Store> db_;
  std::unique_ptr<library::Runner> runner_;

  // The vector index of the active space is filled on a thread of its own
  // as soon as a model is active, so that nothing at start waits for it:
  // the first search or review finds it built, or waits for the rest of the
  // build. Started and stopped by ReplaceModel; after the runner, so that
  // it ends before anything it reads is destroyed.
  void startIndexFill(const ActiveModel& model);
  void stopIndexFill();
  std::mutex fill_mu_;  // guards the two below
  std::jthread fill_;
  // After the thread: destroyed first, it cancels the fill the thread's
  // destruction then waits for.
  std::unique_ptr<CancelScope> fill_scope_;
};

// A command result that is empty when a dialog was cancelled.
template <typename T>
Result<std::optional<T>> Optional(Result<T> result) {
  if (!result) return std::unexpected(result.error());
  return std::optional<T>(std::move(*result));
}

}  // namespace vellora::desktop
