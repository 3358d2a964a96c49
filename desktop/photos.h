#pragma once

#include <optional>
#include <string>
#include <vector>

#include "desktop/bridge.h"
#include "desktop/service.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/tags.h"

namespace vellora::desktop {

// One photo as the detail dialog shows it: the record with `present`
// checked against the file system just now, and its tags. `suggestions`
// is never filled here (the page asks for them separately) and sent as null.
struct PhotoDetail {
  catalog::Photo photo;
  std::vector<catalog::Tag> tags;
};

// PhotoCommands serve single photos: their images under "/media/", their
// details, photo links ("vellora://asset/ID") given on a command line and
// showing an original in the file manager. Every method may be called from
// any thread; the launch link is kept by the service.
class PhotoCommands {
 public:
  explicit PhotoCommands(Service& service) : service_(service) {}
  void Register(bridge::Commands& commands);

  // The photo a photo link asked to open, once; then the empty text.
  std::string LaunchPhoto();
  Result<std::string> CheckOriginal(const Context& ctx, const std::string& photo_id);
  Status Reveal(const Context& ctx, const std::string& photo_id);
  Result<PhotoDetail> Detail(const Context& ctx, const std::string& photo_id);

  // Applies the launch-link rule to a launch's arguments: the first photo
  // link sets the photo to open.
  void ApplyLaunchLink(const std::vector<std::string>& args);
  // Serves the photo images under "/media/"; false when the request is not
  // one of them.
  bool asset(const Context& ctx, const shell::Request& request, shell::Response& response);

 private:
  // The full-size preview of a photo (1600 pixels), or "" when impossible.
  std::string FullPreview(const Context& ctx, catalog::Store& db, const std::string& id);

  Service& service_;
};

}  // namespace vellora::desktop
