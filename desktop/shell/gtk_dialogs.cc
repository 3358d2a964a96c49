/*
 * Shows native GTK file choosers to callers on other threads, which block until there is an
 * answer. Show puts the request in a shared Pending, posts Open to the GTK thread and waits on the
 * condition variable; a user response or a cancelled context ends the wait through Finish. The
 * posted closures, the signal handler and the caller share ownership of the Pending, so it lives
 * until the last of them lets go. StartOwnLoop supplies a GTK thread when the program has none.
 */
#include "desktop/shell/gtk_dialogs.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "desktop/shell/glib_ref.h"
#include "internal/base/text.h"

namespace vellora::shell {
namespace {

// One dialog on its way: created, answered and released on the GTK thread;
// the caller waits for `done`.
struct Pending {
  Dialog dialog;
  GtkWindow* parent = nullptr;
  GtkFileChooserNative* native = nullptr;  // GTK thread only
  std::mutex mu;
  std::condition_variable cv;
  // Like paths, guarded by mu.
  bool done = false;
  // Empty when the dialog was dismissed or cancelled, a list when it was accepted.
  std::optional<std::vector<std::string>> paths;
};

// The first answer wins. A response and a cancellation can come at nearly the same time from
// different threads, and the later one is ignored.
void Finish(const std::shared_ptr<Pending>& p, std::optional<std::vector<std::string>> paths) {
  std::lock_guard lock(p->mu);
  if (p->done) return;
  p->done = true;
  p->paths = std::move(paths);
  p->cv.notify_all();
}

void OnResponse(GtkNativeDialog* native, int response, gpointer data) {
  auto* holder = static_cast<std::shared_ptr<Pending>*>(data);
  std::optional<std::vector<std::string>> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    paths.emplace();
    // The caller owns both the list and each name in it, so both are freed here.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
    for (GSList* f = files; f; f = f->next) {
      paths->emplace_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
  }
  Finish(*holder, std::move(paths));
  (*holder)->native = nullptr;
  // Gives up the reference Open received when it created the dialog. The pointer in Pending is
  // cleared first, so a Close that runs later finds nothing to release a second time.
  g_object_unref(native);
}

// GLib user data is a raw pointer: each callback gets a heap copy of the
// shared state, freed by GLib's destroy notify.
void DeleteHolder(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Pending>*>(data); }

void Open(const std::shared_ptr<Pending>& p) {
  const Dialog& d = p->dialog;
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  if (d.kind == Dialog::Kind::kFolder) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  if (d.kind == Dialog::Kind::kSave) action = GTK_FILE_CHOOSER_ACTION_SAVE;
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(d.title.c_str(), p->parent, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // Only this kind may return several paths; the other kinds allow a single choice.
  gtk_file_chooser_set_select_multiple(chooser, d.kind == Dialog::Kind::kOpenFiles);
  gtk_file_chooser_set_create_folders(chooser, d.create_folders);
  // writeNew refuses existing files itself, with the system's message.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
  if (!d.start_folder.empty()) gtk_file_chooser_set_current_folder(chooser, d.start_folder.c_str());
  if (d.kind == Dialog::Kind::kSave && !d.file_name.empty()) {
    gtk_file_chooser_set_current_name(chooser, d.file_name.c_str());
  }
  for (const auto& f : d.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& pattern : f.patterns) {
      // GTK 3 patterns are case-sensitive; cameras write both cases.
      gtk_file_filter_add_pattern(filter, LowerCase(pattern).c_str());
      std::string upper = pattern;
      // A pattern such as *.Jpg is added twice, as *.jpg and as *.JPG.
      for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
      gtk_file_filter_add_pattern(filter, upper.c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
  // Recorded before the dialog is shown, so that Close can find it.
  p->native = native;
  g_signal_connect_data(native, "response", G_CALLBACK(OnResponse), new std::shared_ptr<Pending>(p),
                        DeleteHolder, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

// Runs on the GTK thread. After a response the pointer is already null and this does nothing.
void Close(const std::shared_ptr<Pending>& p) {
  if (p->native) {
    // hide() emits no response: end the wait and release the dialog here.
    GtkFileChooserNative* native = p->native;
    p->native = nullptr;
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(native));
    Finish(p, std::nullopt);
    g_object_unref(native);
  }
}

}  // namespace

struct GtkDialogs::Loop {
  std::thread thread;
};

GtkDialogs::GtkDialogs() = default;

// Only a loop started by StartOwnLoop is stopped here; a window's loop belongs to its own program.
// The quit must run on the loop's thread, and the join waits for it.
GtkDialogs::~GtkDialogs() {
  if (loop_) {
    OnGtkThread([] { gtk_main_quit(); });
    loop_->thread.join();
  }
}

bool GtkDialogs::StartOwnLoop() {
  std::promise<bool> ready;
  auto started = ready.get_future();
  auto loop = std::make_unique<Loop>();
  // GTK is initialised on the thread that will run its loop. Capturing the promise by reference
  // works because this function waits for the result before it returns.
  loop->thread = std::thread([&ready] {
    bool ok = gtk_init_check(nullptr, nullptr);
    ready.set_value(ok);
    if (ok) gtk_main();
  });
  bool ok = started.get();
  if (!ok) {
    // A thread object must be joined before it is destroyed, or the program terminates.
    loop->thread.join();
    return false;
  }
  loop_ = std::move(loop);
  return true;
}

Result<std::optional<std::vector<std::string>>> GtkDialogs::Show(const Context& ctx,
                                                                 const Dialog& dialog) {
  if (auto s = ctx.Err(); !s) return std::unexpected(s.error());
  // Waiting here would block the very loop that has to show and answer the dialog.
  if (g_main_context_is_owner(g_main_context_default())) {
    return Fail("a dialog cannot open on the window's own thread");
  }
  auto p = std::make_shared<Pending>();
  p->dialog = dialog;
  p->parent = parent_;
  OnGtkThread([p] { Open(p); });
  CancelHook hook = ctx.OnCancel([p] {
    // End the wait here: the GTK loop may already have stopped.
    Finish(p, std::nullopt);
    OnGtkThread([p] { Close(p); });
  });
  std::unique_lock lock(p->mu);
  p->cv.wait(lock, [&] { return p->done; });
  // Cancellation takes precedence, even when the user had already chosen files.
  if (ctx.Done()) return std::nullopt;
  return std::move(p->paths);
}

}  // namespace vellora::shell
