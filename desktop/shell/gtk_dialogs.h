#pragma once

#include <memory>

#include "desktop/shell/shell.h"

typedef struct _GtkWindow GtkWindow;

namespace vellora::shell {

// GtkDialogs shows GtkFileChooserNative dialogs on the thread that runs the
// GTK loop, for callers on any other thread. Cancelling the caller's context
// closes the dialog as if the user had cancelled it.
class GtkDialogs : public Dialogs {
 public:
  // Dialogs for a program whose own thread runs the GTK loop (the window).
  GtkDialogs();
  ~GtkDialogs() override;

  // For a program without a window (browser mode on a desktop): initialises
  // GTK and runs its loop on a thread of its own; false when there is no
  // display to show dialogs on.
  bool StartOwnLoop();
  // Dialogs are placed over this window (GTK thread only).
  void SetParent(GtkWindow* parent) { parent_ = parent; }

  Result<std::optional<std::vector<std::string>>> Show(const Context& ctx,
                                                       const Dialog& dialog) override;

 private:
  GtkWindow* parent_ = nullptr;
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

// Dialogs for a program with no display: every dialog fails with a message.
class NoDialogs : public Dialogs {
 public:
  Result<std::optional<std::vector<std::string>>> Show(const Context&, const Dialog&) override {
    return Fail("dialogs need a desktop display");
  }
};

}  // namespace vellora::shell
