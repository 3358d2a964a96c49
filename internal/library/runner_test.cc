#include "internal/library/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "internal/base/test_dir.h"
#include "internal/catalog/test_store.h"

namespace vellora::library {
namespace {

using catalog::Job;
using namespace std::chrono_literals;

class FakeClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Monotonic() const override { return now_; }
  void Advance(std::chrono::milliseconds by) { now_ += by; }

 private:
  std::chrono::steady_clock::time_point now_{};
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
    runner_.reset();
    store_.reset();
  }

  // Waits until the job's final record is written and returns it.
  Job Finished(const std::string& id) {
    for (int i = 0; i < 5000 && runner_->Busy(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(runner_->Busy());
    auto job = catalog::GetJob(*store_, id);
    EXPECT_TRUE(job);
    return job ? *job : Job();
  }

  // A work that blocks until released or cancelled, then returns `result`.
  Work Blocking(std::shared_future<void> release, Status result = Ok()) {
    return [release, result](const Context& ctx, Job&, const Progress&) -> Status {
      while (release.wait_for(1ms) != std::future_status::ready && !ctx.Done()) {
      }
      return result;
    };
  }

  int64_t JobCount() {
    auto jobs = catalog::Jobs(*store_, -1, "");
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
      {"clean", [](const Context&, Job& j, const Progress&) { j.detail = "Done"; return Ok(); },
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
       [](const Context&, Job&, const Progress&) -> Status {
         throw std::runtime_error("boom");
       },
       "failed", "job failed: boom"},
  };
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
  std::promise<void> release;
  auto first = runner_->Start("index", nullptr, Blocking(release.get_future().share()));
  ASSERT_TRUE(first);
  EXPECT_EQ(catalog::GetJob(*store_, first->id)->target, "null");
  auto second = runner_->Start("index", nullptr, Blocking(std::shared_future<void>()));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "another library job is running");
  EXPECT_EQ(JobCount(), 1);
  Status idle = runner_->Idle([] { return Ok(); });
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().message(), "finish or cancel the current job first");

  release.set_value();
  Finished(first->id);
  std::promise<void> again;
  again.set_value();
  auto third = runner_->Start("index", nullptr, Blocking(again.get_future().share()));
  ASSERT_TRUE(third);
  Finished(third->id);
  EXPECT_EQ(JobCount(), 2);
}

TEST_F(RunnerTest, CancelOnlyTheRunningJobAndErrorsAfterCancelCountAsCancelled) {
  EXPECT_FALSE(runner_->Cancel());  // nothing runs
  std::promise<void> never;
  auto job = runner_->Start("export", nullptr,
                            Blocking(never.get_future().share(), Fail("read failed")));
  ASSERT_TRUE(job);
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
  EXPECT_TRUE(runner_->Idle([] { return Ok(); }));
}

TEST_F(RunnerTest, ProgressIsWrittenAtMostOnceIn200Milliseconds) {
  std::vector<std::string> seen;
  auto job = runner_->Start("index", nullptr, [&](const Context&, Job& j, const Progress& p) {
    for (int step = 0; step <= 10; ++step) {
      j.processed = step;
      j.detail = "at " + std::to_string(step * 50);
      p();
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
  std::promise<void> never;
  auto job = runner_->Start("tags", nullptr, Blocking(never.get_future().share()));
  ASSERT_TRUE(job);
  runner_->Close();
  EXPECT_FALSE(runner_->Busy());
  EXPECT_EQ(catalog::GetJob(*store_, job->id)->state, "cancelled");
  EXPECT_EQ(runner_->Idle([] { return Ok(); }).error().message(),
            "finish or cancel the current job first");
  EXPECT_EQ(runner_->Start("tags", nullptr, Blocking({})).error().message(),
            "another library job is running");
}

TEST_F(RunnerTest, IdleRunsTheFunctionAndReturnsItsResult) {
  bool ran = false;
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
