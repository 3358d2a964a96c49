// The Vellora desktop program: the window (or, with --serve or without a
// display, the browser-mode server) over the Library service.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/bridge.h"
#include "desktop/library.h"
#include "desktop/links.h"
#include "desktop/page.h"
#include "desktop/shell/gtk_dialogs.h"
#include "desktop/shell/gtk_frontend.h"
#include "desktop/shell/http_frontend.h"
#include "desktop/shell/platform.h"
#include "desktop/shell/read_gate.h"
#include "desktop/shell/scripted_dialogs.h"
#include "desktop/shell/single_instance.h"
#include "internal/base/fatal.h"
#include "internal/base/files.h"
#include "internal/catalog/store.h"

namespace {

using namespace vellora;

// Forwards events to the front end once it exists.
class EventRelay : public shell::Events {
 public:
  // The pointer is atomic because events may come from other threads while main attaches or
  // detaches. Null means detached.
  void Attach(shell::Events* target) { target_.store(target); }
  void Emit(std::string_view name, std::string data_json) override {
    // Loaded once, so the pointer tested is the one used. Without a target the event is dropped,
    // not queued.
    if (shell::Events* t = target_.load()) t->Emit(name, std::move(data_json));
  }

 private:
  std::atomic<shell::Events*> target_{nullptr};
};

struct Flags {
  bool serve = false;
  int port = 0;
  bool automation = false;
};

// Arguments it does not know are skipped, since launch links arrive in the same list.
Flags ParseFlags(const std::vector<std::string>& args) {
  Flags flags;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--serve") {
      flags.serve = true;
    } else if (args[i] == "--automation") {
      flags.automation = true;
    } else if (args[i] == "--port" && i + 1 < args.size()) {
      char* end = nullptr;
      long port = std::strtol(args[++i].c_str(), &end, 10);
      // "80x" stops at the x and is refused; an empty value gives 0 and fails the range. A number
      // too large for long is clamped by strtol and fails the range too.
      if (*end != '\0' || port < 1 || port > 65535)
        FatalExit("--port needs a number from 1 to 65535");
      flags.port = int(port);
    }
  }
  return flags;
}

// In browser mode SIGINT and SIGTERM stop the server, so the service shuts
// down in order. The handler only wakes a watcher thread (libraries start
// threads of their own before main, so blocking the signals is no option).
// The window takes the signals through GLib instead.
class StopSignals {
 public:
  // Both descriptors exist before the handlers are installed, so a signal has something to write
  // to from the start. A signal that comes before Watch stays counted in the eventfd and is seen
  // once the watcher polls.
  StopSignals() {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    done_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
    struct sigaction action {};
    // Only write is called here, as few functions may be used inside a signal handler.
    action.sa_handler = [](int) {
      uint64_t one = 1;
      (void)!::write(wake_fd_, &one, sizeof one);
    };
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
  }
  void Watch(shell::HttpFrontend* frontend) {
    thread_ = std::thread([this, frontend] {
      pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {done_.get(), POLLIN, 0}};
      // A signal may interrupt the poll itself; it is then repeated and finds the wake-up waiting.
      while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
      }
      // When only done_ was written, the object is being destroyed and the front end is left
      // alone.
      if (fds[0].revents & POLLIN) frontend->Stop();
    });
  }
  // The write ends the poll, without which the join would wait forever. If Watch was not called
  // there is no thread to join.
  ~StopSignals() {
    uint64_t one = 1;
    (void)!::write(done_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Static because a signal handler is a plain function and can capture nothing.
  static inline int wake_fd_ = -1;
  UniqueFd done_;
  std::thread thread_;
};

bool HasDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as no display.
  return (x && *x) || (wayland && *wayland);
}

}  // namespace

int main(int argc, char** argv) {
  // With argc at 0 both ends of the range are argv, so the list is empty instead of starting past
  // its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.size() == 1 && args[0] == "--desktop-search-service") {
    FatalExit("desktop search service is available on Linux");
  }
  shell::InitShell();
  auto page = desktop::PageFiles::Embedded();
  if (!page) FatalExit(page.error().message());
  auto dir = catalog::DataDir();
  if (!dir) FatalExit(dir.error().message());
  Flags flags = ParseFlags(args);

  // The tests run from left to right, so with --serve the display is not tried at all.
  bool window = !flags.serve && HasDisplay() && shell::DisplayAvailable();
  // Created early in browser mode, so a signal during the set-up below is remembered until the
  // server is watched.
  std::optional<StopSignals> stop_signals;
  if (!window) stop_signals.emplace();

  // Dialogs: scripted for tests, else GTK's wherever a display exists.
  std::unique_ptr<shell::Dialogs> dialogs;
  // Borrows the dialogs that the window will use; ownership stays with the pointer above.
  shell::GtkDialogs* gtk_dialogs = nullptr;
  if (const char* script = std::getenv("VELLORA_TEST_DIALOGS"); script && *script) {
    auto scripted = shell::ScriptedDialogs::Load(script);
    if (!scripted) FatalExit(scripted.error().message());
    dialogs = std::move(*scripted);
  } else if (window) {
    auto own = std::make_unique<shell::GtkDialogs>();
    gtk_dialogs = own.get();
    dialogs = std::move(own);
  } else if (HasDisplay()) {
    // Browser mode has no window to run GTK's loop, so these dialogs need one of their own. If it
    // does not start, the program goes on without dialogs.
    auto own = std::make_unique<shell::GtkDialogs>();
    if (own->StartOwnLoop()) {
      dialogs = std::move(own);
    } else {
      dialogs = std::make_unique<shell::NoDialogs>();
    }
  } else {
    dialogs = std::make_unique<shell::NoDialogs>();
  }
  // With scripted dialogs in window mode the GTK front end still needs a GtkDialogs object, and
  // this one serves. It is declared before the front end and so outlives it.
  shell::GtkDialogs window_dialogs_fallback;
  if (window && !gtk_dialogs) gtk_dialogs = &window_dialogs_fallback;

  // The library wants its event target now, but the front end is made later, from callbacks that
  // use the library. The relay breaks that circle.
  EventRelay events;
  auto packs = desktop::PackSettings::Built();
  if (!packs) FatalExit(packs.error().message());
  // The page tests install packs they sign themselves, as the dialogs are
  // scripted for them.
  if (const char* key = std::getenv("VELLORA_TEST_PACK_KEY"); key && *key) packs->public_key = key;
  std::string program_dir = shell::ExecutableDir().value_or("");
  // Page tests hold an import between its photos through a named pipe.
  library::ReadFile import_read = nullptr;
  if (const char* gate_path = std::getenv("VELLORA_TEST_READ_GATE"); gate_path && *gate_path) {
    auto gate = shell::ReadGate::Open(gate_path);
    if (!gate) FatalExit(gate.error().message());
    import_read = [gate = std::shared_ptr<shell::ReadGate>(std::move(*gate))](
                      const Context& ctx, const std::string& path,
                      media::FileInfo* info) -> Result<std::string> {
      // The gate comes before the read, so a failed wait returns its error with the file
      // untouched.
      if (auto passed = gate->Pass(ctx); !passed) return std::unexpected(passed.error());
      return media::Read(ctx, path, info);
    };
  }
  // And the fill of the vector index between its steps, a row each, so
  // that they can watch the page while search waits for it.
  library::VectorIndex::Pace index_pace;
  if (const char* gate_path = std::getenv("VELLORA_TEST_FILL_GATE"); gate_path && *gate_path) {
    auto gate = shell::ReadGate::Open(gate_path);
    if (!gate) FatalExit(gate.error().message());
    index_pace = {.step_rows = 1,
                  .between = [gate = std::shared_ptr<shell::ReadGate>(std::move(*gate))](
                                 const Context& ctx) { return gate->Pass(ctx); }};
  }
  // The library is given plain pointers to the dialogs and the relay. Both are declared above, so
  // they are destroyed after it.
  desktop::Library library({.dialogs = dialogs.get(),
                            .events = &events,
                            .program_dir = program_dir,
                            .reveal = shell::RevealInFileManager,
                            .pictures_folder = shell::PicturesFolder,
                            .home_folder = shell::HomeFolder,
                            .packs = std::move(*packs),
                            .desktop_search_available = shell::DesktopSearchAvailable,
                            .import_read = std::move(import_read),
                            .index_pace = std::move(index_pace)});
  library.ApplyLaunchLink(args);

  std::string running_said;
  // Claimed before the catalog is opened, which is left to the startup callback below. A second
  // launch thus ends without running into the catalog's lock. Its arguments go along, so that a
  // link reaches the running program.
  auto instance = shell::SingleInstance::Claim(desktop::InstanceID(*dir), args, &running_said);
  if (!instance) FatalExit(instance.error().message());
  // The outer result tells of a failed claim; an empty inner value means another program holds the
  // identifier.
  if (!*instance) {
    // Handed over to the running program: say where it is, as a second
    // browser-mode launch would otherwise end without a word.
    if (!running_said.empty()) {
      std::printf("Vellora is already running on this data folder: open %s\n",
                  running_said.c_str());
    }
    return 0;
  }

  // The commands and the library are declared before the front end, whose callbacks refer to them,
  // so they outlive it.
  bridge::Commands commands;
  library.Bind(commands);
  const desktop::PageFiles& files = **page;
  std::string icon;
  if (const std::string_view* png = files.Find("appicon.png")) icon = std::string(*png);

  std::unique_ptr<shell::Frontend> frontend;
  // Stays null in browser mode. The callback for a second launch captures it by reference, so it
  // sees the window once that is made.
  shell::GtkFrontend* gtk = nullptr;
  shell::Application app{
      .name = "Vellora",
      .icon_png = icon,
      .webview_data_dir = JoinPath(*dir, "WebView"),
      .instance_id = desktop::InstanceID(*dir),
      .handle_request =
          [&](const Context& ctx, const shell::Request& req, shell::Response& res) {
            desktop::HandleRequest(library, files, ctx, req, res);
          },
      .call = [&](const Context& ctx, std::string_view method,
                  const JsonValue& call_args) { return commands.Call(ctx, method, call_args); },
      .drop = [&](std::vector<std::string> paths,
                  std::string target) { library.Drop(paths, target); },
      .second_instance =
          [&](std::vector<std::string> later_args) {
            // The link is applied before the window is raised, so the photo is already waiting
            // when the user sees the page.
            library.ApplyLaunchLink(later_args);
            if (gtk) gtk->Present();
          },
      .startup = [&] { return library.ServiceStartup(Context()); },
      .shutdown = [&] { return library.ServiceShutdown(); },
  };
  (**instance)->Listen(app.second_instance);
  if (window) {
    auto owned = std::make_unique<shell::GtkFrontend>(
        std::move(app), shell::GtkFrontend::Options{.automation = flags.automation}, *gtk_dialogs);
    gtk = owned.get();
    frontend = std::move(owned);
  } else {
    // The announcement is cut after its last space: "ready at ADDRESS" becomes "ADDRESS". A line
    // without a space is told whole, as npos + 1 wraps round to 0.
    auto owned = std::make_unique<shell::HttpFrontend>(
        std::move(app),
        shell::HttpFrontend::Options{.port = flags.port, .announce = [&](const std::string& line) {
                                       // Later launches learn the address alone.
                                       (**instance)->Tell(line.substr(line.rfind(' ') + 1));
                                       std::printf("%s\n", line.c_str());
                                       // Output to a pipe is buffered, so without the flush a
                                       // program waiting for this line might not see it while the
                                       // server runs.
                                       std::fflush(stdout);
                                     }});
    // stop_signals holds a value here, as it is made under the same condition. The raw pointer
    // stays good when ownership moves on the next line, since the object itself does not move.
    stop_signals->Watch(owned.get());
    frontend = std::move(owned);
  }
  // Attached before Run, so that events sent during start-up reach the page, and detached after
  // it, so that later ones are dropped.
  events.Attach(frontend.get());
  Status run = frontend->Run();
  events.Attach(nullptr);
  // Given up before the result is checked, so a failed run releases the claim as well.
  instance->value().reset();
  if (!run) FatalExit(run.error().message());
  return 0;
}
