/*
 * Answers questions about single photos and serves their images. The commands follow one path:
 * open the catalog through the service, look the photo up by ID, then work from that record,
 * returning the first error met. Image requests take the same catalog but turn failures into a
 * 404. The class holds only a reference to the service, which keeps the launch photo between
 * calls.
 */
#include "desktop/photos.h"

#include "desktop/links.h"
#include "desktop/records.h"
#include "internal/library/import.h"
#include "internal/media/original.h"
#include "internal/media/preview.h"

namespace vellora::desktop {

void PhotoCommands::Register(bridge::Commands& commands) {
  commands.Add("LaunchPhoto", this, &PhotoCommands::LaunchPhoto);
  commands.Add("CheckOriginal", this, &PhotoCommands::CheckOriginal);
  commands.Add("Reveal", this, &PhotoCommands::Reveal);
  commands.Add("Detail", this, &PhotoCommands::Detail);
}

std::string PhotoCommands::LaunchPhoto() { return service_.TakeLaunchPhoto(); }

// Stops at the first argument that photoURI turns into an ID. With a file name, link A and link B,
// the file name is skipped, A is set and B is never looked at. Without a link, the photo set
// earlier stays.
void PhotoCommands::ApplyLaunchLink(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    std::string id = photoURI(arg);
    if (id.empty()) continue;
    service_.SetLaunchPhoto(std::move(id));
    return;
  }
}

// Asks the catalog alone and opens no file, unlike Reveal and Detail. The link is built from the
// ID in the record found, not from the argument.
Result<std::string> PhotoCommands::CheckOriginal(const Context& ctx, const std::string& photo_id) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  auto photo = catalog::GetPhoto(**db, photo_id, ctx);
  if (!photo) return Fail(photo.error());
  return PhotoLink(photo->id);
}

Status PhotoCommands::Reveal(const Context& ctx, const std::string& photo_id) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  auto photo = catalog::GetPhoto(**db, photo_id, ctx);
  if (!photo) return Fail(photo.error());
  // Opening proves the path still holds the catalogued file, reached without links.
  auto opened = media::OpenPhoto(photo->path);
  if (!opened) return Fail(opened.error());
  // The descriptor served only as proof, so it is released before the file manager is called.
  opened->fd.Reset();
  if (!service_.env.reveal) return Fail("no file manager is available");
  return service_.env.reveal(photo->path);
}

Result<PhotoDetail> PhotoCommands::Detail(const Context& ctx, const std::string& photo_id) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  auto photo = catalog::GetPhoto(**db, photo_id, ctx);
  if (!photo) return Fail(photo.error());
  auto tags = catalog::Tags(**db, photo_id, ctx);
  auto opened = media::OpenPhoto(photo->path);
  // A file that cannot be opened is no error here: the details are still returned, with the photo
  // marked as not present.
  photo->present = opened.has_value();
  if (opened) opened->fd.Reset();
  if (!tags) return Fail(tags.error());
  return PhotoDetail{.photo = std::move(*photo), .tags = std::move(*tags)};
}

// Turns each failure into "", which asset takes as the sign to fall back to the stored thumbnail.
std::string PhotoCommands::FullPreview(const Context& ctx, catalog::Store& db,
                                       const std::string& id) {
  auto photo = catalog::GetPhoto(db, id, ctx);
  if (!photo) return "";
  auto decoded = library::Original(ctx, *photo, {.preview_edge = media::kFullViewEdge});
  if (!decoded) return "";
  return media::Preview(*decoded, media::kFullViewEdge).value_or("");
}

bool PhotoCommands::asset(const Context& ctx, const shell::Request& request,
                          shell::Response& response) {
  static constexpr std::string_view kPrefix = "/media/";
  // The prefix has 7 characters, so "/media" (6) is left to the caller, while "/media/" (7) is
  // taken here and answered with 404 below.
  if (request.path.size() <= kPrefix.size() - 1 || !request.path.starts_with(kPrefix)) return false;
  // Set before the first check that can fail, so the 404 answers carry these headers too.
  response.SetHeader("Cache-Control", "no-store");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  // Photos are for the page alone: browsers refuse them to other origins,
  // which on 127.0.0.1 include every other local web server's pages.
  response.SetHeader("Cross-Origin-Resource-Policy", "same-origin");
  std::string_view rest = std::string_view(request.path).substr(kPrefix.size());
  size_t slash = rest.find('/');
  // Exactly one slash may follow the prefix: "thumb/ID" passes, "thumb/ID/more" and "thumb" do
  // not.
  bool shaped =
      slash != std::string_view::npos && rest.find('/', slash + 1) == std::string_view::npos;
  // The shape is tested before the ID is cut out. Without a slash, slash + 1 wraps round to 0 and
  // the whole rest would be checked as the ID.
  if (request.method != "GET" || !shaped || !catalog::ValidID(rest.substr(slash + 1))) {
    response.NotFound();
    return true;
  }
  auto db = service_.Catalog(ctx);
  if (!db) {
    response.NotFound();
    return true;
  }
  std::string_view kind = rest.substr(0, slash);
  std::string bytes;
  std::string id(rest.substr(slash + 1));
  if (kind == "reference") {
    bytes = service_.ReferencePreview();
  } else if (kind == "preview") {
    bytes = FullPreview(ctx, **db, id);
    if (bytes.empty()) bytes = catalog::Thumbnail(**db, id, ctx).value_or("");
  } else if (kind == "thumb") {
    bytes = catalog::Thumbnail(**db, id, ctx).value_or("");
  }
  // Also reached by an unknown kind, which leaves the bytes empty.
  if (bytes.empty()) {
    response.NotFound();
    return true;
  }
  response.status = 200;
  response.SetHeader("Content-Type", "image/jpeg");
  response.body = std::move(bytes);
  return true;
}

}  // namespace vellora::desktop
