#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop/bridge.h"
#include "desktop/service.h"
#include "desktop/shell/folder_watch.h"

namespace vellora::desktop {

// The settings key of the watched sources: a JSON list of source IDs.
inline constexpr std::string_view kWatchedSourcesSetting = "watched-sources";
// What a watched source's row says when it is rescanned instead of watched.
inline constexpr std::string_view kWatchFallbackNote =
    "Too many folders to watch: rescanned every 10 minutes instead";

// A folder source's watch: whether it is switched on, and the note of its
// row ("" or kWatchFallbackNote). JSON keys id, watching, note.
struct WatchState {
  std::string id = {};
  bool watching = false;
  std::string note = {};
};
void ToJson(JsonWriter& w, const WatchState& state);

struct WatchOptions {
  // How long a source stays quiet after a change before it is rescanned.
  std::chrono::milliseconds settle{3000};
  // How often a source beyond the watch limit is rescanned.
  std::chrono::milliseconds fallback_every{std::chrono::minutes(10)};
  // The most folder watches (0: the system's limit).
  size_t max_watches = 0;
  // The clock the settle and fallback times are measured on.
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  // Whether a thread of the watch runs Step; tests step it themselves.
  bool own_thread = true;
};

// SourceWatches keeps the folder sources whose "Watch for changes" switch is
// on current: a change below one starts a rescan of that source (the normal
// import job, which imports new and changed photos and marks removed ones
// missing) once the source has been quiet for the settle time. A rescan
// refused because another job runs is tried again at the next step. While
// every switch is off it watches nothing and starts nothing.
class SourceWatches {
 public:
  using RescanFn = std::function<Result<catalog::Job>(const std::string& source_id)>;
  SourceWatches(Service& service, RescanFn rescan, WatchOptions options = {});
  ~SourceWatches();
  void Register(bridge::Commands& commands);

  // Watches the switched-on sources; called once the catalog is open.
  Status Start();
  // Stops the watch thread; no rescan starts afterwards.
  void Stop();

  // The bound commands: each folder source's switch and note, and turning
  // a source's switch on or off.
  Result<std::vector<WatchState>> WatchedSources(const Context& ctx);
  Status SetWatch(const Context& ctx, const std::string& source_id, bool watching);

  // One round: waits up to `wait` for changes, then starts the rescans that
  // are due. The watch thread runs it in a loop.
  Status Step(std::chrono::milliseconds wait);

 private:
  Result<std::set<std::string>> Stored(const Context& ctx);
  Status Store(const Context& ctx, const std::set<std::string>& ids);
  void Loop();

  Service& service_;
  RescanFn rescan_;
  WatchOptions options_;
  std::optional<shell::FolderWatch> folders_;
  std::mutex mu_;                  // guards the fields below
  std::set<std::string> watched_;  // source IDs
  // Sources changed and not yet rescanned, with the time of the last change.
  std::map<std::string, std::chrono::steady_clock::time_point> pending_;
  // Sources beyond the watch limit, with the time of their last rescan.
  std::map<std::string, std::chrono::steady_clock::time_point> fallback_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vellora::desktop
