/*
 * Runs one job at a time on a worker thread and carries its outcome into the catalog. Launch
 * creates the record and starts the thread under mu_; the work itself runs without that lock,
 * which the worker takes again to write the final record before it clears running_, the flag that
 * Wait and Close sleep on. A final record the catalog refuses goes into unwritten_ and, given a
 * path, into a file. Later calls retry it through recordKept, and Overlay lays it over the stale
 * catalog rows meanwhile.
 */
#include "internal/library/runner.h"

#include <chrono>
#include <exception>

#include "internal/base/uuid.h"
#include "internal/catalog/job_ends.h"

namespace vellora::library {

using catalog::Job;

namespace {
constexpr auto kProgressInterval = std::chrono::milliseconds(200);
constexpr char kBusyMessage[] = "another library job is running";
constexpr char kIdleMessage[] = "finish or cancel the current job first";
constexpr char kCancelledDetail[] = "Completed items have been kept. Resume to continue.";
// A full disk or a busy file system may recover within moments; the pauses
// stay short, since the runner's lock is held meanwhile.
constexpr std::chrono::milliseconds kFinalWritePauses[] = {std::chrono::milliseconds(50),
                                                           std::chrono::milliseconds(250)};
}  // namespace

Result<std::unique_ptr<Runner>> Runner::New(catalog::Store& store, const Clock& clock,
                                            std::string unrecorded) {
  std::vector<Job> kept;
  bool rewrite = false;
  if (!unrecorded.empty()) {
    auto read = catalog::ReadUnrecordedJobs(unrecorded);
    // A file that cannot be read is of no use: it is written anew.
    rewrite = !read || !read->empty();
    if (read) kept = std::move(*read);
  }
  // Kept ends go in before InterruptJobs, which would otherwise find these jobs still "running"
  // and mark them interrupted. A failure here returns before the file is rewritten, so the ends
  // stay in it for the next start.
  for (const Job& end : kept) {
    if (auto s = catalog::RecordJobEnd(store, end); !s) return Fail(s.error());
  }
  if (auto s = catalog::InterruptJobs(store); !s) return Fail(s.error());
  std::unique_ptr<Runner> runner(new Runner(store, clock, std::move(unrecorded)));
  if (rewrite) (void)catalog::WriteUnrecordedJobs(runner->unrecorded_path_, {});
  runner->reserve();
  return runner;
}

Runner::~Runner() { Close(); }

Result<Job> Runner::Start(std::string_view kind, const JsonValue& target, Work work) {
  auto encoded = EncodeJson(target);
  if (!encoded) return Fail(encoded.error());
  Job job;
  job.id = NewUUID();
  job.kind = std::string(kind);
  job.target = std::move(*encoded);
  job.state = std::string(catalog::kJobRunning);
  job.started = catalog::now();
  return Launch(
      [&]() -> Result<Job> {
        if (auto s = catalog::StartJob(store_, job); !s) return Fail(s.error());
        return job;
      },
      std::move(work));
}

Result<Job> Runner::Launch(const CreateStep& create, Work work) {
  std::lock_guard lock(mu_);
  // Checked before the create step, so a refusal leaves no record behind.
  if (closed_ || running_) return Fail(kBusyMessage);
  (void)recordKept();
  reserve();
  auto job = create();
  if (!job) return Fail(job.error());
  // A job that runs again under its ID (a resumed run) ends anew.
  std::erase_if(unwritten_, [&](const Unrecorded& kept) { return kept.job.id == job->id; });
  // With running_ false and mu_ held here, the old worker needs the lock no more, so this join
  // cannot deadlock. Assigning to a thread that is still joinable would terminate the process.
  if (worker_.joinable()) worker_.join();  // the previous job has written its final record
  cancel_.emplace();
  running_ = true;
  job_id_ = job->id;
  worker_ = std::thread(&Runner::Execute, this, *job, std::move(work), cancel_->context());
  return job;
}

void Runner::Execute(Job job, Work work, Context ctx) {
  std::optional<std::chrono::steady_clock::time_point> last_write;
  Progress progress = [&] {
    auto at = clock_.Monotonic();
    // An empty last_write lets the first call through. After a write at 0 ms, a call at 200 ms is
    // skipped and one at 250 ms writes.
    if (last_write && at - *last_write <= kProgressInterval) return;
    last_write = at;
    Job snapshot = job;
    snapshot.state = std::string(catalog::kJobRunning);
    (void)catalog::UpdateJob(store_, snapshot);
  };

  std::optional<std::string> thrown;
  Status result = Ok();
  try {
    result = work(ctx, job, progress);
  } catch (const std::exception& e) {
    thrown = e.what();
  } catch (...) {
    thrown = "unknown exception";
  }

  // The order matters: an exception outranks a cancel, and a cancel outranks an error, so a read
  // that fails because of the cancel ends as cancelled. Work that returns Ok after a cancel does
  // too.
  if (thrown) {
    job.state = std::string(catalog::kJobFailed);
    job.detail = "job failed: " + *thrown;
  } else if (ctx.Done()) {
    job.state = std::string(catalog::kJobCancelled);
    job.detail = kCancelledDetail;
  } else if (!result) {
    job.state = std::string(catalog::kJobFailed);
    job.detail = result.error().message();
  } else {
    job.state = std::string(job.failed < 1 ? catalog::kJobCompleted : catalog::kJobPartial);
  }

  // Held until the notify, so whoever sees running_ false also finds the final record written or
  // kept.
  std::lock_guard lock(mu_);
  WriteFinal(job);
  (void)recordKept();  // earlier ends, now that there may be room again
  cancel_.reset();
  running_ = false;
  job_id_.clear();
  ended_.notify_all();
}

// Makes up to three attempts: at once, after 50 ms and after a further 250 ms. The end time is
// taken before them, so a kept record tells when the job ended, not when writing was given up.
void Runner::WriteFinal(Job& job) {
  const int64_t ended = catalog::now();
  Status written = catalog::UpdateJob(store_, job);
  for (auto pause : kFinalWritePauses) {
    if (written) return;
    std::this_thread::sleep_for(pause);
    written = catalog::UpdateJob(store_, job);
  }
  if (written) return;
  job.ended = ended;
  unwritten_.push_back({job, written.error().message()});
  saveKept();
}

Job Runner::Shown(const Unrecorded& kept) {
  Job shown = kept.job;
  shown.detail = "The end of this job is not recorded yet: " + kept.cause;
  // Cause "disk full" and detail "Reading p" give "...: disk full. Reading p"; a detail equal to
  // the cause is not repeated. The kept record stays unchanged, so the catalog later gets the
  // plain detail.
  if (!kept.job.detail.empty() && kept.job.detail != kept.cause) {
    shown.detail += ". " + kept.job.detail;
  }
  return shown;
}

std::vector<Job> Runner::recordKept() {
  std::vector<Job> recorded;
  if (unwritten_.empty()) return recorded;
  std::erase_if(unwritten_, [&](const Unrecorded& kept) {
    // Each end is tried on its own; a refused one stays for the next call without holding back the
    // others.
    if (!catalog::RecordJobEnd(store_, kept.job)) return false;
    recorded.push_back(kept.job);
    return true;
  });
  if (!recorded.empty()) saveKept();
  return recorded;
}

void Runner::saveKept() {
  if (unrecorded_path_.empty()) return;
  std::vector<Job> jobs;
  for (const Unrecorded& kept : unwritten_) jobs.push_back(kept.job);
  (void)catalog::WriteUnrecordedJobs(unrecorded_path_, jobs);
}

void Runner::reserve() {
  if (unrecorded_path_.empty() || reserved_) return;
  reserved_ = bool(catalog::ReserveUnrecordedJobs(unrecorded_path_));
}

Result<Job> Runner::Wait(std::string_view id) {
  {
    std::unique_lock lock(mu_);
    // An ID other than the running job's passes at once, and a new job taking over job_id_ also
    // ends the wait.
    ended_.wait(lock, [&] { return !running_ || job_id_ != id; });
    for (const Unrecorded& kept : unwritten_) {
      if (kept.job.id == id) return Shown(kept);
    }
  }
  return catalog::GetJob(store_, id);
}

void Runner::Overlay(Job& job) {
  std::lock_guard lock(mu_);
  for (const Unrecorded& kept : unwritten_) {
    if (kept.job.id == job.id) job = Shown(kept);
  }
}

void Runner::Overlay(std::vector<Job>& jobs) {
  std::lock_guard lock(mu_);
  if (unwritten_.empty()) return;
  // Read before the kept ends were recorded, the list still says "running".
  std::vector<Job> ends = recordKept();
  for (const Unrecorded& kept : unwritten_) ends.push_back(Shown(kept));
  for (Job& job : jobs) {
    for (const Job& end : ends) {
      if (end.id == job.id) job = end;
    }
  }
}

bool Runner::CancelJob(std::string_view id) {
  std::lock_guard lock(mu_);
  if (!running_ || (!id.empty() && id != job_id_)) return false;
  cancel_->Cancel();
  return true;
}

bool Runner::Busy() {
  std::lock_guard lock(mu_);
  return running_;
}

// fn runs with mu_ held, so it must not call back into this runner: the mutex is not recursive.
Status Runner::Idle(const std::function<Status()>& fn) {
  std::lock_guard lock(mu_);
  if (closed_ || running_) return Fail(kIdleMessage);
  (void)recordKept();
  return fn();
}

void Runner::Close() {
  std::thread finished;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    if (running_) cancel_->Cancel();
    ended_.wait(lock, [&] { return !running_; });
    (void)recordKept();  // what is still kept then waits in the file
    // Taking the thread out under the lock leaves an empty one behind, so a second Close, such as
    // the destructor's, has nothing to join.
    finished = std::move(worker_);
  }
  if (finished.joinable()) finished.join();
}

}  // namespace vellora::library
