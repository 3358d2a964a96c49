#pragma once

#include <map>
#include <string>
#include <string_view>

#include "desktop/shell/shell.h"

namespace vellora::desktop {

class Library;

// The page's security policy, sent with every answer.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; connect-src 'self'; object-src 'none'; base-uri 'none'; "
    "frame-src 'none'";

// PageFiles is the tree of the built page, by path relative to its root
// ("index.html", "assets/app.js"). Immutable; safe to share between threads.
class PageFiles {
 public:
  // The tree embedded into the program ("frontend/dist"), or an error when
  // the build embedded none.
  static Result<const PageFiles*> Embedded();

  explicit PageFiles(std::map<std::string, std::string_view, std::less<>> files)
      : files_(std::move(files)) {}
  const std::string_view* Find(std::string_view path) const;

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
};

// The static file server: GET and HEAD of a file of the tree ("/" serves
// "index.html") with its content type; anything else answers 404.
void ServeFile(const PageFiles& files, const shell::Request& request, shell::Response& response);

// The request handler of every page request: refuses the package list,
// puts the security policy on every other answer, offers the request to
// the photo images of the service, then to the static file server.
void HandleRequest(Library& library, const PageFiles& files, const Context& ctx,
                   const shell::Request& request, shell::Response& response);

}  // namespace vellora::desktop
