/*
 * Drives categorization runs for the page, from choosing sources to starting, continuing,
 * cancelling and reporting on a run. Chosen or dropped paths become picks in draft_;
 * PreviewCategorize combines picks, registered sources and albums into a single plan kept there,
 * and StartCategorize turns that plan into a stored run and a job. draft_.mu guards the picks, the
 * plan and the revision, and a change to the picks raises the revision so that a slow preview can
 * tell it is out of date. Once a run is stored, later calls need just its id.
 */
#include "desktop/runs.h"

#include <mutex>
#include <set>
#include <unordered_map>

#include "desktop/records.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/uuid.h"
#include "internal/catalog/albums.h"
#include "internal/catalog/categories.h"

namespace vellora::desktop {

// Resumable jobs of this kind go through the same method as the page's command, with the action
// resume. The handler captures this, so the object must outlive any call the service makes to it.
RunCommands::RunCommands(Service& service) : service_(service) {
  service_.AddResumable(job_kind::kCategorize, [this](const Context& ctx, const catalog::Job& job) {
    return ContinueCategorize(ctx, job.id, "resume");
  });
}

void RunCommands::Register(bridge::Commands& commands) {
  commands.Add("ChooseCategorizeSources", this, &RunCommands::ChooseCategorizeSources);
  commands.Add("RemoveCategorizePick", this, &RunCommands::RemoveCategorizePick);
  commands.Add("PreviewCategorize", this, &RunCommands::PreviewCategorize);
  commands.Add("StartCategorize", this, &RunCommands::StartCategorize);
  commands.Add("ContinueCategorize", this, &RunCommands::ContinueCategorize);
  commands.Add("CancelCategorize", this, &RunCommands::CancelCategorize);
  commands.Add("CategorizeRuns", this, &RunCommands::CategorizeRuns);
  commands.Add("CategorizeReport", this, &RunCommands::CategorizeReport);
  commands.Add("CategorizeIssues", this, &RunCommands::CategorizeIssues);
}

Result<std::optional<CategorizePick>> RunCommands::ChooseCategorizeSources(
    const Context& ctx, const std::string& kind) {
  std::vector<std::string> chosen;
  if (kind == "files") {
    auto picked = service_.Pick(ctx, Service::PhotoDialog("Choose photos to categorize", true));
    if (!picked) return Fail(picked.error());
    chosen = std::move(*picked);
  } else if (kind == "folder") {
    auto picked = service_.PickFolder(ctx, "Choose a folder to categorize");
    if (!picked) return Fail(picked.error());
    // An empty folder name means nothing was picked; chosen then stays empty and the caller gets
    // nullopt, not an error.
    if (!picked->empty()) chosen.push_back(std::move(*picked));
  } else {
    return Fail("choose folders or photo files");
  }
  if (chosen.empty()) return std::nullopt;
  return Optional(stageCategorizePaths(chosen));
}

// Turns paths into one pick under a new id. Unrecognized paths and repeats of a resolved path are
// skipped without an error; if nothing remains, the call fails. Three paths, of which one is
// unsupported and two resolve to the same file, give a pick with files = 1 and that file's path as
// its label.
Result<CategorizePick> RunCommands::stageCategorizePaths(const std::vector<std::string>& paths) {
  if (paths.size() > kPickLimit) return Fail("choose a folder to categorize more than 5,000 files");
  CategorizePick pick{.id = NewUUID()};
  std::vector<catalog::Root> kept;
  std::set<std::string, std::less<>> taken;  // resolved paths; on Linux they compare exactly
  for (const auto& path : paths) {
    auto root = catalog::RecognizePath(path);
    if (!root || !taken.insert(root->path).second) continue;
    ++(root->individual ? pick.files : pick.folders);
    kept.push_back(std::move(*root));
  }
  if (kept.empty()) return Fail("no available folders or supported photos were selected");
  if (kept.size() == 1) pick.label = kept.front().path;
  std::lock_guard lock(draft_.mu);
  if (draft_.picks.size() >= kStagedPicks)
    return Fail("remove an earlier selection, or choose a containing folder");
  draft_.picks.emplace(pick.id, std::move(kept));
  // The stored plan no longer reflects the picks, and the new revision makes a preview still being
  // computed fail its final check.
  draft_.plan.reset();
  ++draft_.revision;
  return pick;
}

// A drop has no caller waiting for an answer, so both the pick and a failure are sent out through
// the service.
void RunCommands::Dropped(const std::vector<std::string>& paths) {
  auto pick = stageCategorizePaths(paths);
  if (!pick) {
    service_.EmitImportError(pick.error());
    return;
  }
  if (!service_.env.events) return;
  JsonWriter w;
  ToJson(w, *pick);
  if (auto text = std::move(w).Finish())
    service_.env.events->Emit("categorize-pick", std::move(*text));
}

void RunCommands::RemoveCategorizePick(const std::string& pick_id) {
  std::lock_guard lock(draft_.mu);
  draft_.picks.erase(pick_id);
  draft_.plan.reset();
  ++draft_.revision;
}

// Works in three phases: copy the picks under the lock, build the plan without it, then lock again
// and store the plan if nothing changed meanwhile. A failure in the second phase does not bring
// back the old plan, which is dropped in the first.
Result<library::RunPreview> RunCommands::PreviewCategorize(
    const Context& ctx, const std::vector<std::string>& pick_ids,
    const std::vector<std::string>& source_ids, const std::vector<std::string>& album_ids) {
  if (pick_ids.empty() && source_ids.empty() && album_ids.empty()) {
    return Fail("select folders, files or albums to preview");
  }
  if (pick_ids.size() > kStagedPicks || source_ids.size() > kPreviewSources ||
      album_ids.size() > kPreviewAlbums) {
    return Fail("too many sources in one selection");
  }
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  std::string space, model;
  if (auto active = service_.Model()) {
    space = active->pack().space;
    if (active->pack().descriptor) model = std::string(active->pack().descriptor->name);
  }
  if (space.empty()) return Fail("load a model before previewing a categorization run");

  uint64_t revision = 0;
  std::vector<catalog::Root> picked;
  {
    std::lock_guard lock(draft_.mu);
    // Claims the draft for this preview. If it gets 5 and a second preview then gets 6, the first
    // finds 6 at the end and fails, so the latest request wins.
    revision = ++draft_.revision;
    draft_.plan.reset();
    for (const auto& id : pick_ids) {
      auto pick = draft_.picks.find(id);
      if (pick == draft_.picks.end()) return Fail("that source selection expired; choose it again");
      // Copied, because a pick can be removed once the lock is released.
      picked.insert(picked.end(), pick->second.begin(), pick->second.end());
    }
  }
  if (source_ids.size() + picked.size() > kPreviewPaths) {
    return Fail("select a folder to categorize more than 5,000 individual files");
  }

  auto registered = catalog::Roots(**db, ctx);
  if (!registered) return Fail(registered.error());
  std::unordered_map<std::string, const catalog::Root*> by_id, by_path;
  for (const auto& root : *registered) {
    by_id.emplace(root.id, &root);
    by_path.emplace(root.path, &root);
  }
  catalog::RunSpec spec{.id = NewUUID(), .space = space, .model = model};
  std::set<std::string, std::less<>> added;
  // Adds a root once per path; the first call wins. The cap applies just to the names listed in
  // sources, so later roots are still part of the run.
  auto add = [&](const catalog::Root& root, bool is_picked) {
    if (!added.insert(root.path).second) return;
    spec.roots.push_back({.root = root, .picked = is_picked});
    if (spec.sources.size() < kRunSourceNames) spec.sources.push_back(BaseName(root.path));
  };
  for (const auto& id : source_ids) {
    auto root = by_id.find(id);
    if (root == by_id.end()) return Fail("a selected source no longer exists");
    add(*root->second, false);
  }
  for (const auto& root : picked) {
    // A picked path that is already registered is added as the registered root, with its stored
    // id, and is not marked as picked.
    if (auto known = by_path.find(root.path); known != by_path.end()) {
      add(*known->second, false);
    } else {
      add(root, true);
    }
  }

  std::vector<catalog::Album> albums;
  if (!album_ids.empty()) {
    auto all = catalog::Albums(**db);
    if (!all) return Fail(all.error());
    std::set<std::string, std::less<>> seen;
    for (const auto& id : album_ids) {
      if (!seen.insert(id).second) continue;
      auto album = std::find_if(all->begin(), all->end(),
                                [&](const catalog::Album& a) { return a.id == id; });
      if (album == all->end()) return Fail("a selected album no longer exists");
      albums.push_back(*album);
      if (spec.sources.size() < kRunSourceNames) spec.sources.push_back(album->name);
    }
  }

  // Read before the categories: if the rules change between the two reads, the spec keeps the
  // older revision and CategorizeReport will see a mismatch.
  auto version = catalog::GetReviewVersion(**db);
  if (!version) return Fail(version.error());
  auto categories = catalog::Categories(**db, ctx);
  if (!categories) return Fail(categories.error());
  if (categories->empty()) return Fail("create at least one category before starting");
  spec.revision = version->rules;
  spec.rule_count = int64_t(categories->size());

  auto plan = library::PreviewRun(ctx, **db, albums, spec);
  if (!plan) return Fail(plan.error());

  std::lock_guard lock(draft_.mu);
  // A pick was added or removed, or another preview or start went through in the meantime, so this
  // plan may rest on old picks.
  if (draft_.revision != revision) return Fail("the source selection changed; preview it again");
  if (auto s = ctx.Err(); !s) return Fail(s.error());
  library::RunPreview preview = plan->preview;
  draft_.plan = std::move(*plan);
  return preview;
}

// The outer pointer is a slot shared with the create step. This closure is built before create has
// run, so it takes the slot and reads the model from it when the work starts; it must not run
// unless create succeeded. The inner pointer keeps the model alive for the job even if the service
// switches to another.
JobWork RunCommands::runWork(std::shared_ptr<std::shared_ptr<const ActiveModel>> model) {
  return [this, model](const Context& ctx, catalog::Store& db, catalog::Job& job,
                       const library::Progress& progress) -> Status {
    return library::RunCategorize(ctx, db, service_.reviews, &(*model)->encoder(), job, progress);
  };
}

Result<catalog::Job> RunCommands::StartCategorize(const Context& ctx, const std::string& plan_id,
                                                  int64_t workers) {
  if (workers != 1 && workers != 2 && workers != 4 && workers != 8) {
    return Fail("choose 1, 2, 4 or 8 preparation workers");
  }
  if (auto db = service_.Catalog(ctx); !db) return Fail(db.error());
  auto model = std::make_shared<std::shared_ptr<const ActiveModel>>();
  // Captures by reference, so it relies on LaunchJob calling it before this function returns.
  auto create = [&](catalog::Store& db) -> Result<catalog::Job> {
    // Held through CreateRun, so the plan that was checked is the one that is stored.
    std::lock_guard draft(draft_.mu);
    if (!draft_.plan || draft_.plan->spec.id != plan_id) return Fail("preview the selection again");
    *model = service_.Model();
    if (!*model || (*model)->space() != draft_.plan->spec.space) {
      return Fail("the model changed; preview the selection again");
    }
    if (auto s = ctx.Err(); !s) return Fail(s.error());
    draft_.plan->spec.workers = workers;
    auto job = catalog::CreateRun(db, draft_.plan->spec, draft_.plan->items);
    if (!job) return Fail(job.error());
    // Dropped only after the run was created, so a failed attempt can be repeated with the same
    // plan, while a second start with the same id is told to preview again.
    draft_.plan.reset();
    ++draft_.revision;
    return job;
  };
  return service_.LaunchJob(create, runWork(model));
}

// Needs no draft, since the run is already stored. The space of the loaded model is passed to
// ContinueRun along with the action.
Result<catalog::Job> RunCommands::ContinueCategorize(const Context& ctx, const std::string& run_id,
                                                     const std::string& action) {
  if (auto db = service_.Catalog(ctx); !db) return Fail(db.error());
  if (!catalog::ValidID(run_id)) return Fail(Error::NotFound("categorize run not found"));
  auto model = std::make_shared<std::shared_ptr<const ActiveModel>>();
  auto create = [&](catalog::Store& db) -> Result<catalog::Job> {
    *model = service_.Model();
    if (!*model) return Fail("load the model used in this run first");
    return catalog::ContinueRun(db, run_id, (*model)->space(), action);
  };
  return service_.LaunchJob(create, runWork(model));
}

bool RunCommands::CancelCategorize(const std::string& run_id) {
  if (!catalog::ValidID(run_id)) return false;
  return service_.CancelJob(run_id);
}

Result<std::vector<RunSummary>> RunCommands::CategorizeRuns(const Context& ctx) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  auto jobs = catalog::Jobs(**db, 20, job_kind::kCategorize);
  if (!jobs) return Fail(jobs.error());
  service_.Overlay(*jobs);
  std::vector<RunSummary> runs;
  runs.reserve(jobs->size());
  for (catalog::Job& job : *jobs) {
    // A run whose stored spec no longer reads is still listed, unnamed:
    // its report says what is wrong with it.
    auto spec = catalog::GetRunSpec(**db, job.id);
    // A run with no stored spec gets a summary without sources; any other read error fails the
    // whole list.
    if (!spec && !spec.error().IsNotFound()) return Fail(spec.error());
    runs.push_back({.job = std::move(job),
                    .sources = spec ? std::move(spec->spec.sources) : std::vector<std::string>{}});
  }
  return runs;
}

Result<CategorizeReport> RunCommands::CategorizeReport(const Context& ctx,
                                                       const std::string& run_id) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  if (!catalog::ValidID(run_id)) return Fail(Error::NotFound("categorize run not found"));
  ::vellora::desktop::CategorizeReport report;
  auto spec = catalog::GetRunSpec(**db, run_id);
  if (!spec) return Fail(spec.error());
  // There are two separate failures: the spec could not be fetched, or it was fetched but its
  // stored form did not decode. CategorizeRuns tolerates the second, this method does not.
  if (!spec->decoded) return Fail(spec->decoded.error());
  report.spec = std::move(spec->spec);
  auto job = catalog::GetJob(**db, run_id);
  if (!job) return Fail(job.error());
  service_.Overlay(*job);
  report.job = std::move(*job);
  auto counts = catalog::GetRunCounts(**db, run_id);
  if (!counts) return Fail(counts.error());
  report.counts = *counts;
  auto categories = catalog::RunCategories(**db, run_id);
  if (!categories) return Fail(categories.error());
  report.categories = std::move(*categories);
  auto version = catalog::GetReviewVersion(**db);
  if (!version) return Fail(version.error());
  auto model = service_.Model();
  const bool same_model = model && model->space() == report.spec.space;
  // Rules are checked before the model, so when both differ the page hears about the rules;
  // loading the model would not be enough.
  if (version->rules != report.spec.revision) {
    report.continuation_problem =
        "Category rules changed. Preview a new run to use the updated rules.";
  } else if (!same_model) {
    report.continuation_problem =
        "Load the same " + report.spec.model + " model pack in Settings to continue this run.";
  }
  // Follows from the two checks above alone; the job's state plays no part.
  report.can_continue = report.continuation_problem.empty();
  return report;
}

Result<std::vector<catalog::RunIssue>> RunCommands::CategorizeIssues(const Context& ctx,
                                                                     const std::string& run_id,
                                                                     const std::string& kind,
                                                                     int64_t offset) {
  auto db = service_.Catalog(ctx);
  if (!db) return Fail(db.error());
  if (!catalog::ValidID(run_id)) return Fail(Error::NotFound("categorize run not found"));
  return catalog::RunIssues(**db, run_id, kind, offset);
}

}  // namespace vellora::desktop
