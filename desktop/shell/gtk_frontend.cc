/*
 * Shows the program's page in a GTK window with a WebKit view and connects the two. WebKit's
 * callbacks run on the GTK thread, get the shared State as user data and hand asset requests,
 * bridge calls and drops to worker threads; answers and events travel back through OnGtkThread.
 * Run builds the web context before the view, blocks in the GTK loop until the window is
 * destroyed, then cancels calls, waits for the workers and closes the application. The free
 * functions at the end use the session bus to reach the file manager and to look for the desktop's
 * search.
 */
#include "desktop/shell/gtk_frontend.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <mutex>

#include "desktop/shell/dispatch.h"
#include "desktop/shell/glib_ref.h"
#include "internal/base/json.h"

namespace vellora::shell {
namespace {

// Has no final slash; code that needs the page's address or a prefix to compare with adds it.
std::string PageOrigin() { return std::string(kPageScheme) + "://main"; }

// Fits a library's message to the style of this program's errors: "No such file." becomes "no such
// file". Only an ASCII letter is lowered, so a first character of several UTF-8 bytes stays whole,
// and empty text stays empty.
std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = char(g_ascii_tolower(text[0]));
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

void InitShell() {
  // Belongs before GTK is initialised, which takes the window's class from the program name.
  g_set_prgname(std::string(kApplicationID).c_str());
  g_set_application_name("Vellora");
}

// More than a question: on success GTK stays initialised, and the same call in Run then simply
// succeeds again.
bool DisplayAvailable() { return gtk_init_check(nullptr, nullptr); }

// Apart from calls, which mu guards, the changing fields (window, view, page_ready,
// queued_scripts, drag_paths) have no lock and must be touched on the GTK thread only. Workers use
// app and calls.
struct GtkFrontend::State {
  Application app;
  Options options;
  GtkDialogs& dialogs;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool page_ready = false;
  std::vector<std::string> queued_scripts;  // events before the page loaded

  // Calls, asset requests and drops in flight, each on a thread of its own.
  Dispatcher work;
  std::mutex mu;  // guards calls
  // Keyed by the id the page sent. An entry lives from just before its work starts until finish
  // erases it. Asset requests and drops are not entered here, so at the end Run waits for them
  // without cancelling them.
  std::map<int64_t, std::shared_ptr<CancelScope>> calls;

  std::vector<std::string> drag_paths;  // from the last drag-data-received

  State(Application a, Options o, GtkDialogs& d) : app(std::move(a)), options(o), dialogs(d) {}

  // GTK thread only, with view set. Before the page has loaded the script is queued, since its
  // listeners may not exist yet; OnLoadChanged runs the queue in order. The script's result and
  // errors are ignored.
  void RunScript(std::string script) {
    if (!page_ready) {
      queued_scripts.push_back(std::move(script));
      return;
    }
    webkit_web_view_evaluate_javascript(view, script.c_str(), gssize(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
};

namespace {

void FinishSchemeRequest(GRef<WebKitURISchemeRequest> request, std::shared_ptr<Response> response);

void OnSchemeRequest(WebKitURISchemeRequest* raw, gpointer data) {
  auto* state = static_cast<GtkFrontend::State*>(data);
  // The answer comes after this callback has returned, so the request needs a reference of its
  // own, which both functions below copy.
  GRef<WebKitURISchemeRequest> request = Retain(raw);
  const char* method = webkit_uri_scheme_request_get_http_method(raw);
  const char* path = webkit_uri_scheme_request_get_path(raw);
  Request req{.method = method ? method : "GET", .path = path ? path : "/"};
  if (const char* uri = webkit_uri_scheme_request_get_uri(raw)) {
    if (const char* q = std::strchr(uri, '?')) req.query = q + 1;
  }
  state->work.Run(
      [state, request, req] {
        // Shared because it must outlive this worker function: the GTK thread reads it later.
        auto response = std::make_shared<Response>();
        CancelScope scope;
        state->app.handle_request(scope.context(), req, *response);
        FinishSchemeRequest(request, response);
      },
      [request](std::string_view) {
        auto response = std::make_shared<Response>();
        // The failure text passed in is left out, so the page sees just a general message.
        response->status = 500;
        response->SetHeader("Content-Type", "text/plain; charset=utf-8");
        response->body = "500 internal server error";
        FinishSchemeRequest(request, response);
      });
}

// Answers the page's request on the GTK thread.
void FinishSchemeRequest(GRef<WebKitURISchemeRequest> request, std::shared_ptr<Response> response) {
  OnGtkThread([request, response] {
    // g_bytes_new copies the body, and the stream holds its own reference to the copy, so nothing
    // here points into response once the function ends.
    GBytes* bytes = g_bytes_new(response->body.data(), response->body.size());
    GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GRef<WebKitURISchemeResponse> answer(
        webkit_uri_scheme_response_new(stream.get(), gint64(response->body.size())));
    webkit_uri_scheme_response_set_status(answer.get(), guint(response->status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : response->headers) {
      // Replace, not append: if a name occurs twice, the last value wins.
      soup_message_headers_replace(headers, k.c_str(), v.c_str());
      // WebKit's response keeps the content type in a field of its own, so the header's value is
      // set there too, whatever the case of its name.
      if (g_ascii_strcasecmp(k.c_str(), "Content-Type") == 0) {
        webkit_uri_scheme_response_set_content_type(answer.get(), v.c_str());
      }
    }
    webkit_uri_scheme_response_set_http_headers(answer.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request.get(), answer.get());
  });
}

gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) {
  auto* state = static_cast<GtkFrontend::State*>(data);
  gchar* json_text = jsc_value_to_json(value, 0);
  // A value with no JSON form gives a null pointer; it is read as "null", fails the object test
  // below and is answered with an error.
  auto message = ParseJson(json_text ? json_text : "null");
  g_free(json_text);
  // Keeps the reply alive past this callback, as most calls are answered later from another
  // thread's work. Each path below must answer once and then drop this reference once. Returning
  // TRUE tells WebKit that the reply is taken care of.
  webkit_script_message_reply_ref(reply);
  auto finish_error = [reply](const std::string& text) {
    webkit_script_message_reply_return_error_message(reply, text.c_str());
    webkit_script_message_reply_unref(reply);
  };
  if (!message && message.error().message() == kJsonTooDeep) {
    finish_error(std::string(kJsonTooDeep));
    return TRUE;
  }
  if (!message || !message->is_object()) {
    finish_error("a call needs a method name and a list of arguments");
    return TRUE;
  }
  JsonValue& m = *message;
  // A message such as {"cancel": 7} cancels call 7 and is itself answered with null, also when
  // that call is unknown or already done. The cancelled call still answers its own reply through
  // finish.
  if (auto c = m.find("cancel"); c != m.end() && c->is_number_integer()) {
    std::lock_guard lock(state->mu);
    if (auto it = state->calls.find(c->get<int64_t>()); it != state->calls.end()) {
      it->second->Cancel();
    }
    GRef<JSCContext> ctx = Retain(jsc_value_get_context(value));
    GRef<JSCValue> null_value(jsc_value_new_null(ctx.get()));
    webkit_script_message_reply_return_value(reply, null_value.get());
    webkit_script_message_reply_unref(reply);
    return TRUE;
  }
  std::string name;
  int64_t call_id = 0;
  // In each pair contains comes first, so a key is indexed only when it is there.
  bool valid = m.contains("args") && m["args"].is_array() && m.contains("method") &&
               m["method"].is_string() && m.contains("id") && m["id"].is_number_integer();
  if (valid) {
    name = m["method"].get_ref<const std::string&>();
    call_id = m["id"].get<int64_t>();
  }
  if (!valid || name.empty()) {
    finish_error("a call needs a method name and a list of arguments");
    return TRUE;
  }
  auto scope = std::make_shared<CancelScope>();
  {
    std::lock_guard lock(state->mu);
    // Entered before the work starts. Otherwise a quick call could erase its id before it was
    // stored, and the entry would stay behind. Ids must differ among calls in flight, because a
    // repeated one replaces the earlier scope and that call can no longer be cancelled.
    state->calls[call_id] = scope;
  }
  GRef<JSCContext> js = Retain(jsc_value_get_context(value));
  // Moved, not copied: a copy of a JSON value recurses once per level.
  auto arguments = std::make_shared<JsonValue>();
  arguments->swap(m["args"]);
  // Runs on the worker thread: it takes the call off the map under the lock, then answers on the
  // GTK thread, where the JavaScript context and the reply must be used. The work holds its own
  // pointer to the scope, so erasing the entry does not destroy it early.
  auto finish = [state, call_id, js, reply](Result<std::string> result) {
    {
      std::lock_guard lock(state->mu);
      state->calls.erase(call_id);
    }
    OnGtkThread([js, reply, result = std::move(result)] {
      if (result) {
        // The page parses the JSON text itself.
        GRef<JSCValue> text(jsc_value_new_string(js.get(), result->c_str()));
        webkit_script_message_reply_return_value(reply, text.get());
      } else {
        webkit_script_message_reply_return_error_message(reply, result.error().message().c_str());
      }
      webkit_script_message_reply_unref(reply);
    });
  };
  // Either way the page gets an answer: the call's result, or the text of the failure as an error.
  state->work.Run([state, scope, name, arguments,
                   finish] { finish(state->app.call(scope->context(), name, *arguments)); },
                  [finish](std::string_view what) { finish(Fail(std::string(what))); });
  return TRUE;
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
  // Response decisions are of another class, so they must leave before the cast below; FALSE lets
  // WebKit decide them as usual.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  std::string origin = PageOrigin() + "/";
  // Only the page itself is shown; a dropped file or a link elsewhere never
  // replaces it.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
      std::string_view(uri).starts_with(origin)) {
    return FALSE;
  }
  // Requests for a new window end here as well, even for the page's own address, as do navigations
  // without an address.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* state = static_cast<GtkFrontend::State*>(data);
  // A reload makes the page unready again, so events sent meanwhile wait for the new document.
  if (event == WEBKIT_LOAD_STARTED) state->page_ready = false;
  if (event != WEBKIT_LOAD_FINISHED) return;
  // Must be set before the queue is run, or RunScript would put each script back into it.
  state->page_ready = true;
  auto scripts = std::move(state->queued_scripts);
  // A moved-from vector has no promised content, so it is emptied explicitly.
  state->queued_scripts.clear();
  for (auto& s : scripts) state->RunScript(std::move(s));
}

void OnDragDataReceived(GtkWidget*, GdkDragContext*, int, int, GtkSelectionData* selection, guint,
                        guint, gpointer data) {
  auto* state = static_cast<GtkFrontend::State*>(data);
  // The data can arrive more than once in a drag; each arrival replaces the list, so no path is
  // counted twice.
  state->drag_paths.clear();
  gchar** uris = gtk_selection_data_get_uris(selection);
  for (gchar** u = uris; u && *u; ++u) {
    // Addresses that name no local file, such as a web link, give null and are skipped.
    if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
      state->drag_paths.emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
}

gboolean OnDragDrop(GtkWidget*, GdkDragContext*, int x, int y, guint, gpointer data) {
  auto* state = static_cast<GtkFrontend::State*>(data);
  // Taking the list leaves none for a later drop. A drag without local files ends below and is
  // left to the web view.
  auto paths = std::make_shared<std::vector<std::string>>(std::move(state->drag_paths));
  state->drag_paths.clear();
  if (paths->empty()) return FALSE;
  // Widget coordinates are CSS pixels at zoom 1; ask the page which marked
  // target lies under the point.
  std::string script =
      "(() => { const e = document.elementFromPoint(" + std::to_string(x) + ", " +
      std::to_string(y) +
      "); const t = e && e.closest('[data-drop-target]'); return t ? t.id : ''; })()";
  using Drop = std::pair<GtkFrontend::State*, std::shared_ptr<std::vector<std::string>>>;
  // The page answers asynchronously, after this handler has returned. For a drop at 40, 60 the
  // script looks up the element at that point and gives the id of the nearest enclosing drop
  // target, or an empty string if there is none.
  webkit_web_view_evaluate_javascript(
      state->view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer user) {
        // Takes back the pair allocated below, so it is freed however this callback ends.
        std::unique_ptr<Drop> drop(static_cast<Drop*>(user));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // Stays empty if the script failed; the files are then still passed on, without a target.
        std::string target;
        if (value) {
          gchar* text = jsc_value_to_string(value);
          target = text ? text : "";
          g_free(text);
          g_object_unref(value);
        }
        if (error) g_error_free(error);
        // Copies the pair, so the worker shares ownership of the list after the pair is gone.
        auto [st, list] = *drop;
        // A failed drop has no one to answer: the page sees no new job.
        st->work.Run([st, list, target] { st->app.drop(*list, target); }, nullptr);
      },
      new Drop(state, paths));
  // FALSE lets the web view's own drop handling run too; OnDecidePolicy keeps that from opening
  // the file in place of the page.
  return FALSE;
}

WebKitWebView* OnAutomationCreateView(WebKitAutomationSession*, gpointer data) {
  // The driver gets the view already on show, not a new one.
  return static_cast<GtkFrontend::State*>(data)->view;
}

void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Vellora");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(OnAutomationCreateView), data);
}

gboolean OnQuitSignal(gpointer data) {
  auto* state = static_cast<GtkFrontend::State*>(data);
  // GLib calls this from the loop, not inside the signal handler, so GTK may be used. Destroying
  // the window ends the loop through its destroy handler; a second signal finds no window and does
  // nothing.
  if (state->window) gtk_widget_destroy(state->window);
  // Keeps the source installed, so that Run can remove it by its id after the loop.
  return G_SOURCE_CONTINUE;
}

GdkPixbuf* IconFromPng(const std::string& png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the image it returns, so a reference is taken before the loader goes. The
    // caller releases it; null means empty or unreadable data.
    if (pixbuf) g_object_ref(pixbuf);
  }
  g_object_unref(loader);
  return pixbuf;
}

}  // namespace

GtkFrontend::GtkFrontend(Application app, Options options, GtkDialogs& dialogs)
    : state_(std::make_unique<State>(std::move(app), std::move(options), dialogs)) {}

GtkFrontend::~GtkFrontend() = default;

// The name is escaped, but data_json goes into the script as it is and must be valid JSON.
// Emit("jobs", "[1]") dispatches an event whose detail is {name: "jobs", data: [1]}.
void GtkFrontend::Emit(std::string_view name, std::string data_json) {
  std::string name_json;
  AppendJsonString(name_json, name);
  std::string script =
      "window.dispatchEvent(new CustomEvent('vellora-event', {detail: {name: " + name_json +
      ", data: " + data_json + "}}))";
  State* state = state_.get();
  OnGtkThread([state, script = std::move(script)]() mutable {
    // Without a view, before Run has made it or after the window is gone, the event is dropped,
    // not queued.
    if (state->view) state->RunScript(std::move(script));
  });
}

void GtkFrontend::Present() {
  State* state = state_.get();
  OnGtkThread([state] {
    if (state->window) gtk_window_present(GTK_WINDOW(state->window));
  });
}

Status GtkFrontend::Run() {
  State& s = *state_;
  // Comes before startup, so without a display the application is never started. If startup itself
  // fails, Run returns without calling shutdown.
  if (!gtk_init_check(nullptr, nullptr)) return Fail("cannot open the display");
  if (s.app.startup) {
    if (auto st = s.app.startup(); !st) return st;
  }

  std::string cache = s.app.webview_data_dir + "/cache";
  GRef<WebKitWebsiteDataManager> data(
      webkit_website_data_manager_new("base-data-directory", s.app.webview_data_dir.c_str(),
                                      "base-cache-directory", cache.c_str(), nullptr));
  GRef<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(data.get()));
  std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(context.get(), scheme.c_str(), OnSchemeRequest, &s,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
  // WebKit gives a custom scheme neither of these two properties by itself.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (s.options.automation) {
    webkit_web_context_set_automation_allowed(context.get(), TRUE);
    g_signal_connect(context.get(), "automation-started", G_CALLBACK(OnAutomationStarted), &s);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The name registered here must match the detail after "::" in the signal below, or the page's
  // messages would not reach OnScriptMessage.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "vellora",
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::vellora",
                   G_CALLBACK(OnScriptMessage), &s);

  s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(s.window);
  gtk_window_set_title(window, s.options.title.c_str());
  gtk_window_set_default_size(window, s.options.width, s.options.height);
  GdkGeometry geometry{};
  geometry.min_width = s.options.min_width;
  geometry.min_height = s.options.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  if (GdkPixbuf* icon = IconFromPng(s.app.icon_png)) {
    gtk_window_set_icon(window, icon);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  s.dialogs.SetParent(window);

  // Built with g_object_new because the context, the content manager and the automation flag can
  // be set only at construction. The window owns the view once it is added; s.view is a plain
  // pointer.
  s.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager",
                   content, "is-controlled-by-automation", s.options.automation, nullptr));
  g_object_unref(content);  // the view holds it
  WebKitSettings* settings = webkit_web_view_get_settings(s.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(s.view, "decide-policy", G_CALLBACK(OnDecidePolicy), &s);
  g_signal_connect(s.view, "load-changed", G_CALLBACK(OnLoadChanged), &s);
  g_signal_connect(s.view, "drag-data-received", G_CALLBACK(OnDragDataReceived), &s);
  g_signal_connect(s.view, "drag-drop", G_CALLBACK(OnDragDrop), &s);
  gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
  // Closing the window and a quit signal both end here. Clearing the pointers first makes later
  // Emit and Present calls do nothing instead of using destroyed widgets.
  g_signal_connect(s.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer user) {
                     auto* st = static_cast<State*>(user);
                     st->window = nullptr;
                     st->view = nullptr;
                     gtk_main_quit();
                   }),
                   &s);
  guint sigint = g_unix_signal_add(SIGINT, OnQuitSignal, &s);
  guint sigterm = g_unix_signal_add(SIGTERM, OnQuitSignal, &s);

  std::string start = PageOrigin() + "/";
  webkit_web_view_load_uri(s.view, start.c_str());
  gtk_widget_show_all(s.window);
  gtk_main();
  g_source_remove(sigint);
  g_source_remove(sigterm);

  // Cancel outstanding calls and let every thread finish before the
  // service closes underneath them.
  {
    // The lock is held for this block alone: finish needs it to erase its call, so waiting for the
    // workers while holding it would never end.
    std::lock_guard lock(s.mu);
    for (auto& [id, scope] : s.calls) scope->Cancel();
  }
  s.work.Wait();
  Status result = Ok();
  if (s.app.shutdown) result = s.app.shutdown();
  return result;
}

}  // namespace vellora::shell

namespace vellora::shell {

Status RevealInFileManager(const std::string& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri == nullptr) return Fail("cannot name " + path + " for the file manager");
  bool shown = false;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    // The "^as" format reads the array up to its null end mark.
    const gchar* uris[] = {uri, nullptr};
    GVariant* result = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // No bus, no file manager service, an error or no reply within 5000 ms all leave shown false
    // and lead to the fallback.
    if (result) {
      shown = true;
      g_variant_unref(result);
    }
    g_object_unref(bus);
  }
  g_free(uri);
  if (shown) return Ok();
  gchar* folder = g_path_get_dirname(path.c_str());
  gchar* folder_uri = g_filename_to_uri(folder, nullptr, nullptr);
  g_free(folder);
  bool opened = folder_uri && g_app_info_launch_default_for_uri(folder_uri, nullptr, &error);
  g_free(folder_uri);
  if (opened) return Ok();
  // error is still null when the folder could not be turned into an address, hence the fixed text.
  std::string message = error ? error->message : "no file manager is available";
  if (error) g_error_free(error);
  return Fail(LowerFirst(message));
}

namespace {

// A bus daemon method's answer of one value, or null.
GVariant* AskBus(GDBusConnection* bus, const char* method, GVariant* args) {
  // Blocks for up to 2000 ms. A floating args is consumed by the call; the caller must release the
  // answer.
  return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", method, args, nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
}

}  // namespace

bool DesktopSearchAvailable() {
  GRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return false;
  bool shell = false, provider = false;
  if (GVariant* owned =
          AskBus(bus.get(), "NameHasOwner", g_variant_new("(s)", "org.gnome.Shell"))) {
    g_variant_get(owned, "(b)", &shell);
    g_variant_unref(owned);
  }
  // Without the shell the provider is of no use, so the second question is spared.
  if (!shell) return false;
  // Lists the names the bus can start, so the provider counts as present even while it is not
  // running.
  if (GVariant* names = AskBus(bus.get(), "ListActivatableNames", nullptr)) {
    GVariantIter* it = nullptr;
    const gchar* name = nullptr;
    g_variant_get(names, "(as)", &it);
    // "&s" lends the string from names without copying it, so name is not freed and names must be
    // released after the loop.
    while (g_variant_iter_next(it, "&s", &name)) {
      if (std::string_view(name) == "app.vellora.Vellora.SearchProvider") provider = true;
    }
    g_variant_iter_free(it);
    g_variant_unref(names);
  }
  return provider;
}

}  // namespace vellora::shell
