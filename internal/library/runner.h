#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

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
  // Marks jobs left running by an earlier process "interrupted", then
  // returns an idle runner.
  static Result<std::unique_ptr<Runner>> New(catalog::Store& store,
                                             const Clock& clock = Clock::System());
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

 private:
  Runner(catalog::Store& store, const Clock& clock) : store_(store), clock_(clock) {}
  void Execute(catalog::Job job, Work work, Context ctx);

  catalog::Store& store_;
  const Clock& clock_;

  std::mutex mu_;
  std::condition_variable ended_;
  bool closed_ = false;
  std::optional<CancelScope> cancel_;  // set while a job runs
  bool running_ = false;               // the "done" signal: cleared after the final record
  std::string job_id_;
  std::thread worker_;
};

}  // namespace vellora::library
