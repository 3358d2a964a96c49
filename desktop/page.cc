/*
 * Answers the page's requests. HandleRequest offers each one to the library's asset handler and
 * passes what that does not take to ServeFile, which looks the path up in PageFiles and derives
 * the content type from its extension.
 */
#include "desktop/page.h"

#include "desktop/library.h"
#include "internal/base/text.h"

namespace vellora::desktop {
namespace {

std::string_view ContentType(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
      {".map", "application/json"},
  };
  // The comparison is case-sensitive, so ".PNG" falls through to the generic binary type.
  for (const auto& [ext, type] : kTypes) {
    if (path.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

}  // namespace

const std::string_view* PageFiles::Find(std::string_view path) const {
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

void ServeFile(const PageFiles& files, const shell::Request& request, shell::Response& response) {
  std::string_view path = request.path;
  if (path == "/") path = "/index.html";
  const std::string_view* body = nullptr;
  // Other methods, and paths with a segment that starts with two dots, leave body null and get the
  // same 404 as an unknown file.
  if ((request.method == "GET" || request.method == "HEAD") && path.starts_with("/") &&
      path.find("/..") == std::string_view::npos) {
    body = files.Find(path.substr(1));
  }
  if (body == nullptr) {
    response.NotFound();
    return;
  }
  response.status = 200;
  response.SetHeader("Content-Type", ContentType(path));
  // HEAD gets the same status and type as GET, but no body.
  if (request.method == "GET") response.body.assign(body->data(), body->size());
}

void HandleRequest(Library& library, const PageFiles& files, const Context& ctx,
                   const shell::Request& request, shell::Response& response) {
  if (request.path == "/bundled-packages.json") {
    response.NotFound();
    return;
  }
  // Set before either handler runs, so assets, files and ServeFile's 404 are all given the policy.
  response.SetHeader("Content-Security-Policy", kContentSecurityPolicy);
  if (library.asset(ctx, request, response)) return;
  ServeFile(files, request, response);
}

}  // namespace vellora::desktop
