#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/albums.h"
#include "desktop/archive.h"
#include "desktop/bridge.h"
#include "desktop/categories.h"
#include "desktop/duplicates.h"
#include "desktop/explore.h"
#include "desktop/export.h"
#include "desktop/models.h"
#include "desktop/photos.h"
#include "desktop/runs.h"
#include "desktop/search.h"
#include "desktop/service.h"
#include "desktop/shell/shell.h"
#include "desktop/sidecars.h"
#include "desktop/sources.h"
#include "desktop/tags.h"
#include "desktop/watch.h"
#include "internal/base/cancel.h"
#include "internal/base/error.h"

namespace vellora::desktop {

// Library is the service object whose bound commands the page calls. It is
// created empty, filled by ServiceStartup before the page can call anything
// and emptied by ServiceShutdown. It owns the state the command groups
// share (Service) and the groups, each of which registers its own commands.
// Every method may be called from any thread.
class Library {
 public:
  explicit Library(Environment env, WatchOptions watch = {});
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Opens the catalog of the data directory and creates the job runner.
  Status ServiceStartup(const Context& ctx);
  // Stops the folder watches, then closes the runner (cancelling and
  // awaiting its job), lets go of the active model and closes the catalog.
  Status ServiceShutdown();

  // Registers every bound command.
  void Bind(bridge::Commands& commands);

  // Handles files dropped on the page element `target`.
  void Drop(const std::vector<std::string>& paths, std::string_view target);
  // Applies the launch-link rule to a launch's arguments.
  void ApplyLaunchLink(const std::vector<std::string>& args) { photos_.ApplyLaunchLink(args); }
  // Serves the photo images under "/media/"; false when the request is not
  // one of them.
  bool asset(const Context& ctx, const shell::Request& request, shell::Response& response) {
    return photos_.asset(ctx, request, response);
  }

  // Saves the software notices beside the program where the user chooses.
  Status SaveNotices();

  // The command groups.
  SourceCommands& sources() { return sources_; }
  PhotoCommands& photos() { return photos_; }
  ModelCommands& models() { return models_; }
  AlbumCommands& albums() { return albums_; }
  CategoryCommands& categories() { return categories_; }
  RunCommands& runs() { return runs_; }
  DuplicateCommands& duplicates() { return duplicates_; }
  ExportCommands& exports() { return exports_; }
  SearchCommands& search() { return search_; }
  ArchiveCommands& archive() { return archive_; }
  ExploreCommands& explore() { return explore_; }
  TagCommands& tags() { return tags_; }
  SidecarCommands& sidecars() { return sidecars_; }
  SourceWatches& watches() { return watches_; }

  // Available after a successful ServiceStartup.
  const std::string& dir() const { return service_.dir(); }
  // For tests: the catalog and the runner the commands reach through the
  // service.
  catalog::Store* db() { return service_.db_ ? &*service_.db_ : nullptr; }
  library::Runner* runner() { return service_.runner_.get(); }
  Service& service() { return service_; }

 private:
  Service service_;
  SourceCommands sources_;
  PhotoCommands photos_;
  ModelCommands models_;
  AlbumCommands albums_;
  CategoryCommands categories_;
  RunCommands runs_;
  DuplicateCommands duplicates_;
  ExportCommands exports_;
  SearchCommands search_;
  ArchiveCommands archive_;
  ExploreCommands explore_;
  TagCommands tags_;
  SidecarCommands sidecars_;
  SourceWatches watches_;
};

}  // namespace vellora::desktop
