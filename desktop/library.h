#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "desktop/bridge.h"
#include "desktop/shell/shell.h"
#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/store.h"
#include "internal/library/runner.h"
#include "internal/vision/encoder.h"
#include "internal/vision/pack.h"

namespace vellora::desktop {

// The drop targets the page marks.
inline constexpr std::string_view kQuickAddTarget = "vellora-quick-add";
inline constexpr std::string_view kCategorizeDropTarget = "vellora-categorize-drop";
// Paths one pick or drop may name.
inline constexpr size_t kPickLimit = 5000;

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
};

// Library is the service object whose bound methods the page calls. It is
// created empty, filled by ServiceStartup before the page can call anything
// and emptied by ServiceShutdown. Every method may be called from any
// thread; `dir`, `db` and `runner` are written once at start-up and read
// without locking afterwards, everything under mu_ is guarded by it.
class Library {
 public:
  explicit Library(Environment env);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Opens the catalog of the data directory and creates the job runner.
  Status ServiceStartup(const Context& ctx);
  // Closes the runner (cancelling and awaiting its job), the encoder and
  // the catalog, in that order.
  Status ServiceShutdown();

  // Registers every bound command.
  void Bind(bridge::Commands& commands);

  // Handles files dropped on the page element `target`.
  void Drop(const std::vector<std::string>& paths, std::string_view target);
  // Applies the launch-link rule to a launch's arguments: the first photo
  // link sets the photo to open.
  void ApplyLaunchLink(const std::vector<std::string>& args);
  // Serves the photo images under "/media/"; false when the request is not
  // one of them.
  bool asset(const Context& ctx, const shell::Request& request, shell::Response& response);

  // ---- bound commands ----
  // Saves the software notices beside the program where the user chooses.
  Status SaveNotices();

  // Sources, import and jobs.
  Result<std::optional<catalog::Job>> ChooseFolder(const Context& ctx);
  Result<std::optional<catalog::Job>> ChooseFiles(const Context& ctx);
  Result<catalog::Job> Rescan(const Context& ctx, const std::string& source_id);
  Result<catalog::Job> Resume(const Context& ctx, const std::string& job_id);
  void Cancel();
  Result<std::vector<catalog::Job>> Jobs(const Context& ctx);
  Result<std::vector<catalog::Root>> Sources(const Context& ctx);
  Status ForgetSource(const Context& ctx, const std::string& source_id);
  Result<std::optional<catalog::Job>> Relink(const Context& ctx, const std::string& source_id);
  Status LocateOriginal(const Context& ctx, const std::string& photo_id);
  Result<catalog::Page> Browse(const Context& ctx, const catalog::Filter& filter);

  // Photo links.
  // The photo a photo link asked to open, once; then the empty text.
  std::string LaunchPhoto();
  Result<std::string> CheckOriginal(const Context& ctx, const std::string& photo_id);
  Status Reveal(const Context& ctx, const std::string& photo_id);

  // Available after a successful ServiceStartup.
  const std::string& dir() const { return dir_; }
  catalog::Store* db() { return db_ ? &*db_ : nullptr; }
  library::Runner* runner() { return runner_.get(); }

 private:
  // A drop or pick of paths to import.
  Result<catalog::Job> importPaths(const Context& ctx, const std::vector<std::string>& paths);
  // Starts the "import" job over the sources, registering them first when
  // they are a new pick (or a resumed one).
  Result<catalog::Job> startImport(std::vector<catalog::Root> sources, bool register_sources);
  // Folder and photo dialogs.
  Result<std::string> browseFolder(const Context& ctx, const std::string& title);
  shell::Dialog browsePhoto(const std::string& title, bool several);
  std::string picturesFolder();
  // Stages dropped or picked paths as a source of a categorisation run.
  // Returns the pick as JSON text, or nullopt when nothing was staged.
  Result<std::optional<std::string>> stageCategorizePaths(const std::vector<std::string>& paths);

  // Tells the page that a drop could not be imported or staged.
  void EmitImportError(const Error& error);
  // The full-size preview of a photo (1600 pixels), or "" when impossible.
  std::string FullPreview(const Context& ctx, const std::string& id);

  Environment env_;

  std::string dir_;
  std::optional<catalog::Store> db_;
  std::unique_ptr<library::Runner> runner_;

  std::shared_mutex mu_;
  std::unique_ptr<vision::Encoder> encoder_;  // guarded by mu_
  vision::Pack active_;                        // guarded by mu_
  std::string model_error_;                    // guarded by mu_
  std::string reference_preview_;              // guarded by mu_: JPEG of the search reference
  std::string launch_id_;                      // guarded by mu_
};

}  // namespace vellora::desktop
