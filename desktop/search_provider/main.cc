// vellora-search-provider: the desktop shell's search provider
// (org.gnome.Shell.SearchProvider2) for the library of the data folder. The
// session bus starts it on the shell's first search; it reads the catalog
// through a read-only connection without the writer lock, so it works while
// the program runs, and finds nothing while desktop search is switched off.
// Besides the photos matching by name, tag or recognised text it finds those
// nearest to the terms' meaning with the program's active pack, which it
// opens once, in the background, at the first search. Activating a result
// opens the photo in Vellora through its photo link.

#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shell/glib_ref.h"
#include "internal/base/fatal.h"
#include "internal/base/files.h"
#include "internal/catalog/find.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/store.h"
#include "internal/library/saved_model.h"
#include "internal/vision/pack.h"

namespace {

using namespace vellora;

constexpr char kBusName[] = "app.vellora.Vellora.SearchProvider";
constexpr char kObjectPath[] = "/app/vellora/Vellora/SearchProvider";
constexpr size_t kMostResults = 20;
// How many photos each term may find before the terms are intersected.
constexpr int64_t kMostCandidates = 500;
// The provider ends after this long without a call; the bus starts it again.
constexpr guint kIdleSeconds = 60;
// How long a search waits for the model still being opened before it answers
// with the text matches alone: the shell drops a provider that is slow.
constexpr std::chrono::milliseconds kModelWait{1000};

constexpr char kInterface[] = R"(<node>
  <interface name="org.gnome.Shell.SearchProvider2">
    <method name="GetInitialResultSet">
      <arg type="as" name="terms" direction="in"/>
      <arg type="as" name="results" direction="out"/>
    </method>
    <method name="GetSubsearchResultSet">
      <arg type="as" name="previous_results" direction="in"/>
      <arg type="as" name="terms" direction="in"/>
      <arg type="as" name="results" direction="out"/>
    </method>
    <method name="GetResultMetas">
      <arg type="as" name="identifiers" direction="in"/>
      <arg type="aa{sv}" name="metas" direction="out"/>
    </method>
    <method name="ActivateResult">
      <arg type="s" name="identifier" direction="in"/>
      <arg type="as" name="terms" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="LaunchSearch">
      <arg type="as" name="terms" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
  </interface>
</node>)";

// The active pack's encoder, opened once on a thread of its own so that the
// first searches need not wait for it. Searches use it on the main thread.
class Model {
 public:
  // Starts opening the pack saved in the catalog of the data folder, once.
  // With a gate (a test's named pipe) it first waits until the pipe is
  // written and closed, so that a test sees searches while it opens.
  void Open(const std::string& data_dir, library::SavedModelSettings settings,
            const std::string& gate) {
    if (thread_.joinable()) return;
    thread_ = std::thread([this, data_dir, settings = std::move(settings), gate] {
      if (!gate.empty()) {
        std::ifstream held(gate);
        std::string ignored;
        std::getline(held, ignored);
      }
      std::unique_ptr<vision::Encoder> encoder;
      if (auto store = catalog::connect(data_dir, /*read_only=*/true)) {
        auto opened = library::OpenSavedModel(scope_.context(), *store, data_dir, settings);
        if (opened) encoder = std::move(*opened);
        (void)store->Close();
      }
      std::lock_guard lock(mu_);
      encoder_ = std::move(encoder);
      done_ = true;
      ready_.notify_all();
    });
  }
  // The encoder once opened within the wait (a negative wait: however long
  // it takes); null when it is not ready, no pack is saved or it failed.
  vision::Encoder* Wait(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    if (wait.count() < 0) {
      ready_.wait(lock, [&] { return done_; });
    } else {
      ready_.wait_for(lock, wait, [&] { return done_; });
    }
    return done_ ? encoder_.get() : nullptr;
  }
  ~Model() {
    scope_.Cancel();
    if (thread_.joinable()) thread_.join();
    if (encoder_) (void)encoder_->Close();
  }

 private:
  CancelScope scope_;
  std::mutex mu_;
  std::condition_variable ready_;
  bool done_ = false;
  std::unique_ptr<vision::Encoder> encoder_;
  std::thread thread_;
};

struct Provider {
  std::string data_dir;
  std::string program;     // the desktop program, beside this one
  std::string thumbs_dir;  // where result thumbnails are written for the shell
  std::chrono::milliseconds model_wait = kModelWait;
  library::SavedModelSettings model_settings;
  std::string model_gate;  // for tests: see Model::Open
  Model model;
  library::VectorIndex index;  // the embeddings, kept between searches
  GMainLoop* loop = nullptr;
  guint idle = 0;
};

std::vector<std::string> Strings(GVariant* list) {
  std::vector<std::string> out;
  GVariantIter it;
  g_variant_iter_init(&it, list);
  const gchar* s = nullptr;
  while (g_variant_iter_next(&it, "&s", &s)) out.push_back(s);
  return out;
}

// The photos that every term finds (by name, tag or recognised text), in the
// order of the first term's, then those nearest to the terms' meaning; none
// while desktop search is off or the catalog cannot be read (the shell shows
// no error of a provider).
std::vector<catalog::Found> Find(Provider& p, const std::vector<std::string>& terms) {
  if (terms.empty()) return {};
  auto store = catalog::connect(p.data_dir, /*read_only=*/true);
  if (!store) return {};
  auto enabled = catalog::Get(*store, Context(), "desktop-search");
  if (!enabled || *enabled != "enabled") return {};
  p.model.Open(p.data_dir, p.model_settings, p.model_gate);
  auto found = catalog::FindPhotos(*store, terms[0], kMostCandidates, Context());
  if (!found) return {};
  std::vector<catalog::Found> kept = std::move(*found);
  for (size_t i = 1; i < terms.size() && !kept.empty(); ++i) {
    auto also = catalog::FindPhotos(*store, terms[i], kMostCandidates, Context());
    if (!also) return {};
    std::set<std::string> ids;
    for (const auto& f : *also) ids.insert(f.id);
    std::erase_if(kept, [&](const catalog::Found& f) { return !ids.contains(f.id); });
  }
  if (kept.size() > kMostResults) kept.resize(kMostResults);
  vision::Encoder* encoder = kept.size() < kMostResults ? p.model.Wait(p.model_wait) : nullptr;
  if (encoder) {
    std::string text;
    for (const auto& t : terms) text += (text.empty() ? "" : " ") + t;
    auto near = library::FindByMeaning(Context(), *store, p.index, *encoder, text);
    std::set<std::string> listed;
    for (const auto& f : kept) listed.insert(f.id);
    for (size_t i = 0; near && i < near->size() && kept.size() < kMostResults; ++i) {
      if (listed.insert((*near)[i].id).second) {
        kept.push_back({.id = (*near)[i].id, .match = "meaning"});
      }
    }
  }
  (void)store->Close();
  return kept;
}

GVariant* Results(const std::vector<catalog::Found>& found) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& f : found) g_variant_builder_add(&b, "s", f.id.c_str());
  return g_variant_new("(as)", &b);
}

GVariant* Metas(const Provider& p, const std::vector<std::string>& ids) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("aa{sv}"));
  auto store = catalog::connect(p.data_dir, /*read_only=*/true);
  for (const auto& id : ids) {
    if (!store || !catalog::ValidID(id)) continue;
    auto photo = catalog::GetPhoto(*store, id, Context());
    if (!photo) continue;
    GVariantBuilder meta;
    g_variant_builder_init(&meta, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&meta, "{sv}", "id", g_variant_new_string(id.c_str()));
    g_variant_builder_add(&meta, "{sv}", "name", g_variant_new_string(photo->name.c_str()));
    g_variant_builder_add(&meta, "{sv}", "description", g_variant_new_string(photo->path.c_str()));
    auto thumb = catalog::Thumbnail(*store, id, Context());
    if (thumb && MakeDirs(p.thumbs_dir).has_value()) {
      std::string file = p.thumbs_dir + "/" + id + ".jpg";
      if (g_file_set_contents(file.c_str(), thumb->data(), gssize(thumb->size()), nullptr)) {
        g_variant_builder_add(&meta, "{sv}", "gicon", g_variant_new_string(file.c_str()));
      }
    }
    g_variant_builder_add_value(&b, g_variant_builder_end(&meta));
  }
  if (store) (void)store->Close();
  return g_variant_new("(aa{sv})", &b);
}

// Starts the desktop program with the arguments; a running one takes them.
void Launch(const Provider& p, std::vector<std::string> args) {
  args.insert(args.begin(), p.program);
  std::vector<gchar*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr);
}

gboolean Quit(gpointer data) {
  auto* p = static_cast<Provider*>(data);
  p->idle = 0;
  g_main_loop_quit(p->loop);
  return G_SOURCE_REMOVE;
}

void Touch(Provider& p) {
  if (p.idle) g_source_remove(p.idle);
  p.idle = g_timeout_add_seconds(kIdleSeconds, Quit, &p);
}

void Call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
          GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto& p = *static_cast<Provider*>(data);
  Touch(p);
  std::string m = method;
  if (m == "GetInitialResultSet") {
    GVariant* terms = g_variant_get_child_value(params, 0);
    g_dbus_method_invocation_return_value(invocation, Results(Find(p, Strings(terms))));
    g_variant_unref(terms);
  } else if (m == "GetSubsearchResultSet") {
    GVariant* terms = g_variant_get_child_value(params, 1);
    g_dbus_method_invocation_return_value(invocation, Results(Find(p, Strings(terms))));
    g_variant_unref(terms);
  } else if (m == "GetResultMetas") {
    GVariant* ids = g_variant_get_child_value(params, 0);
    g_dbus_method_invocation_return_value(invocation, Metas(p, Strings(ids)));
    g_variant_unref(ids);
  } else if (m == "ActivateResult") {
    const gchar* id = nullptr;
    g_variant_get_child(params, 0, "&s", &id);
    if (catalog::ValidID(id)) Launch(p, {std::string("vellora://asset/") + id});
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (m == "LaunchSearch") {
    Launch(p, {});
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "unknown method %s", method);
  }
}

const GDBusInterfaceVTable kVTable = {Call, nullptr, nullptr, {}};

}  // namespace

int main() {
  Provider p;
  auto dir = catalog::DataDir();
  if (!dir) FatalExit(dir.error().message());
  p.data_dir = *dir;
  std::error_code ec;
  auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  p.program = ec ? "vellora" : (exe.parent_path() / "vellora").string();
  // The tests start a program of their own and sign their packs themselves,
  // and wait for the model however long the machine takes to open it.
  if (const char* program = std::getenv("VELLORA_TEST_PROGRAM"); program && *program) {
    p.program = program;
  }
  p.model_settings = {.public_key = std::string(vision::PackPublicKey()),
                      .runtime_path = vision::RuntimePath()};
  if (const char* key = std::getenv("VELLORA_TEST_PACK_KEY"); key && *key) {
    p.model_settings.public_key = key;
  }
  if (const char* wait = std::getenv("VELLORA_TEST_MODEL_WAIT_MS"); wait && *wait) {
    p.model_wait = std::chrono::milliseconds(std::atoll(wait));
  }
  if (const char* gate = std::getenv("VELLORA_TEST_MODEL_GATE"); gate && *gate) p.model_gate = gate;
  const char* runtime = g_get_user_runtime_dir();
  p.thumbs_dir = std::string(runtime) + "/vellora-search-" + std::to_string(::getuid());

  GError* error = nullptr;
  std::unique_ptr<GDBusNodeInfo, decltype(&g_dbus_node_info_unref)> node(
      g_dbus_node_info_new_for_xml(kInterface, &error), g_dbus_node_info_unref);
  if (!node) FatalExit(error->message);
  shell::GRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) FatalExit(std::string("no session bus: ") + error->message);
  guint object = g_dbus_connection_register_object(bus.get(), kObjectPath, node->interfaces[0],
                                                   &kVTable, &p, nullptr, &error);
  if (!object) FatalExit(error->message);
  p.loop = g_main_loop_new(nullptr, FALSE);
  guint owner = g_bus_own_name_on_connection(
      bus.get(), kBusName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, nullptr,
      [](GDBusConnection*, const gchar*, gpointer data) {
        g_main_loop_quit(static_cast<Provider*>(data)->loop);
      },
      &p, nullptr);
  Touch(p);
  g_main_loop_run(p.loop);
  g_bus_unown_name(owner);
  g_dbus_connection_unregister_object(bus.get(), object);
  g_main_loop_unref(p.loop);
  return 0;
}
