#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json_value.h"
#include "internal/catalog/job.h"
#include "internal/catalog/store.h"

namespace vellora::library {

// Persists the job's counters and detail; throttled, so call it freely.
using Progress = std::function<void()>;
// The shape of every long operation. It may change the job's total,
// processed, failed and detail, and calls progress from one thread at a time.
using Work = std::function<Status(const Context&, catalog::Job&, const Progress&)>;
// Creates the job's catalog record (and whatever belongs with it) and
// returns the job as created, state "running".
using CreateStep = std::function<Result<catalog::Job>()>;

// Runner lets one long library operation run at a time, records it as a job
// in the catalog, writes its progress at most every 200 ms, lets the user
// cancel it and always writes a final state. Short library changes run
// through Idle, only while no job runs. One Runner per open catalog; every
// method may be called from any thread. Lock order: the runner's lock is
// taken before any lock of the desktop service.
class Runner {
 public:
  // Records the ends that an earlier process kept in the file `unrecorded`
  // (final records its catalog could not take, catalog/job_ends.h), marks
  // the jobs still left running "interrupted", then returns an idle runner
  // that keeps its own unrecorded ends in that file. Without a file they
  // are kept in memory only. Fails when the catalog takes none of it (its
  // disk is still full), leaving the file as it was.
  static Result<std::unique_ptr<Runner>> New(catalog::Store& store,
                                             const Clock& clock = Clock::System(),
                                             std::string unrecorded = {});
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Starts a job of the kind whose target is encoded as JSON text.
  Result<catalog::Job> Start(std::string_view kind, const JsonValue& target, Work work);
  // Runs the create step, then the work on a new worker thread; returns the
  // job at once. Refused with "another library job is running" while a job
  // runs or after Close, without calling the create step.
  Result<catalog::Job> Launch(const CreateStep& create, Work work);

  // Requests cancellation of the running job when id is empty or its ID.
  bool CancelJob(std::string_view id);
  bool Cancel() { return CancelJob(""); }
  // Whether a job is running (until its final record is written).
  bool Busy();
  // Runs fn while no job can start; refused with "finish or cancel the
  // current job first" while a job runs or after Close.
  Status Idle(const std::function<Status()>& fn);
  // Refuses everything from now on, cancels the running job and waits until
  // its final record is written.
  void Close();

  // Waits until the job `id` is no longer running and returns its final
  // record: the catalog's, or the one kept in memory when the catalog could
  // not take it. A job this runner never ran is returned as the catalog has it.
  Result<catalog::Job> Wait(std::string_view id);

  // Jobs whose final record could not be written (a full disk) end all the
  // same: their final record is kept, here and in the file given to New,
  // and written to the catalog as soon as it takes it: when a job or an
  // idle change starts or a job ends, when the list of jobs is read, at
  // Close, or else at the next start. Until then these put the kept state
  // over records read from the catalog, with the write failure leading the
  // detail, for the list of jobs and for anything that decides by a job's
  // state. The list form first tries to record the kept ends.
  void Overlay(std::vector<catalog::Job>& jobs);
  void Overlay(catalog::Job& job);

 private:
  Runner(catalog::Store& store, const Clock& clock, std::string unrecorded)
      : store_(store), clock_(clock), unrecorded_path_(std::move(unrecorded)) {}
  void Execute(catalog::Job job, Work work, Context ctx);
  // Writes a job's final record, retrying a few times; keeps it when every
  // attempt fails. Called with mu_ held.
  void WriteFinal(catalog::Job& job);

  // A final record the catalog has not taken yet, and why.
  struct Unrecorded {
    catalog::Job job;
    std::string cause;
  };
  // The record as the page sees it meanwhile: the cause leads the detail.
  static catalog::Job Shown(const Unrecorded& kept);
  // Writes the kept ends that the catalog takes now and returns them; the
  // file then holds the rest. Called with mu_ held.
  std::vector<catalog::Job> recordKept();
  // Puts the kept ends into the file. Called with mu_ held.
  void saveKept();
  // Gives the file its full size, while there is room, so that keeping an
  // end later needs none; tried at New and at each start of a job until it
  // succeeds. Called with mu_ held (or before the runner is shared).
  void reserve();

  catalog::Store& store_;
  const Clock& clock_;
  const std::string unrecorded_path_;

  std::mutex mu_;
  std::condition_variable ended_;
  bool closed_ = false;
  std::optional<CancelScope> cancel_;  // set while a job runs
  bool running_ = false;               // the "done" signal: cleared after the final record
  std::string job_id_;
  std::thread worker_;
  std::vector<Unrecorded> unwritten_;  // in the order the jobs ended
  bool reserved_ = false;              // the file has its full size
};

}  // namespace vellora::library
