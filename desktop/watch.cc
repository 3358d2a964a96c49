/*
 * Rescans watched folder sources once their changes have settled. Start loads the stored choice
 * and fills the tables, then Step, run by the object's own thread or by the caller, waits for
 * changes, works out which sources are due and asks for their rescans. Under `mu_`, `pending_`
 * holds the time of each source's latest change and `fallback_` the start of the current interval
 * for sources that cannot be fully watched. SetWatch changes the stored list and the live tables
 * together.
 */
#include "desktop/watch.h"

#include "internal/base/json_value.h"
#include "internal/catalog/photos.h"

namespace vellora::desktop {
namespace {

using Clock = std::chrono::steady_clock;

// How long the watch thread waits for changes when nothing is due, and
// when a rescan is waiting for its time.
constexpr std::chrono::milliseconds kIdleWait{60000};
// Settling is noticed by polling, so a rescan may start up to about this much later than its due
// time.
constexpr std::chrono::milliseconds kDueWait{500};

}  // namespace

void ToJson(JsonWriter& w, const WatchState& state) {
  w.BeginObject();
  w.Key("id").String(state.id);
  w.Key("watching").Bool(state.watching);
  w.Key("note").String(state.note);
  w.EndObject();
}

SourceWatches::SourceWatches(Service& service, RescanFn rescan, WatchOptions options)
    : service_(service), rescan_(std::move(rescan)), options_(std::move(options)) {}

SourceWatches::~SourceWatches() { Stop(); }

void SourceWatches::Register(bridge::Commands& commands) {
  commands.Add("WatchedSources", this, &SourceWatches::WatchedSources);
  commands.Add("SetWatch", this, &SourceWatches::SetWatch);
}

// A setting that was never written reads as an empty set, and entries that are not strings are
// skipped; only catalog errors are returned as failures.
Result<std::set<std::string>> SourceWatches::Stored(const Context& ctx) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  auto text = catalog::Get(**db, ctx, kWatchedSourcesSetting);
  if (!text) return Fail(text.error());
  std::set<std::string> ids;
  if (text->empty()) return ids;
  auto json = ParseJson(*text);
  if (!json || !json->is_array()) return ids;  // an unreadable list watches nothing
  for (size_t i = 0; i < json->size(); ++i) {
    if ((*json)[i].is_string()) ids.insert((*json)[i].get<std::string>());
  }
  return ids;
}

Status SourceWatches::Store(const Context& ctx, const std::set<std::string>& ids) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  JsonWriter w;
  w.BeginArray();
  for (const auto& id : ids) w.String(id);
  w.EndArray();
  auto text = std::move(w).Finish();
  if (!text) return Fail(text.error());
  // An empty set is stored as empty text, which Stored reads back as no sources.
  return catalog::Set(**db, ctx, kWatchedSourcesSetting, ids.empty() ? "" : *text);
}

Status SourceWatches::Start() {
  Context ctx;
  auto stored = Stored(ctx);
  if (!stored) return Fail(stored.error());
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  auto roots = catalog::Roots(**db, ctx);
  if (!roots) return Fail(roots.error());
  auto folders = shell::FolderWatch::New({.max_watches = options_.max_watches});
  if (!folders) return Fail(folders.error());
  folders_.emplace(std::move(*folders));
  {
    std::lock_guard lock(mu_);
    Clock::time_point now = options_.now();
    for (const auto& root : *roots) {
      // The loop goes over the catalog's sources, so a stored ID whose source is gone is ignored.
      if (root.individual || !stored->contains(root.id)) continue;
      watched_.insert(root.id);
      // What changed while the program was closed is found by a first rescan.
      pending_[root.id] = now;
      auto added = folders_->Add(root.id, root.path);
      // An error from Add does not fail the start: the source stays watched and its first rescan
      // stays due.
      if (added && !*added) fallback_[root.id] = now;
    }
  }
  // Started last, when the tables are filled and the lock is free. Without an own thread, the
  // caller has to call Step.
  if (options_.own_thread) thread_ = std::thread([this] { Loop(); });
  return Ok();
}

void SourceWatches::Stop() {
  {
    std::lock_guard lock(mu_);
    // The flag is set before the wake, or the thread could wake, see no stop and wait again for up
    // to a minute. The lock is released before the join because the thread needs it to finish. A
    // second call finds nothing to join.
    stopping_ = true;
  }
  if (folders_) folders_->Wake();
  if (thread_.joinable()) thread_.join();
}

void SourceWatches::Loop() {
  for (;;) {
    std::chrono::milliseconds wait = kIdleWait;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      if (!pending_.empty() || !fallback_.empty()) wait = kDueWait;
    }
    // A failed wait (never expected of inotify) ends watching, not the program.
    if (!Step(wait)) return;
  }
}

Status SourceWatches::Step(std::chrono::milliseconds wait) {
  if (!folders_) return Ok();
  auto changed = folders_->Wait(wait);
  if (!changed) return Fail(changed.error());
  std::vector<std::string> due;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Ok();
    Clock::time_point now = options_.now();
    for (const auto& id : *changed) {
      // Each new change restarts the clock. With a settle time of 2 s, changes at 0 s and 1.5 s
      // make the source due at 3.5 s. Sources unwatched during the wait are dropped here.
      if (watched_.contains(id)) pending_[id] = now;
    }
    for (const auto& id : watched_) {
      // A watch can reach its limit after it was added; an entry already present keeps its time,
      // or its interval would never run out.
      if (folders_->Limited(id) && !fallback_.contains(id)) fallback_[id] = now;
    }
    for (const auto& [id, at] : pending_) {
      if (now - at >= options_.settle) due.push_back(id);
    }
    for (auto& [id, at] : fallback_) {
      // A source with a pending change is left to the loop above, so it is not listed twice and
      // still gets its time to settle.
      if (now - at >= options_.fallback_every && !pending_.contains(id)) due.push_back(id);
    }
  }
  for (const auto& id : due) {
    // Called without the lock, so SetWatch and WatchedSources are not held up by it.
    auto job = rescan_(id);
    // Refused while another job runs: the source stays due for the next step.
    if (!job && job.error().message() != "source was removed") continue;
    std::lock_guard lock(mu_);
    pending_.erase(id);
    // SetWatch may have removed the source during the rescan call, so the entry is renewed only if
    // it still exists.
    if (fallback_.contains(id)) fallback_[id] = options_.now();
  }
  return Ok();
}

Result<std::vector<WatchState>> SourceWatches::WatchedSources(const Context& ctx) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  auto roots = catalog::Roots(**db, ctx);
  if (!roots) return Fail(roots.error());
  std::vector<WatchState> states;
  std::lock_guard lock(mu_);
  for (const auto& root : *roots) {
    if (root.individual) continue;
    WatchState state{.id = root.id, .watching = watched_.contains(root.id)};
    if (state.watching && folders_ && folders_->Limited(root.id)) {
      state.note = std::string(kWatchFallbackNote);
    }
    states.push_back(std::move(state));
  }
  return states;
}

Status SourceWatches::SetWatch(const Context& ctx, const std::string& source_id, bool watching) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  if (!folders_) return Fail(kLibraryNotOpen);
  auto roots = catalog::Roots(**db, ctx);
  if (!roots) return Fail(roots.error());
  const catalog::Root* root = nullptr;
  for (const auto& r : *roots) {
    if (r.id == source_id) root = &r;
  }
  if (!root) return Fail("source was removed");
  if (root->individual) return Fail("only folder sources can be watched");
  auto stored = Stored(ctx);
  if (!stored) return Fail(stored.error());
  if (watching) {
    stored->insert(source_id);
  } else {
    stored->erase(source_id);
  }
  // Stored before the live tables change, so a failed write leaves the watching as it was.
  if (auto s = Store(ctx, *stored); !s) return s;
  std::lock_guard lock(mu_);
  if (!watching) {
    folders_->Remove(source_id);
    watched_.erase(source_id);
    // Step does not check `watched_` again for pending entries, so one left here would still cause
    // a rescan.
    pending_.erase(source_id);
    fallback_.erase(source_id);
    return Ok();
  }
  if (watched_.contains(source_id)) return Ok();
  auto added = folders_->Add(source_id, root->path);
  if (!added) return Fail(added.error());
  watched_.insert(source_id);
  if (!*added) fallback_[source_id] = options_.now();
  // The thread may be in its one-minute wait; waking it lets Loop pick the short wait if a
  // fallback entry was just added.
  folders_->Wake();
  return Ok();
}

}  // namespace vellora::desktop
