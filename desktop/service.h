#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/shell.h"
#include "internal/base/cancel.h"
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

// Service is the state that the service's command groups share, and the
// execution classes every command falls in: inline (`Catalog`), idle change
// (`IdleChange`), job (`StartJob`, `LaunchJob`) and dialog first (`Pick`,
// `PickFolder`). Library owns it and hands each group a reference.
//
// `dir`, `db` and `runner` are written once by Library's start-up before
// any command can run and read without locking afterwards. The fields below
// `mu` are guarded by it. Lock order where locks nest: the runner's lock
// (held while an idle change or a job's create step runs), then the draft
// mutex of categorisation runs, then `mu`. Every method may be called from
// any thread.
class Service {
 public:
  explicit Service(Environment environment) : env(std::move(environment)) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Environment env;
  std::string dir;
  std::optional<catalog::Store> db;
  std::unique_ptr<library::Runner> runner;

  std::shared_mutex mu;
  std::unique_ptr<vision::Encoder> encoder;          // guarded by mu
  vision::Pack active;                               // guarded by mu
  std::string model_error;                           // guarded by mu
  std::shared_ptr<const SearchReference> reference;  // guarded by mu: the search reference
  std::string reference_preview;                     // guarded by mu: JPEG of the search reference
  std::shared_ptr<const SearchState> search;         // guarded by mu: the current search
  std::string launch_id;                             // guarded by mu
  // The last manual assignment: the photo and what it had before.
  struct UndoAssignment {
    std::string photo_id;
    catalog::Assignment prior;
  };
  std::optional<UndoAssignment> undo;  // guarded by mu
  // The export of the last preview, taken by the copy that runs it.
  std::shared_ptr<const library::PreparedExport> prepared_export;  // guarded by mu

  // The category rules and suggestions of the active space.
  library::ReviewCache reviews;
  // Set by the tag commands when they are made, before any command runs.
  ImportTaggingFn import_tagging;
  // Set by the sidecar commands when they are made: brings the XMP sidecars
  // up to date after an idle change (no job) or at the end of a job.
  std::function<void(const Context&, catalog::Store&, catalog::Job*)> keep_sidecars;

  // ---- execution classes ----

  // Inline: the open catalog, once the call's cancellation is checked;
  // "the library is not open" before start-up.
  Result<catalog::Store*> Catalog(const Context& ctx);
  // Idle change: runs change while no job can start; refused with "finish
  // or cancel the current job first" while a job runs.
  Status IdleChange(const Context& ctx, const std::function<Status(catalog::Store&)>& change);
  // Job: starts a job of the kind over the target and returns it at once.
  Result<catalog::Job> StartJob(std::string_view kind, const JsonValue& target, library::Work work);
  // Job with a create step of its own (which runs under the runner's lock).
  Result<catalog::Job> LaunchJob(const library::CreateStep& create, library::Work work);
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

  // ---- job kinds ----

  // Makes jobs of the kind resumable through `resume`. Called while the
  // command groups are created, before any command runs.
  void AddResumable(std::string_view kind, ResumeJob resume);
  // How jobs of the kind resume, or null when they start again from their
  // screen.
  const ResumeJob* Resumer(std::string_view kind) const;

  // ---- events ----

  // Tells the page that a drop could not be imported or staged.
  void EmitImportError(const Error& error);

 private:
  // The job's work, followed by keeping the sidecars current.
  library::Work keepingSidecars(std::string_view kind, library::Work work);
  std::map<std::string, ResumeJob, std::less<>> resumable_;
};

// A command result that is empty when a dialog was cancelled.
template <typename T>
Result<std::optional<T>> Optional(Result<T> result) {
  if (!result) return std::unexpected(result.error());
  return std::optional<T>(std::move(*result));
}

}  // namespace vellora::desktop
