/*
 * Checks the runner mostly through the job records it leaves in the catalog. A clock moved by hand
 * makes the progress throttle exact, and gates hold a job in mid-run so that a test can start,
 * cancel or close against it. The disk-full cases cap file growth for the length of a scope, then
 * compare what Wait, Overlay, the catalog and the kept file report inside the scope and after it.
 */
#include "internal/library/runner.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "internal/base/test_dir.h"
#include "internal/base/test_full_disk.h"
#include "internal/catalog/job_ends.h"
#include "internal/catalog/test_store.h"

namespace vellora::library {
namespace {

using catalog::Job;
using namespace std::chrono_literals;

// Time stands still until Advance. The clock has no lock: the one test that moves it does so on
// the worker thread, the same thread that reads it through progress.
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
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  void Wait(const Context& ctx) {
    // The hook wakes the waiter on a cancel. It is set before mu_ is taken below because its
    // callback locks the same mutex, and that lock is also what keeps the wake-up from falling
    // between the waiter's check and its sleep. On return the lock is released before the hook
    // goes.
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

class RunnerTest : public catalog::CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    auto runner = Runner::New(*store_, clock_);
    ASSERT_TRUE(runner);
    runner_ = std::move(*runner);
  }
  void TearDown() override {
    // The runner goes first: it holds a reference to the store, and its destructor may still write
    // final records there.
    runner_.reset();
    store_.reset();
  }

  // Waits until the job's final record is written and returns it.
  Job Finished(const std::string& id) {
    auto job = runner_->Wait(id);
    EXPECT_TRUE(job) << job.error().message();
    // Wait returns once running_ is false, and the tests start no other job in between, so the
    // runner must be free here.
    EXPECT_FALSE(runner_->Busy());
    return job ? *job : Job();
  }

  // A work that blocks until the gate opens or the job is cancelled, then
  // returns `result`.
  static Work Blocking(Gate& gate, Status result = Ok()) {
    // The gate is captured by reference and must outlive the job; the result is copied.
    return [&gate, result](const Context& ctx, Job&, const Progress&) -> Status {
      gate.Wait(ctx);
      return result;
    };
  }

  int64_t JobCount() {
    auto jobs = catalog::Jobs(*store_, -1, "");
    // A failed read gives -1, which matches no expected count.
    return jobs ? int64_t(jobs->size()) : -1;
  }

  FakeClock clock_;
  std::unique_ptr<Runner> runner_;
};

TEST_F(RunnerTest, FinalStateFollowsTheWorkResult) {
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
  // The cases share one runner, so each start after the first also shows that the previous job has
  // made way.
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
  Gate release, unused;
  auto first = runner_->Start("index", nullptr, Blocking(release));
  ASSERT_TRUE(first);
  // A null target is stored as the JSON text "null", not as an empty string.
  EXPECT_EQ(catalog::GetJob(*store_, first->id)->target, "null");
  auto second = runner_->Start("index", nullptr, Blocking(unused));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "another library job is running");
  // Still one record: the refused start never reached its create step.
  EXPECT_EQ(JobCount(), 1);
  Status idle = runner_->Idle([] { return Ok(); });
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().message(), "finish or cancel the current job first");

  release.Open();
  Finished(first->id);
  Gate again;
  // Opened before the start, so this work passes the gate without waiting.
  again.Open();
  auto third = runner_->Start("index", nullptr, Blocking(again));
  ASSERT_TRUE(third);
  Finished(third->id);
  EXPECT_EQ(JobCount(), 2);
}

TEST_F(RunnerTest, CancelOnlyTheRunningJobAndErrorsAfterCancelCountAsCancelled) {
  EXPECT_FALSE(runner_->Cancel());  // nothing runs
  Gate never;
  // This work returns an error once it is cancelled. The job must still end "cancelled" with the
  // runner's own detail, and "read failed" must not show.
  auto job = runner_->Start("export", nullptr, Blocking(never, Fail("read failed")));
  ASSERT_TRUE(job);
  // An ID that is not the running job's cancels nothing, and the job goes on.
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
  // The failed create step returned before running_ was set, so the runner is still free and Idle
  // is let through.
  EXPECT_FALSE(runner_->Busy());
  EXPECT_TRUE(runner_->Idle([] { return Ok(); }));
}

TEST_F(RunnerTest, ProgressIsWrittenAtMostOnceIn200Milliseconds) {
  std::vector<std::string> seen;
  auto job = runner_->Start("index", nullptr, [&](const Context&, Job& j, const Progress& p) {
    // Eleven calls, 50 ms apart. The call at 200 ms is not yet more than 200 ms after the first
    // write, so the catalog still says "at 0"; the one at 250 ms writes, and the next write comes
    // at 500 ms.
    for (int step = 0; step <= 10; ++step) {
      j.processed = step;
      j.detail = "at " + std::to_string(step * 50);
      p();
      // Reads the record back straight after the call, so the list shows what was stored and not
      // what the job holds in memory.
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
  EXPECT_EQ(seen, want);
}

TEST_F(RunnerTest, CloseCancelsAndWaitsThenRefusesEverything) {
  Gate never;
  auto job = runner_->Start("tags", nullptr, Blocking(never));
  ASSERT_TRUE(job);
  runner_->Close();
  EXPECT_FALSE(runner_->Busy());
  // Read directly, without Wait: Close returns only after the final record is written.
  EXPECT_EQ(catalog::GetJob(*store_, job->id)->state, "cancelled");
  EXPECT_EQ(runner_->Idle([] { return Ok(); }).error().message(),
            "finish or cancel the current job first");
  EXPECT_EQ(runner_->Start("tags", nullptr, Blocking(never)).error().message(),
            "another library job is running");
  // Waiting for a job that has ended returns its record at once.
  EXPECT_EQ(runner_->Wait(job->id)->state, "cancelled");
}

// The size of the catalog's files as they are: a limit that lets its next
// commit fail as on a full disk (and so the runner's retries).
rlim_t CatalogSize(const TestDir& dir) {
  struct stat db {
  }, wal{};
  EXPECT_EQ(::stat((dir / "library.sqlite3").c_str(), &db), 0);
  EXPECT_EQ(::stat((dir / "library.sqlite3-wal").c_str(), &wal), 0);
  // One limit has to serve both files, so the smaller size is taken: with 4096 and 8192 bytes it
  // is 4096, and neither file can grow.
  return rlim_t(std::min(db.st_size, wal.st_size));
}

class FullDiskTest : public RunnerTest {
 protected:
  void SetUp() override {
    // Calls the base of RunnerTest directly, since RunnerTest's own SetUp would make a runner
    // without a file.
    CatalogTest::SetUp();
    auto runner = Runner::New(*store_, clock_, kept_path());
    ASSERT_TRUE(runner);
    runner_ = std::move(*runner);
  }
  std::string kept_path() const { return dir_ / std::string(catalog::kUnrecordedJobsFile); }
  std::vector<Job> Kept() {
    auto kept = catalog::ReadUnrecordedJobs(kept_path());
    EXPECT_TRUE(kept) << kept.error().message();
    return kept ? *kept : std::vector<Job>{};
  }
  // Starts an import that ends "partial" once `release` opens.
  std::string StartPartial(Gate& release) {
    auto job = runner_->Start("import", JsonValue{{"paths", {"/p"}}},
                              [&](const Context& ctx, Job& j, const Progress&) {
                                release.Wait(ctx);
                                j.processed = 7;
                                // One failed item is what turns an Ok result into "partial".
                                j.failed = 1;
                                j.detail = "Reading p";
                                return Ok();
                              });
    EXPECT_TRUE(job) << job.error().message();
    return job ? job->id : "";
  }
  Job Listed(const std::string& id) {
    auto listed = catalog::Jobs(*store_, -1, "");
    EXPECT_TRUE(listed);
    // The list is read before the overlay, so it may still say "running" for a job that has ended.
    // The call can also change the catalog, since it first tries to record the kept ends.
    runner_->Overlay(*listed);
    for (const Job& j : *listed) {
      if (j.id == id) return j;
    }
    ADD_FAILURE() << "not listed: " << id;
    return {};
  }
};

TEST_F(FullDiskTest, AnEndTheCatalogCannotTakeIsKeptAndRecordedOnceThereIsRoom) {
  Gate release;
  std::string id = StartPartial(release);
  {
    // The limit is set while the work waits at the gate: the job's first record is already stored,
    // and the final one is the write that fails.
    FilesCannotGrow full(CatalogSize(dir_));
    release.Open();
    Job ended = *runner_->Wait(id);
    EXPECT_EQ(ended.state, "partial");
    EXPECT_EQ(ended.processed, 7);
    // The file system's refusal (EFBIG here, ENOSPC on a full disk) leads.
    EXPECT_TRUE(ended.detail.starts_with("The end of this job is not recorded yet: "))
        << ended.detail;
    EXPECT_TRUE(ended.detail.ends_with(". Reading p")) << ended.detail;
    EXPECT_TRUE(ended.ended);
    EXPECT_FALSE(runner_->Busy());
    EXPECT_EQ(catalog::GetJob(*store_, id)->state, "running") << "the catalog took nothing";
    ASSERT_EQ(Kept().size(), 1u) << "kept in the file beside the catalog";
    // The file holds the job's own detail without the leading notice, so nothing of the refusal
    // reaches the catalog later.
    EXPECT_EQ(Kept()[0].detail, "Reading p");
    // The list shows the end; the catalog cannot take it yet.
    Job listed = Listed(id);
    EXPECT_EQ(listed.state, "partial");
    EXPECT_EQ(listed.detail, ended.detail);
    // The overlay tried to record the end and was refused again, so only the list's copy shows it.
    EXPECT_EQ(catalog::GetJob(*store_, id)->state, "running");
  }
  // With room again the next look at the list records it, as it ended.
  Job listed = Listed(id);
  // This list was also read as "running", then the overlay recorded the end and put it into the
  // copy. The detail is now the plain one, as nothing is pending.
  EXPECT_EQ(listed.state, "partial");
  EXPECT_EQ(listed.detail, "Reading p");
  Job stored = *catalog::GetJob(*store_, id);
  EXPECT_EQ(stored.state, "partial");
  EXPECT_EQ(stored.detail, "Reading p");
  EXPECT_EQ(stored.processed, 7);
  EXPECT_TRUE(Kept().empty());
  // A job that could not be recorded must not block the next one.
  Gate open;
  open.Open();
  auto next = runner_->Start("import", nullptr, Blocking(open));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(Finished(next->id).state, "completed");
}

TEST_F(FullDiskTest, AnEndStillKeptAtCloseIsRecordedAtTheNextStart) {
  Gate release;
  std::string id = StartPartial(release);
  {
    FilesCannotGrow full(CatalogSize(dir_));
    release.Open();
    EXPECT_EQ(runner_->Wait(id)->state, "partial");
    // Close tries once more to record the end and fails under the limit. With the runner gone, the
    // file is the only place that still has it.
    runner_->Close();
    runner_.reset();
    // A start while the disk is still full says so and keeps the end.
    auto refused = Runner::New(*store_, clock_, kept_path());
    // New fails while recording the kept end, before it interrupts leftover jobs. That is why the
    // job still says "running" below and the file still holds its one entry.
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().IsNoSpace()) << refused.error().message();
  }
  EXPECT_EQ(catalog::GetJob(*store_, id)->state, "running");
  ASSERT_EQ(Kept().size(), 1u);

  // The limit is lifted, so the kept end is recorded first and the interrupt step no longer finds
  // this job running.
  auto restarted = Runner::New(*store_, clock_, kept_path());
  ASSERT_TRUE(restarted) << restarted.error().message();
  Job after = *catalog::GetJob(*store_, id);
  EXPECT_EQ(after.state, "partial") << "not interrupted: the kept end is recorded";
  EXPECT_EQ(after.detail, "Reading p");
  EXPECT_EQ(after.processed, 7);
  EXPECT_EQ(after.failed, 1);
  EXPECT_TRUE(after.ended);
  EXPECT_TRUE(Kept().empty());
}

TEST_F(RunnerTest, WithoutAFileAnUnrecordedEndIsLostAtTheNextStart) {
  Gate release;
  auto job = runner_->Start("import", nullptr, Blocking(release));
  ASSERT_TRUE(job);
  {
    FilesCannotGrow full(CatalogSize(dir_));
    release.Open();
    // Without a path the end is kept in memory, and Wait answers from there although the catalog
    // took nothing.
    EXPECT_EQ(runner_->Wait(job->id)->state, "completed");
    // Destroyed inside the scope, so the last attempt at Close fails too and the end is lost with
    // the runner.
    runner_.reset();
  }
  auto restarted = Runner::New(*store_, clock_);
  ASSERT_TRUE(restarted);
  Job after = *catalog::GetJob(*store_, job->id);
  // The catalog still said "running", so the new runner can only treat the job as cut short,
  // although its work had completed.
  EXPECT_EQ(after.state, "interrupted");
  EXPECT_EQ(after.detail, "Vellora closed before completion");
  Job single = after;
  (*restarted)->Overlay(single);
  EXPECT_EQ(single.state, "interrupted") << "a new runner keeps nothing of the old one";
}

TEST_F(RunnerTest, IdleRunsTheFunctionAndReturnsItsResult) {
  bool ran = false;
  Status s = runner_->Idle([&]() -> Status {
    ran = true;
    return Fail("entry no longer exists or limit reached");
  });
  EXPECT_TRUE(ran);
  // The function's error comes back unchanged, which tells it apart from the refusal Idle gives
  // while a job runs.
  EXPECT_EQ(s.error().message(), "entry no longer exists or limit reached");
}

TEST(RunnerStartupTest, JobsLeftRunningAreInterruptedAtTheNextStart) {
  TestDir dir;
  std::string id;
  {
    // Stands for a process that ended in mid-job: the record is written as "running" without a
    // runner, and the store is closed at the end of the scope.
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
  // Interrupting a job also gives it an end time.
  EXPECT_TRUE(after.ended);
}

}  // namespace
}  // namespace vellora::library
