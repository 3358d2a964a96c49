/*
 * Drives the runner against a catalog store, with a clock that moves only when told to. Many of
 * the works block on a Gate, so a test decides when its job ends and can examine the runner while
 * it is busy. Finished then waits for the final record, which is compared with the expected state
 * and detail. The remaining tests cover a catalog that cannot take the final record and rows left
 * running by an earlier runner.
 */
#include "internal/library/runner.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "internal/base/test_dir.h"
#include "internal/catalog/test_store.h"

namespace vellora::library {
namespace {

using catalog::Job;
using namespace std::chrono_literals;

// Time stands still until Advance is called. now_ has no lock: the test that advances it does so
// inside the work, on the same thread that reads it through progress.
class FakeClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Monotonic() const override { return now_; }
  void Advance(std::chrono::milliseconds by) { now_ += by; }

 private:
  std::chrono::steady_clock::time_point now_{};
};

// A gate that works wait on until the test opens it or the job is cancelled.
class Gate {
 public:
  // The gate never closes again, so a Wait that comes after Open returns at once.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  void Wait(const Context& ctx) {
    // The hook only wakes the waiter, and the predicate then looks at the context. It takes mu_ so
    // that the wake-up cannot fall between the predicate's check and the sleep, where it would be
    // lost. The lock below is declared later and so is released before the hook is destroyed.
    CancelHook hook = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return open_ || ctx.Done(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Lets no file of this process grow beyond its size at construction, as a
// full disk would (writes past it fail with EFBIG), until destroyed.
class FilesCannotGrow {
 public:
  explicit FilesCannotGrow(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // By default SIGXFSZ ends the process; with the signal ignored, the write returns an error
    // instead.
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard limit stays as it was, so the destructor can raise
    // the soft one again without privileges.
    struct rlimit cap = {bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &cap);
  }
  // The limit is lifted before the signal's old handling returns, so no write can meet the cap
  // with the default action in force.
  ~FilesCannotGrow() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_);
  }
  FilesCannotGrow(const FilesCannotGrow&) = delete;
  FilesCannotGrow& operator=(const FilesCannotGrow&) = delete;

 private:
  struct rlimit saved_ = {};
  sighandler_t previous_ = SIG_DFL;
};

class RunnerTest : public catalog::CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    auto runner = Runner::New(*store_, clock_);
    ASSERT_TRUE(runner);
    runner_ = std::move(*runner);
  }
  // The runner goes first: it holds a reference to the store, and its destructor waits for a
  // running job to write its final record there.
  void TearDown() override {
    runner_.reset();
    store_.reset();
  }

  // Waits until the job's final record is written and returns it.
  Job Finished(const std::string& id) {
    auto job = runner_->Wait(id);
    EXPECT_TRUE(job) << job.error().message();
    // Holds because no test starts another job between the end of this one and the check.
    EXPECT_FALSE(runner_->Busy());
    return job ? *job : Job();
  }

  // A work that blocks until the gate opens or the job is cancelled, then
  // returns `result`.
  static Work Blocking(Gate& gate, Status result = Ok()) {
    // The gate is captured by reference and must outlive the job, while the result is copied into
    // the work.
    return [&gate, result](const Context& ctx, Job&, const Progress&) -> Status {
      gate.Wait(ctx);
      return result;
    };
  }

  // A failed read gives -1, which cannot pass for a number of jobs.
  int64_t JobCount() {
    auto jobs = catalog::Jobs(*store_, -1, "");
    return jobs ? int64_t(jobs->size()) : -1;
  }

  FakeClock clock_;
  std::unique_ptr<Runner> runner_;
};

TEST_F(RunnerTest, FinalStateFollowsTheWorkResult) {
  // The first two cases both return Ok, and only failed = 2 turns "completed" into "partial". The
  // last two tell a returned error, whose message becomes the detail unchanged, from a thrown one,
  // which gets a prefix.
  struct Case {
    const char* name;
    Work work;
    const char* state;
    const char* detail;
  } cases[] = {
      {"clean",
       [](const Context&, Job& j, const Progress&) {
         j.detail = "Done";
         return Ok();
       },
       "completed", "Done"},
      {"partial",
       [](const Context&, Job& j, const Progress&) {
         j.failed = 2, j.detail = "Finished with issues";
         return Ok();
       },
       "partial", "Finished with issues"},
      {"error", [](const Context&, Job&, const Progress&) -> Status { return Fail("disk full"); },
       "failed", "disk full"},
      {"throws",
       [](const Context&, Job&, const Progress&) -> Status { throw std::runtime_error("boom"); },
       "failed", "job failed: boom"},
  };
  // All cases share one runner, so each round also shows that it takes a new job after the
  // previous one, even after a failed one.
  for (Case& c : cases) {
    auto job = runner_->Start("import", JsonValue{{"paths", {"/p"}}}, c.work);
    ASSERT_TRUE(job) << c.name;
    EXPECT_EQ(job->state, "running");
    Job done = Finished(job->id);
    EXPECT_EQ(done.state, c.state) << c.name;
    EXPECT_EQ(done.detail, c.detail) << c.name;
    EXPECT_TRUE(done.ended) << c.name;
    EXPECT_EQ(done.target, R"({"paths":["/p"]})");
  }
}

TEST_F(RunnerTest, SecondStartIsRefusedWithoutARowAndSucceedsAfterwards) {
  // `unused` is never opened: its job must be refused, and a start that went through would block.
  Gate release, unused;
  auto first = runner_->Start("index", nullptr, Blocking(release));
  ASSERT_TRUE(first);
  // A null target is stored as the JSON text "null", not as an empty value.
  EXPECT_EQ(catalog::GetJob(*store_, first->id)->target, "null");
  auto second = runner_->Start("index", nullptr, Blocking(unused));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "another library job is running");
  // The refusal comes before the create step, so only the first job has a row.
  EXPECT_EQ(JobCount(), 1);
  Status idle = runner_->Idle([] { return Ok(); });
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().message(), "finish or cancel the current job first");

  release.Open();
  // Opening the gate is not enough: the runner stays busy until the final record is written, and a
  // start before that would be refused.
  Finished(first->id);
  Gate again;
  again.Open();
  auto third = runner_->Start("index", nullptr, Blocking(again));
  ASSERT_TRUE(third);
  Finished(third->id);
  EXPECT_EQ(JobCount(), 2);
}

TEST_F(RunnerTest, CancelOnlyTheRunningJobAndErrorsAfterCancelCountAsCancelled) {
  EXPECT_FALSE(runner_->Cancel());  // nothing runs
  Gate never;
  // The gate is never opened, so only cancellation lets this work return, and it then returns an
  // error. The job must still end as cancelled, with the fixed detail in place of "read failed".
  auto job = runner_->Start("export", nullptr, Blocking(never, Fail("read failed")));
  ASSERT_TRUE(job);
  // An ID other than the running job's cancels nothing, and the job goes on.
  EXPECT_FALSE(runner_->CancelJob("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_TRUE(runner_->Busy());
  EXPECT_TRUE(runner_->CancelJob(job->id));
  Job done = Finished(job->id);
  EXPECT_EQ(done.state, "cancelled");
  EXPECT_EQ(done.detail, "Completed items have been kept. Resume to continue.");
}

TEST_F(RunnerTest, FailedCreateStepStartsNothing) {
  auto job = runner_->Launch([]() -> Result<Job> { return Fail("UNIQUE constraint failed"); },
                             [](const Context&, Job&, const Progress&) { return Ok(); });
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().message(), "UNIQUE constraint failed");
  EXPECT_FALSE(runner_->Busy());
  // The failed create step must leave the runner free, or Idle would refuse.
  EXPECT_TRUE(runner_->Idle([] { return Ok(); }));
}

TEST_F(RunnerTest, ProgressIsWrittenAtMostOnceIn200Milliseconds) {
  std::vector<std::string> seen;
  auto job = runner_->Start("index", nullptr, [&](const Context&, Job& j, const Progress& p) {
    for (int step = 0; step <= 10; ++step) {
      j.processed = step;
      j.detail = "at " + std::to_string(step * 50);
      p();
      // Reads the row back after each call, so the list shows what was stored rather than what the
      // job holds in memory.
      seen.push_back(catalog::GetJob(*store_, j.id)->detail);
      clock_.Advance(50ms);
    }
    return Ok();
  });
  ASSERT_TRUE(job);
  Finished(job->id);
  // Writes at 0 ms (the first call always), then once more than 200 ms have passed.
  std::vector<std::string> want = {"at 0",   "at 0",   "at 0",   "at 0",   "at 0",  "at 250",
                                   "at 250", "at 250", "at 250", "at 250", "at 500"};
  // At 200 ms the interval is reached but not exceeded, so "at 0" stays for five reads; 250 ms is
  // written. The next write needs more than 450 ms and so comes at 500. Finished has waited for
  // the worker, so `seen` is complete here.
  EXPECT_EQ(seen, want);
}

TEST_F(RunnerTest, CloseCancelsAndWaitsThenRefusesEverything) {
  Gate never;
  auto job = runner_->Start("tags", nullptr, Blocking(never));
  ASSERT_TRUE(job);
  runner_->Close();
  EXPECT_FALSE(runner_->Busy());
  // Read straight from the catalog without Wait, since Close itself has to wait for this record.
  EXPECT_EQ(catalog::GetJob(*store_, job->id)->state, "cancelled");
  EXPECT_EQ(runner_->Idle([] { return Ok(); }).error().message(),
            "finish or cancel the current job first");
  EXPECT_EQ(runner_->Start("tags", nullptr, Blocking(never)).error().message(),
            "another library job is running");
  // Waiting for a job that has ended returns its record at once.
  EXPECT_EQ(runner_->Wait(job->id)->state, "cancelled");
}

TEST_F(RunnerTest, AFinalRecordTheCatalogCannotTakeEndsTheJobInMemory) {
  // Holds the job until the size limit is in place, so that its final record is what meets the
  // limit.
  Gate release;
  auto job = runner_->Start("import", JsonValue{{"paths", {"/p"}}},
                            [&](const Context& ctx, Job& j, const Progress&) {
                              release.Wait(ctx);
                              j.processed = 7;
                              j.failed = 1;
                              j.detail = "Reading p";
                              return Ok();
                            });
  ASSERT_TRUE(job) << job.error().message();
  Result<Job> ended = Fail("not waited");
  {
    // The catalog's files are as large as they may get: its next commit
    // fails as on a full disk, and so do the runner's retries.
    struct stat db {
    }, wal{};
    ASSERT_EQ(::stat((dir_ / "library.sqlite3").c_str(), &db), 0);
    ASSERT_EQ(::stat((dir_ / "library.sqlite3-wal").c_str(), &wal), 0);
    // The smaller of the two sizes caps both files, so neither can get longer, whichever one the
    // write goes to.
    FilesCannotGrow full(rlim_t(std::min(db.st_size, wal.st_size)));
    release.Open();
    // Waiting inside the block keeps the limit in force through all of the runner's attempts. It
    // is lifted afterwards, so later writes succeed.
    ended = runner_->Wait(job->id);
  }
  ASSERT_TRUE(ended) << ended.error().message();
  // failed = 1 makes the state "partial". State and counters survive in memory, while the detail
  // "Reading p" gives way to the write failure.
  EXPECT_EQ(ended->state, "partial");
  EXPECT_EQ(ended->processed, 7);
  // The file system's refusal (EFBIG here, ENOSPC on a full disk) follows.
  EXPECT_TRUE(ended->detail.starts_with("The end of this job could not be recorded: "))
      << ended->detail;
  EXPECT_TRUE(ended->ended);
  EXPECT_FALSE(runner_->Busy());
  EXPECT_EQ(catalog::GetJob(*store_, job->id)->state, "running")
      << "the catalog never took the final record";

  // The list of jobs shows the final state; the runner takes the next job.
  auto listed = catalog::Jobs(*store_, -1, "");
  ASSERT_TRUE(listed);
  // The row itself still says "running"; Overlay replaces it with the record kept in memory.
  runner_->Overlay(*listed);
  auto first =
      std::find_if(listed->begin(), listed->end(), [&](const Job& j) { return j.id == job->id; });
  ASSERT_NE(first, listed->end());
  EXPECT_EQ(first->state, "partial");
  EXPECT_EQ(first->detail, ended->detail);
  Gate open;
  open.Open();
  auto next = runner_->Start("import", nullptr, Blocking(open));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(Finished(next->id).state, "completed");

  // The next start finds the row still running and marks it interrupted.
  runner_.reset();
  auto restarted = Runner::New(*store_, clock_);
  ASSERT_TRUE(restarted);
  Job after = *catalog::GetJob(*store_, job->id);
  EXPECT_EQ(after.state, "interrupted");
  EXPECT_EQ(after.detail, "Vellora closed before completion");
  Job single = after;
  (*restarted)->Overlay(single);
  EXPECT_EQ(single.state, "interrupted") << "a new runner keeps nothing of the old one";
}

TEST_F(RunnerTest, IdleRunsTheFunctionAndReturnsItsResult) {
  bool ran = false;
  // Idle hands back the function's own error unchanged, unlike its refusal, where the function
  // does not run.
  Status s = runner_->Idle([&]() -> Status {
    ran = true;
    return Fail("entry no longer exists or limit reached");
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(s.error().message(), "entry no longer exists or limit reached");
}

TEST(RunnerStartupTest, JobsLeftRunningAreInterruptedAtTheNextStart) {
  TestDir dir;
  std::string id;
  {
    // The row is written through the store directly, because a Runner would give its job a final
    // state before it was destroyed. Leaving the block with the row still running stands for a
    // process that ended in the middle of a job.
    auto store = catalog::Open(dir.path());
    ASSERT_TRUE(store);
    Job job;
    job.id = id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    job.kind = "import", job.target = "null", job.state = "running";
    ASSERT_TRUE(catalog::StartJob(*store, job));
  }
  auto store = catalog::Open(dir.path());
  ASSERT_TRUE(store);
  auto runner = Runner::New(*store);
  ASSERT_TRUE(runner);
  Job after = *catalog::GetJob(*store, id);
  EXPECT_EQ(after.state, "interrupted");
  EXPECT_TRUE(after.ended);
}

}  // namespace
}  // namespace vellora::library
