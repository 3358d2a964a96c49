/*
 * Holds one open library for the rest of the desktop program: its catalog store, the runner of
 * background jobs, the active model and the state kept between the page's calls. Open must succeed
 * before the store and job calls do more than report that no library is open. Jobs reach the store
 * through wrappers that also keep sidecars up to date. A model change stops the running index
 * fill, starts one for the new model on a thread of its own and drops the kept search. Short-lived
 * state is guarded by mu_, the fill's thread and cancel scope by fill_mu_.
 */
#include "desktop/service.h"

#include <utility>

#include "desktop/search.h"
#include "internal/base/json.h"

namespace vellora::desktop {

Status Service::Open(std::string dir, catalog::Store store, std::string unrecorded,
                     const Clock& clock) {
  // The runner keeps a reference to the store: it must be the member.
  db_.emplace(std::move(store));
  auto runner = library::Runner::New(*db_, clock, std::move(unrecorded));
  if (!runner) {
    (void)db_->Close();
    // Emptied again so that Catalog and IdleChange, which test db_, keep answering that no library
    // is open.
    db_.reset();
    return Fail(runner.error());
  }
  dir_ = std::move(dir);
  runner_ = std::move(*runner);
  return Ok();
}

Status Service::Close() {
  // The fill ends first: a job writing an embedding waits for the index
  // that the fill holds, and the runner's Close waits for that job.
  stopIndexFill();
  if (runner_) runner_->Close();
  // With null this starts no fill, but it stops one begun since the first stop and drops the kept
  // search, all before the store closes.
  ReplaceModel(nullptr);
  if (!db_) return Ok();
  return db_->Close();
}

Result<catalog::Store*> Service::Catalog(const Context& ctx) {
  if (!db_) return Fail(kLibraryNotOpen);
  if (auto s = ctx.Err(); !s) return std::unexpected(s.error());
  return &*db_;
}

Status Service::IdleChange(const Context& ctx,
                           const std::function<Status(catalog::Store&)>& change) {
  if (!runner_ || !db_) return Fail(kLibraryNotOpen);
  if (auto s = ctx.Err(); !s) return s;
  return runner_->Idle([&]() -> Status {
    if (auto s = change(*db_); !s) return s;
    // Runs only after a successful change and still inside Idle; the null stands for the job, as
    // there is none here.
    if (keep_sidecars) keep_sidecars(ctx, *db_, nullptr);
    return Ok();
  });
}

// Wraps a job's work so that sidecars are kept after it. The sidecar job itself is returned
// unwrapped, or it would run the same step again at its end.
library::Work Service::keepingSidecars(std::string_view kind, library::Work work) {
  if (!keep_sidecars || kind == job_kind::kSidecars) return work;
  return [this, work = std::move(work)](const Context& ctx, catalog::Job& job,
                                        const library::Progress& progress) -> Status {
    Status done = work(ctx, job, progress);
    // A job that stopped early may have changed photos all the same.
    if (!ctx.Done()) keep_sidecars(ctx, *db_, &job);
    // The job's outcome is that of its work alone, whether or not the sidecar step ran.
    return done;
  };
}

Result<catalog::Job> Service::StartJob(std::string_view kind, const JsonValue& target,
                                       JobWork work) {
  if (!runner_) return Fail(kLibraryNotOpen);
  return runner_->Start(
      kind, target,
      keepingSidecars(kind, [this, work = std::move(work)](const Context& ctx, catalog::Job& job,
                                                           const library::Progress& progress) {
        return work(ctx, *db_, job, progress);
      }));
}

// The job's record comes from create, so its kind is not known here; the empty kind passed on
// means the work is wrapped whenever keep_sidecars is set.
Result<catalog::Job> Service::LaunchJob(const JobCreate& create, JobWork work) {
  if (!runner_) return Fail(kLibraryNotOpen);
  return runner_->Launch(
      [&] { return create(*db_); },
      keepingSidecars("", [this, work = std::move(work)](const Context& ctx, catalog::Job& job,
                                                         const library::Progress& progress) {
        return work(ctx, *db_, job, progress);
      }));
}

bool Service::JobRunning() { return runner_ && runner_->Busy(); }

bool Service::CancelJob(std::string_view id) { return runner_ && runner_->CancelJob(id); }

Result<catalog::Job> Service::WaitJob(std::string_view id) {
  if (!runner_) return Fail(kLibraryNotOpen);
  return runner_->Wait(id);
}

void Service::Overlay(std::vector<catalog::Job>& jobs) {
  if (runner_) runner_->Overlay(jobs);
}

void Service::Overlay(catalog::Job& job) {
  if (runner_) runner_->Overlay(job);
}

Result<std::vector<std::string>> Service::Pick(const Context& ctx, const shell::Dialog& dialog) {
  if (!env.dialogs) return Fail("dialogs need a desktop display");
  auto chosen = env.dialogs->Show(ctx, dialog);
  if (!chosen) return std::unexpected(chosen.error());
  // A dialog that ends without a choice is no error: callers get an empty list.
  if (!*chosen) return std::vector<std::string>{};
  std::vector<std::string> paths;
  for (auto& path : **chosen) {
    if (!path.empty()) paths.push_back(std::move(path));
  }
  return paths;
}

// Starts in the pictures folder, or in the home folder if that is unknown. An empty string as the
// result means that nothing was chosen.
Result<std::string> Service::PickFolder(const Context& ctx, const std::string& title) {
  std::string start = PicturesFolder();
  if (start.empty() && env.home_folder) start = env.home_folder();
  auto chosen = Pick(ctx, {.kind = shell::Dialog::Kind::kFolder,
                           .title = title,
                           .start_folder = start,
                           .create_folders = true});
  if (!chosen) return std::unexpected(chosen.error());
  return chosen->empty() ? std::string() : chosen->front();
}

shell::Dialog Service::PhotoDialog(const std::string& title, bool several) {
  return {.kind = several ? shell::Dialog::Kind::kOpenFiles : shell::Dialog::Kind::kOpenFile,
          .title = title,
          .filters = {{.name = "Images",
                       .patterns = {"*.jpg", "*.jpeg", "*.png", "*.gif", "*.webp", "*.bmp", "*.tif",
                                    "*.tiff", "*.heic", "*.heif"}}}};
}

std::string Service::PicturesFolder() const {
  return env.pictures_folder ? env.pictures_folder() : "";
}

void Service::AddResumable(std::string_view kind, ResumeJob resume) {
  // A second registration of a kind replaces the first.
  resumable_.insert_or_assign(std::string(kind), std::move(resume));
}

const ResumeJob* Service::Resumer(std::string_view kind) const {
  auto it = resumable_.find(kind);
  return it == resumable_.end() ? nullptr : &it->second;
}

void Service::ReplaceModel(std::shared_ptr<const ActiveModel> next) {
  stopIndexFill();
  // Must come before the move below, which leaves next empty.
  if (next && db_) startIndexFill(*next);
  model_.Replace(std::move(next));
  // After the swap: a search that checks the model from here on sees the
  // new one, and one kept before is dropped now.
  std::shared_ptr<const SearchState> dropped;
  // Declared after dropped, so it is released first and the old search is let go outside the lock.
  std::lock_guard lock(mu_);
  dropped.swap(search_);
}

void Service::startIndexFill(const ActiveModel& model) {
  std::lock_guard lock(fill_mu_);
  fill_scope_ = std::make_unique<CancelScope>();
  // The thread takes the space and dimension, not the model, so it does not keep a replaced model
  // alive. Reading with a callback that does nothing is enough to fill the index.
  fill_ = std::jthread([this, ctx = fill_scope_->context(), space = model.space(),
                        dimension = size_t(model.encoder().descriptor().dimension)] {
    // A failure here is the first reader's to meet and report again.
    (void)reviews.vectors().Read(ctx, *db_, space, dimension,
                                 [](const library::VectorIndex::View&) { return Ok(); });
  });
}

void Service::stopIndexFill() {
  std::lock_guard lock(fill_mu_);
  if (fill_scope_) fill_scope_->Cancel();
  // Joined before the scope is reset, as the thread's context comes from that scope.
  if (fill_.joinable()) fill_.join();
  fill_scope_.reset();
}

// Holds fill_mu_ while waiting, so a stopIndexFill called meanwhile gets to cancel only once the
// fill has ended. Returns at once when there is no fill or it was already joined.
void Service::AwaitIndexFill() {
  std::lock_guard lock(fill_mu_);
  if (fill_.joinable()) fill_.join();
}

std::shared_ptr<const SearchState> Service::Search() const {
  std::lock_guard lock(mu_);
  return search_;
}

bool Service::KeepSearch(std::shared_ptr<const SearchState> search) {
  // Declared before the lock: should this be the model's last holder, its
  // encoder closes after the lock is released.
  std::shared_ptr<const ActiveModel> model;
  std::lock_guard lock(mu_);
  model = model_.Get();
  // A search made with the old model may finish after ReplaceModel has dropped the kept one; its
  // space then differs from the new model's and it is refused.
  if (!model || model->space() != search->space) return false;
  // The previous search moves into the parameter, which outlives the lock.
  search_.swap(search);
  return true;
}

std::shared_ptr<const SearchReference> Service::Reference() const {
  std::lock_guard lock(mu_);
  return reference_;
}

std::string Service::ReferencePreview() const {
  std::lock_guard lock(mu_);
  return reference_preview_;
}

void Service::SetReference(std::shared_ptr<const SearchReference> reference, std::string preview) {
  // One lock covers both, so the reference and its preview are replaced in a single step.
  std::lock_guard lock(mu_);
  reference_.swap(reference);
  reference_preview_.swap(preview);
}

std::string Service::TakeLaunchPhoto() {
  std::lock_guard lock(mu_);
  // Hands the photo over once: the next call gets an empty string until another is set.
  return std::exchange(launch_photo_, "");
}

void Service::SetLaunchPhoto(std::string photo_id) {
  std::lock_guard lock(mu_);
  launch_photo_ = std::move(photo_id);
}

std::optional<Service::UndoAssignment> Service::Undo() const {
  std::lock_guard lock(mu_);
  return undo_;
}

void Service::SetUndo(std::optional<UndoAssignment> undo) {
  std::lock_guard lock(mu_);
  undo_ = std::move(undo);
}

std::shared_ptr<const library::PreparedExport> Service::TakePreparedExport() {
  std::lock_guard lock(mu_);
  // Leaves null behind, so one prepared export cannot be taken twice.
  return std::exchange(prepared_export_, nullptr);
}

void Service::SetPreparedExport(std::shared_ptr<const library::PreparedExport> prepared) {
  std::lock_guard lock(mu_);
  prepared_export_.swap(prepared);
}

void Service::EmitImportError(const Error& error) {
  if (!env.events) return;
  std::string text;
  AppendJsonString(text, error.message());
  env.events->Emit("import-error", std::move(text));
}

}  // namespace vellora::desktop
