/*
 * Plans and runs the sorting of photos into categories by matching image embeddings against rules.
 * PreviewRun merges the paths found under roots and albums into one ordered list with counts and
 * warnings; RunCategorize works through the pending items of a stored run. There a feeder thread
 * reads items, worker threads prepare them with prepareRunItem, and the calling thread encodes,
 * matches and commits them in groups. Unbuffered queues join the three stages and must be closed
 * before the thread pools are waited for. A photo that can't be processed gets that outcome in its
 * own result, while catalog errors and cancellation end the run.
 */
#include "internal/library/categorize.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "internal/base/channel.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/base/uuid.h"
#include "internal/base/worker_pool.h"
#include "internal/catalog/embeddings.h"
#include "internal/library/import.h"
#include "internal/library/model_input.h"
#include "internal/media/digest.h"
#include "internal/media/original.h"
#include "internal/media/preview.h"

namespace vellora::library {
namespace {

constexpr char kRulesChanged[] = "the model or category rules changed; preview a new run";
constexpr char kSourceGone[] = "The selected source was forgotten, relinked, or is unavailable.";

// Handoff passes one value at a time from a sender to a receiver without a
// buffer: Send returns only once a receiver has taken the value, so work in
// flight is bounded by the threads on either side. Close wakes everyone;
// afterwards Send fails and Receive returns nullopt. Any thread may use it.
template <typename T>
class Handoff {
 public:
  bool Send(T value) {
    std::unique_lock lock(mu_);
    free_.wait(lock, [&] { return closed_ || !slot_; });
    if (closed_) return false;
    slot_.emplace(std::move(value));
    // The ticket tells this sender's value from later ones. Another sender may refill the slot
    // before this one wakes, so an empty slot would not prove delivery; taken_ reaching the ticket
    // does.
    const uint64_t ticket = ++offered_;
    filled_.notify_one();
    taken_cv_.wait(lock, [&] { return closed_ || taken_ >= ticket; });
    // Checked before the closed case: a value taken just before Close still counts as delivered.
    if (taken_ >= ticket) return true;
    slot_.reset();  // closed before anyone took it
    return false;
  }
  std::optional<T> Receive() { return ReceiveUntil(std::chrono::steady_clock::time_point::max()); }
  // As Receive, but gives up at the deadline: nullopt then, and `expired`
  // (when given) tells the two apart.
  std::optional<T> ReceiveUntil(std::chrono::steady_clock::time_point deadline,
                                bool* expired = nullptr) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return closed_ || slot_.has_value(); };
    // The maximum time point stands for "no deadline" and takes the plain wait, so no clock
    // arithmetic is done on it.
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      // wait_until reports the predicate's result, so a value that is there when the deadline
      // passes is still returned rather than counted as expired.
      filled_.wait(lock, ready);
    } else if (!filled_.wait_until(lock, deadline, ready)) {
      if (expired) *expired = true;
      return std::nullopt;
    }
    // After Close a value still in the slot is left alone; its sender removes it and reports
    // failure, so the two sides agree that it was not delivered.
    if (closed_ || !slot_) return std::nullopt;
    T value = std::move(*slot_);
    slot_.reset();
    ++taken_;
    // Wakes all waiting senders because each waits for its own ticket; waking just one could pick
    // a sender whose value is not the one taken.
    taken_cv_.notify_all();
    free_.notify_one();
    return value;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    free_.notify_all();
    filled_.notify_all();
    taken_cv_.notify_all();
  }

 private:
  std::mutex mu_;
  // Senders wait on free_ for an empty slot and then on taken_cv_ for their own value to be taken;
  // receivers wait on filled_.
  std::condition_variable free_, filled_, taken_cv_;
  std::optional<T> slot_;
  uint64_t offered_ = 0, taken_ = 0;
  bool closed_ = false;
};

// Gives the name of the folder that directly holds the path, so "/trips/rome/b.jpg" gives "rome".
// A path without a slash, or directly under "/", gives an empty string.
std::string FolderName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "";
  return BaseName(path.substr(0, slash));
}

}  // namespace

// Adds the folder to a name only when that name occurs more than once in the list: "/a/x.jpg",
// "/b/x.jpg" and "/b/y.jpg" become "a/x.jpg", "b/x.jpg" and "y.jpg". Results keep the order of the
// input.
std::vector<std::string> previewNames(const std::vector<std::string>& paths) {
  std::unordered_map<std::string, int> seen;
  std::vector<std::string> names;
  names.reserve(paths.size());
  for (const auto& path : paths) names.push_back(BaseName(path));
  // Counting is finished before any name is changed, so the first of two equal names is already
  // known to be a duplicate.
  for (const auto& name : names) ++seen[name];
  for (size_t i = 0; i < names.size(); ++i) {
    if (seen[names[i]] > 1) names[i] = FolderName(paths[i]) + "/" + names[i];
  }
  return names;
}

std::string runLimitMessage(size_t limit) {
  return "select " + GroupedDigits(limit) + " or fewer photos per run";
}

// Builds the plan in memory from discovered files first and album photos second, then checks the
// files on disk and sorts. Reaching the limit, a catalog error or a cancellation fails the whole
// preview; a root that can't be read only adds a warning.
Result<RunPlan> PreviewRun(const Context& ctx, catalog::Store& store,
                           const std::vector<catalog::Album>& albums, const catalog::RunSpec& spec,
                           size_t limit) {
  RunPlan plan{.spec = spec,
               .preview = {.id = spec.id, .model = spec.model, .rule_count = spec.rule_count},
               .items = {}};
  auto excluded = catalog::ExportPaths(store);
  if (!excluded) return Fail(excluded.error());

  // Paths on Linux name the same file only when they are equal, so items
  // are keyed by the path as it is.
  std::unordered_map<std::string, size_t> by_path;
  std::vector<catalog::RunItem>& items = plan.items;
  // Merges one sighting of a path into the list. A path that is not absolute or lies within an
  // export destination is passed over with Ok, so the caller's loop goes on. An empty root_id or
  // existing_id means that the sighting has none to add.
  auto add = [&](const std::string& path, std::string_view root_id,
                 std::string_view existing_id) -> Status {
    if (auto s = ctx.Err(); !s) return s;
    if (path.empty() || path.front() != '/') return Ok();
    for (const auto& destination : *excluded) {
      if (within(destination, path)) return Ok();
    }
    auto found = by_path.find(path);
    if (found == by_path.end()) {
      // The limit counts distinct paths, not sightings: with a limit of 2, the paths a, b, a pass,
      // and a third distinct path fails.
      if (items.size() >= limit) return Fail(runLimitMessage(limit));
      found = by_path.emplace(path, items.size()).first;
      items.push_back({.seq = 0, .path = path, .root_ids = {}, .existing_id = {}});
    }
    catalog::RunItem& item = items[found->second];
    if (!root_id.empty() &&
        std::find(item.root_ids.begin(), item.root_ids.end(), root_id) == item.root_ids.end()) {
      item.root_ids.emplace_back(root_id);
    }
    if (!existing_id.empty()) item.existing_id = std::string(existing_id);
    return Ok();
  };

  std::vector<catalog::RunRoot> kept;
  for (const auto& source : spec.roots) {
    const catalog::Root& root = source.root;
    auto found = Discover(ctx, root, *excluded);
    // Looked at before the discovery result, so that a cancellation ends the preview instead of
    // showing up as a warning about this root.
    if (auto s = ctx.Err(); !s) return Fail(s.error());
    if (!found) {
      plan.preview.warnings.push_back(BaseName(root.path) + ": " + found.error().message());
      // A single-file root that was not picked stays in the plan although discovery failed; if the
      // file is missing, the check below counts it as unavailable.
      if (root.individual && !source.picked) {
        if (auto s = add(root.path, root.id, ""); !s) return Fail(s.error());
        kept.push_back(source);
      }
      continue;
    }
    if (found->unreadable > 0) {
      plan.preview.warnings.push_back(BaseName(root.path) + ": could not read " +
                                      std::to_string(found->unreadable) + " entries");
    }
    // A root without files is left out of kept, and so out of the plan's spec.
    if (found->files.empty()) continue;
    for (const auto& file : found->files) {
      if (auto s = add(file, root.id, ""); !s) return Fail(s.error());
    }
    kept.push_back(source);
  }
  plan.spec.roots = std::move(kept);

  for (const auto& album : albums) {
    auto photos = catalog::SourcePhotos(store, spec.space, album.id);
    if (!photos) return Fail(photos.error());
    for (const auto& photo : *photos) {
      if (auto s = add(photo.path, "", photo.id); !s) return Fail(s.error());
    }
  }

  auto photos = catalog::SourcePhotos(store, spec.space, "");
  if (!photos) return Fail(photos.error());
  // Holds pointers into photos, which must stay unchanged for as long as this map is used.
  std::unordered_map<std::string, const catalog::SourcePhoto*> indexed;
  for (const auto& photo : *photos) {
    if (photo.indexed && photo.status == catalog::kPhotoReady) indexed.emplace(photo.path, &photo);
  }
  for (const auto& item : items) {
    if (auto s = ctx.Err(); !s) return Fail(s.error());
    struct stat st {};
    // lstat does not follow symbolic links, so a link counts as unavailable even when its target
    // is a regular file. Unavailable items stay in the list and in the total.
    if (::lstat(item.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      ++plan.preview.unavailable;
      continue;
    }
    auto it = indexed.find(item.path);
    // Nanoseconds since the epoch, the unit of the catalog's modified field: 5 s and 20 ns give
    // 5000000020. Size and time must both match for a photo to count as indexed.
    const int64_t modified = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (it != indexed.end() && it->second->size == int64_t(st.st_size) &&
        it->second->modified == modified) {
      ++plan.preview.indexed;
    }
  }

  // Paths in the order the preview lists them: letter case aside first, so
  // "b.jpg" stays next to "B.jpg", then byte by byte. The keys are made
  // once, not in every comparison.
  std::vector<std::pair<std::string, size_t>> order;
  order.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) order.emplace_back(LowerCase(items[i].path), i);
  std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return items[a.second].path < items[b.second].path;
  });
  std::vector<catalog::RunItem> sorted;
  sorted.reserve(items.size());
  // Items are moved only after sorting, because the comparison above still reads their paths.
  for (const auto& entry : order) sorted.push_back(std::move(items[entry.second]));
  items = std::move(sorted);
  plan.preview.total = int64_t(items.size());
  std::vector<std::string> first;
  for (size_t i = 0; i < items.size() && i < kPreviewNames; ++i) first.push_back(items[i].path);
  plan.preview.filenames = previewNames(first);
  plan.spec.warnings = plan.preview.warnings;
  return plan;
}

// Leaves one of three outcomes for encodeRunItem: err set, which ends the run; result.state set,
// which means the item is already decided; or raw or pixels filled, ready for matching. Worker
// threads call it concurrently, so it keeps its state in locals and in the returned value.
preparedItem prepareRunItem(const Context& ctx, catalog::Store& store, const ValidSources& sources,
                            const catalog::RunSpec& spec, const vision::Descriptor& model,
                            const catalog::RunItem& item) {
  preparedItem out{.item = item};
  catalog::RunResult& result = out.result;
  // Ids missing from sources belong to roots that no longer match the run's spec; they are
  // ignored, and the item may still count through another root.
  for (const auto& id : item.root_ids) {
    auto source = sources.find(id);
    if (source == sources.end()) continue;
    const catalog::Root& root = source->second;
    if (!root.individual) {
      if (auto inside = relativeTo(root.path, item.path)) result.roots[id] = std::string(*inside);
    } else if (root.path == item.path) {
      result.roots[id] = BaseName(item.path);
    }
  }

  std::optional<catalog::Photo> existing;
  if (auto found = catalog::ByPath(store, item.path)) {
    // Not found is the normal case of a new photo; any other lookup error ends the run.
    existing = std::move(*found);
  } else if (!found.error().IsNotFound()) {
    out.err = Fail(found.error());
    return out;
  }

  // Without a valid root, an item is accepted only as the album photo it was planned as: the
  // catalog must still have the same id at this path and mark it present.
  if (result.roots.empty() && (item.existing_id.empty() || !existing ||
                               existing->id != item.existing_id || !existing->present)) {
    result.state = std::string(catalog::kItemSkipped);
    result.problem = kSourceGone;
    return out;
  }

  bool unchanged = false;
  {
    auto opened = media::OpenPhoto(item.path);
    if (!opened) {
      if (existing) result.photo = *existing;
      result.state = std::string(catalog::kItemSkipped);
      result.problem = opened.error().message();
      return out;
    }
    // The status is part of the test, so a photo recorded as unreadable is tried again even if its
    // size and time are the same.
    unchanged = existing && existing->status == catalog::kPhotoReady &&
                existing->size == opened->info.size && existing->modified == opened->info.modified;
  }
  if (unchanged) {
    result.photo = *existing;
    // An embedding already stored for this space saves decoding and encoding. If there is none,
    // control falls through to the ingest with rewrite still false.
    auto raw = catalog::GetEmbedding(store, existing->id, spec.space);
    if (raw) {
      out.raw = std::move(*raw);
      return out;
    }
    if (!raw.error().IsNotFound()) {
      out.err = Fail(raw.error());
      return out;
    }
  } else {
    result.rewrite = true;
    // A changed file keeps its id, category and manual flag, so the link to its record and a
    // choice made by hand survive. Size, time and digest follow after the ingest.
    result.photo = catalog::Photo{.id = existing ? existing->id : NewUUID(),
                                  .path = item.path,
                                  .name = BaseName(item.path),
                                  .status = std::string(catalog::kPhotoReady),
                                  .present = true,
                                  .category = existing ? existing->category : "",
                                  .manual = existing && existing->manual};
  }

  // Decoded once, as every model input is: the thumbnail comes from the
  // same reduced-scale pixels, whose longer side is still more than the
  // thumbnail's edge.
  media::IngestedOriginal ingested;
  // A named local, because expected_digest is only a view of it and the string must outlive the
  // call.
  const std::string known_digest = existing ? existing->digest : "";
  Status made = media::Ingest(
      ctx, item.path,
      {.thumbnail_edge = result.rewrite ? media::kThumbnailEdge : 0,
       .keep_picture = true,
       .decode_edge = ModelDecode(model).preview_edge,
       .expected_digest =
           result.rewrite ? std::nullopt : std::optional<std::string_view>(known_digest),
       .mismatch = "original changed; preview the source again"},
      ingested);
  // Comes before made is examined, so that cancelling the run does not mark the photo as failed.
  if (auto s = ctx.Err(); !s) {
    out.err = s;
    return out;
  }
  // The file's size, time and digest are recorded even when decoding failed, while metadata and
  // thumbnail are taken only on success.
  if (result.rewrite) {
    result.photo.size = ingested.info.size;
    result.photo.modified = ingested.info.modified;
    result.photo.digest = std::move(ingested.digest);
    if (made) {
      result.photo.metadata = std::move(ingested.metadata);
      result.thumb = std::move(ingested.thumbnail);
    }
  }
  // The decoded picture (and its share of the decode budget) goes as soon
  // as the model's input is made from it.
  if (made) {
    auto pixels = PictureForModel(std::move(*ingested.picture), model).Pixels();
    if (pixels) {
      out.pixels = std::move(*pixels);
    } else {
      made = Fail(pixels.error());
    }
  }
  if (!made) {
    if (made.error().IsCancelled()) {
      out.err = made;
      return out;
    }
    out.pixels.clear();
    result.state = std::string(catalog::kItemFailed);
    result.problem = made.error().message();
    // Only a rewritten record is marked unreadable; for an unchanged photo the failure stays in
    // the run result and the catalog's photo data is left as it was.
    if (result.rewrite) {
      result.photo.status = std::string(catalog::kPhotoUnreadable);
      result.photo.problem = result.problem;
      result.thumb.clear();
    }
  }
  return out;
}

// Turns a prepared item into its final state. Only cancellation is returned as an error; a bad
// embedding or a failed encoding is written to the result and returns Ok, so the run goes on.
Status encodeRunItem(const Context& ctx, vision::Encoder& encoder,
                     const std::vector<vision::Rule>& rules, preparedItem& prepared) {
  catalog::RunResult& result = prepared.result;
  if (!result.state.empty()) return Ok();
  const size_t dimension = size_t(encoder.descriptor().dimension);
  Result<vision::Vector> vector = Fail("invalid embedding size");
  bool fresh = false;
  if (!prepared.raw.empty()) {
    // Stored embeddings take 4 bytes per component, so a dimension of 512 needs exactly 2048
    // bytes. Any other size keeps the error that vector was initialized with.
    if (prepared.raw.size() == dimension * 4)
      vector = vision::DecodeEmbedding(prepared.raw, dimension);
  } else if (!prepared.pixels.empty()) {
    vector = encoder.ImagePixels(ctx, prepared.pixels);
    fresh = true;
  }
  // Frees the pixels now, since the item's result may wait in a group for some time.
  prepared.pixels = {};
  Result<vision::Vector> unit = Fail("unexpected embedding size");
  if (!vector) {
    unit = Fail(vector.error());
  } else if (vector->size() == dimension) {
    // The vector is stored as the encoder gave it, before Unit, so reused and fresh embeddings go
    // through the same step. A reused one leaves result.embedding empty.
    if (fresh) result.embedding = vision::EncodeEmbedding(*vector);
    unit = vision::Unit(*vector);
  }
  if (auto s = ctx.Err(); !s) return s;
  if (!unit) {
    result.state = std::string(catalog::kItemFailed);
    result.problem = unit.error().message();
    // The embedding may have been filled before Unit failed, and a failed item must not carry it.
    result.embedding.clear();
    return Ok();
  }
  // A photo categorized by hand is not matched against the rules, but a fresh embedding stays in
  // its result.
  if (result.photo.manual) {
    result.state = std::string(catalog::kItemManual);
    return Ok();
  }
  result.assignment.space = encoder.Space();
  result.state = std::string(catalog::kItemUnmatched);
  auto winner = vision::Winner(*unit, rules);
  if (winner.found) {
    result.state = std::string(catalog::kItemCategorized);
    result.assignment.category = winner.match.id;
    result.assignment.distance = winner.match.distance;
  }
  return Ok();
}

// Returns Ok only when the feeder has reported success, all prepared items are committed and the
// run was not cancelled. Items not committed stay pending, so a later run can take them up.
Status RunCategorize(const Context& ctx, catalog::Store& store, ReviewCache& reviews,
                     vision::Encoder* encoder, catalog::Job& job, const Progress& progress,
                     const RunGrouping& grouping) {
  auto stored = catalog::GetRunSpec(store, job.id);
  if (!stored) return Fail(stored.error());
  if (!stored->decoded) return Fail(stored->decoded.error());
  const catalog::RunSpec spec = std::move(stored->spec);
  auto version = catalog::GetReviewVersion(store);
  if (!version) return Fail(version.error());
  // Embeddings from another space can't be compared with these rules, and a changed rule revision
  // would give results that differ from the preview, so either one stops the run before any item
  // is read.
  if (!encoder || encoder->Space() != spec.space || version->rules != spec.revision)
    return Fail(kRulesChanged);
  auto rules = reviews.Rules(ctx, store, *encoder);
  if (!rules) return Fail(rules.error());

  auto registered = catalog::Roots(store, ctx);
  if (!registered) return Fail(registered.error());
  ValidSources valid;
  for (const auto& root : *registered) {
    for (const auto& wanted : spec.roots) {
      // Id, path and kind must all agree, so a root that was relinked to another path since the
      // preview is not valid for this run.
      if (wanted.root.id == root.id && wanted.root.path == root.path &&
          wanted.root.individual == root.individual) {
        valid.emplace(root.id, root);
      }
    }
  }

  // Read-only for the run's length; the workers make the model's input.
  const vision::Descriptor& model = encoder->descriptor();
  CancelScope scope(ctx);
  const Context& run = scope.context();
  // The queues are declared before the pools and are therefore destroyed after them, when no
  // thread uses them any more.
  Handoff<catalog::RunItem> items;
  Handoff<preparedItem> prepared;
  Channel<Status> feed_report(1);

  WorkerPool feeder(1, [&](int) {
    Status report = Ok();
    // Items already sent stay pending in the catalog until their group is committed. Asking only
    // for those after the last seq keeps the next batch from handing them out twice.
    int64_t after = 0;
    for (bool more = true; more && !run.Done();) {
      auto batch = catalog::PendingRunItems(store, spec.id, after, kPendingBatch);
      if (!batch) {
        report = Fail(batch.error());
        break;
      }
      more = !batch->empty();
      for (auto& item : *batch) {
        after = item.seq;
        if (!items.Send(std::move(item))) {
          more = false;
          break;
        }
      }
    }
    if (auto s = run.Err(); !s) report = s;
    // Send has returned for each item by now, so closing loses none that a worker accepted. The
    // report goes out after the close.
    items.Close();
    feed_report.Send(std::move(report));
  });
  // Workers stopped by a cancellation leave the feeder without a taker:
  // closing the item queue when the last one returns releases it.
  WorkerPool workers(
      int(std::clamp<int64_t>(spec.workers, 1, 8)),
      [&](int) {
        while (auto item = items.Receive()) {
          if (run.Done()) break;
          if (!prepared.Send(prepareRunItem(run, store, valid, spec, model, *item))) break;
        }
      },
      [&] {
        items.Close();
        prepared.Close();
      });
  // Every way out, an exception included, stops the helpers before the
  // pools wait for them.
  auto stop = [&] {
    scope.Cancel();
    items.Close();
    prepared.Close();
  };
  // Runs before the pools are destroyed because it is declared after them. On the normal path it
  // repeats the stop() made further down, which is harmless for the queues.
  struct OnExit {
    const std::function<void()> fn;
    ~OnExit() { fn(); }
  } on_exit{stop};

  // Completed items wait in memory for their group's transaction; the
  // job's counters move only when a group is committed, so what the page
  // shows never runs ahead of the catalog. A crash loses the open group,
  // whose items are still pending for the next run.
  std::vector<catalog::CompletedItem> group;
  // The maximum means that no group is open, so the writer waits for the next item without a
  // deadline.
  std::chrono::steady_clock::time_point due = std::chrono::steady_clock::time_point::max();
  auto commit = [&]() -> Status {
    due = std::chrono::steady_clock::time_point::max();
    if (group.empty()) return Ok();
    catalog::StoredEmbeddings embeddings;
    if (auto s = catalog::CompleteRunItems(store, spec, group, &embeddings); !s) {
      group.clear();  // nothing of it was written; its items stay pending
      return s;
    }
    // The group's embeddings go into the index as well, so that the first
    // search or review after the run finds it in step.
    reviews.vectors().Record(store, spec.space, embeddings.step, embeddings.stored);
    for (const auto& done : group) {
      ++job.processed;
      // Skipped items count as failed too, so one of them is enough to change the closing message
      // to "finished with issues".
      if (done.result.state == catalog::kItemFailed || done.result.state == catalog::kItemSkipped)
        ++job.failed;
    }
    group.clear();
    progress();
    return Ok();
  };
  auto write = [&]() -> Status {
    while (true) {
      bool expired = false;
      auto next = prepared.ReceiveUntil(due, &expired);
      // The group's time ran out while no item arrived. After the commit the deadline is back at
      // the maximum, and the loop waits for the next item.
      if (expired) {
        if (auto s = commit(); !s) return s;
        continue;
      }
      if (!next) break;
      if (auto s = run.Err(); !s) return s;
      if (!next->err) return next->err;
      job.detail = BaseName(next->item.path);
      progress();
      if (auto s = encodeRunItem(run, *encoder, (*rules)->rules, *next); !s) return s;
      // Only the first item of a group sets the deadline; later ones don't push it back, which
      // limits how long a finished item waits to be saved.
      if (group.empty()) due = std::chrono::steady_clock::now() + grouping.span;
      group.push_back({.seq = next->item.seq, .result = std::move(next->result)});
      // The clock is read here as well, because with items arriving steadily the wait above may
      // never expire.
      if (group.size() >= grouping.items || std::chrono::steady_clock::now() >= due) {
        if (auto s = commit(); !s) return s;
      }
    }
    if (auto s = commit(); !s) return s;
    // The prepared queue also closes when the feeder stops on an error, so the end of the items
    // alone does not mean that all were read; the report tells.
    auto report = feed_report.Receive();
    if (report && !*report) return *report;
    if (auto s = run.Err(); !s) return s;
    job.detail = job.failed > 0 ? "Categorization finished with issues" : "Categorization finished";
    return Ok();
  };
  Status outcome = write();
  // Whatever stopped the run, the items it completed are kept.
  if (auto s = commit(); !s && outcome) outcome = s;
  // Must come before the waits: after an early return from write(), workers may be blocked in Send
  // with nobody receiving, and would never finish.
  stop();
  feeder.Wait();
  workers.Wait();
  return outcome;
}

}  // namespace vellora::library
