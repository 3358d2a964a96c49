#pragma once

#include <memory>
#include <string>

#include "desktop/shell/gtk_dialogs.h"
#include "desktop/shell/shell.h"

namespace vellora::shell {

// The fixed application identifier: the program name GTK reports and the
// name of the shipped .desktop file.
inline constexpr std::string_view kApplicationID = "app.vellora.Vellora";
// The scheme the page is served from ("vellora-app://main/").
inline constexpr std::string_view kPageScheme = "vellora-app";

// Names the process for the desktop (its application identity).
void InitShell();
// True when GTK can open a display.
bool DisplayAvailable();

// GtkFrontend is the desktop window: GTK 3 with a WebKitGTK web view that
// shows the page from the page scheme. The bridge is a script message
// handler with replies, events are dispatched into the page, drops come
// from GTK drag-and-drop. Run must be called on the process's main thread;
// Emit and Present from any thread.
class GtkFrontend : public Frontend {
 public:
  struct Options {
    std::string title = "Vellora";
    int width = 1180, height = 780;
    int min_width = 720, min_height = 500;
    // Lets WebKitWebDriver drive the window.
    bool automation = false;
  };
  GtkFrontend(Application app, Options options, GtkDialogs& dialogs);
  ~GtkFrontend() override;

  Status Run() override;
  void Emit(std::string_view name, std::string data_json) override;
  // Shows the window and gives it the focus.
  void Present();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vellora::shell

namespace vellora::shell {

// Shows the file in the desktop's file manager (org.freedesktop.FileManager1
// ShowItems on the session bus), else opens its folder with the desktop's
// default handler. Never runs a shell.
Status RevealInFileManager(const std::string& path);

// Whether the desktop shell's search can use the program's search provider:
// a session bus on which GNOME Shell runs and the provider can be started.
bool DesktopSearchAvailable();

}  // namespace vellora::shell
