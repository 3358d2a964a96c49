#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/base/json_value.h"

// The seam between the desktop service and the platform. Everything the
// window system, the web view or the browser front end provides reaches the
// service through these types, so the service is tested against fakes.
namespace vellora::shell {

// One request of the page for an asset (markup, scripts, images).
struct Request {
  std::string method = {};  // "GET", "POST", ...
  std::string path = {};    // the URL path, percent-decoded, starting with "/"
  std::string query = {};   // the raw query string without "?"
};

// The answer to a Request. Header names compare without regard to case.
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  void SetHeader(std::string_view name, std::string_view value);
  // The header's value, or nullptr.
  const std::string* Header(std::string_view name) const;
  // Status 404 with the plain-text body "404 page not found".
  void NotFound();
};

// Answers one asset request. Runs on the shell's threads, concurrently.
using RequestHandler = std::function<void(const Context&, const Request&, Response&)>;

// Calls a bound method by name with the page's JSON arguments and returns
// the result as JSON text; a failure's message goes to the page as it is.
// Runs on a thread of its own per call; ctx ends when the page cancels.
using CallHandler = std::function<Result<std::string>(const Context&, std::string_view method,
                                                      const JsonValue& args)>;

// Files dropped on the window: the paths and the ID of the page element
// under the drop point (empty when none).
using DropHandler = std::function<void(std::vector<std::string> paths, std::string target_id)>;

// The arguments of a later launch of the program, handed to the first one.
using SecondInstanceHandler = std::function<void(std::vector<std::string> args)>;

// A native file dialog.
struct Dialog {
  enum class Kind { kFolder, kOpenFile, kOpenFiles, kSave };
  struct Filter {
    std::string name;
    std::vector<std::string> patterns;  // "*.jpg", ...
  };
  Kind kind = Kind::kOpenFile;
  std::string title = {};
  std::string start_folder = {};  // empty: the dialog's default
  std::string file_name = {};     // proposed name of a save dialog
  bool create_folders = false;
  std::vector<Filter> filters = {};
};

// Shows dialogs. Show blocks the calling thread until the user answers and
// returns the chosen paths, or nullopt when the dialog was cancelled. May be
// called from any thread except the shell's own loop.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual Result<std::optional<std::vector<std::string>>> Show(const Context& ctx,
                                                               const Dialog& dialog) = 0;
};

// Sends events to the page. Emit may be called from any thread; the data is
// JSON text.
class Events {
 public:
  virtual ~Events() = default;
  virtual void Emit(std::string_view name, std::string data_json) = 0;
};

// What a front end needs to run the application.
struct Application {
  std::string name;              // "Vellora"
  std::string icon_png;          // the window icon
  std::string webview_data_dir;  // where the web view keeps its storage
  std::string instance_id;       // single-instance identifier
  RequestHandler handle_request;
  CallHandler call;
  DropHandler drop;
  SecondInstanceHandler second_instance;
  // Called once before the page can call anything; a failure ends the run.
  std::function<Status()> startup;
  // Called once when the application ends.
  std::function<Status()> shutdown;
};

// A front end: the desktop window or the browser-mode server. Run returns
// when the user quits (or the server is stopped).
class Frontend : public Events {
 public:
  virtual Status Run() = 0;
};

}  // namespace vellora::shell
