/*
 * Follows job records through their life in a test store: start, progress, end, interruption and
 * listing. The tests change a local Job, pass it to StartJob or UpdateJob, and read the row back
 * with GetJob or Jobs, because the local copy is not updated by those calls. Listing is tested
 * with start times set through SQL, so that the order does not depend on the clock.
 */
#include "internal/catalog/job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/uuid.h"
#include "internal/catalog/test_store.h"

namespace vellora::catalog {
namespace {

using ::testing::ElementsAre;

// The state is "running", so UpdateJob treats the record as progress until a test sets another
// state.
Job NewJob(std::string kind) {
  Job job;
  job.id = NewUUID();
  job.kind = std::move(kind);
  job.target = "null";
  job.state = "running";
  return job;
}

using JobsTest = CatalogTest;

TEST_F(JobsTest, StartUpdateAndFinish) {
  Job job = NewJob("import");
  // This detail and the total of 9 are set to show that StartJob stores neither.
  job.detail = "ignored at start";
  job.total = 9;
  ASSERT_TRUE(StartJob(*store_, job));
  Job stored = *GetJob(*store_, job.id);
  EXPECT_EQ(stored.state, "running");
  EXPECT_EQ(stored.total, 0);
  EXPECT_EQ(stored.detail, "");
  EXPECT_GT(stored.started, 0);
  EXPECT_FALSE(stored.ended);

  job.total = 10, job.processed = 4, job.failed = 1, job.detail = "Reading photos";
  ASSERT_TRUE(UpdateJob(*store_, job));
  stored = *GetJob(*store_, job.id);
  EXPECT_EQ(stored.processed, 4);
  EXPECT_EQ(stored.detail, "Reading photos");
  EXPECT_FALSE(stored.ended);

  // Leaving "running" is what makes the next update final and gives the row its end time.
  job.state = "partial";
  ASSERT_TRUE(UpdateJob(*store_, job));
  stored = *GetJob(*store_, job.id);
  EXPECT_EQ(stored.state, "partial");
  ASSERT_TRUE(stored.ended);
  EXPECT_GE(*stored.ended, stored.started);

  JsonWriter w;
  // Fixed times make the JSON predictable, and the target is filled in to show that it does not
  // appear in the output.
  stored.ended = 5, stored.started = 2, stored.target = "{\"secret\":1}";
  WriteJob(w, stored);
  EXPECT_EQ(*std::move(w).Finish(),
            "{\"id\":\"" + job.id +
                "\",\"kind\":\"import\",\"state\":\"partial\",\"total\":10,\"processed\":4,"
                "\"failed\":1,\"detail\":\"Reading photos\",\"started\":2,\"ended\":5}");
}

TEST_F(JobsTest, InterruptedJobKeepsCountersAndIgnoresLaterProgress) {
  Job job = NewJob("index");
  ASSERT_TRUE(StartJob(*store_, job));
  job.total = 5, job.processed = 2;
  ASSERT_TRUE(UpdateJob(*store_, job));
  ASSERT_TRUE(InterruptJobs(*store_));

  Job stored = *GetJob(*store_, job.id);
  EXPECT_EQ(stored.state, "interrupted");
  EXPECT_EQ(stored.detail, "Vellora closed before completion");
  EXPECT_EQ(stored.processed, 2);
  EXPECT_TRUE(stored.ended);

  // The local record still says "running", as that of a worker unaware of the interruption would.
  // The update returns Ok but changes nothing.
  job.processed = 3, job.detail = "late";
  ASSERT_TRUE(UpdateJob(*store_, job));
  Job after = *GetJob(*store_, job.id);
  EXPECT_EQ(after.processed, 2);
  EXPECT_EQ(after.detail, "Vellora closed before completion");
  EXPECT_EQ(after.ended, stored.ended);
}

TEST_F(JobsTest, JobsAreNewestFirstWithInsertionOrderBreakingTies) {
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) {
    Job job = NewJob(i == 5 ? "export" : "import");
    ASSERT_TRUE(StartJob(*store_, job));
    ids.push_back(job.id);
  }
  {
    // Equal start times for all but the export job, which is oldest.
    auto lease = store_->Acquire();
    // Eleven jobs with the same start time leave the order to the insertion tie-break alone.
    ASSERT_TRUE(lease->Run("UPDATE jobs SET started = 1000 WHERE kind = 'import'"));
    ASSERT_TRUE(lease->Run("UPDATE jobs SET started = 10 WHERE kind = 'export'"));
  }
  auto imports = Jobs(*store_, 10, "import");
  ASSERT_TRUE(imports);
  ASSERT_EQ(imports->size(), 10u);
  EXPECT_EQ((*imports)[0].id, ids[11]);
  // The imports are all the IDs but number 5. Newest first, ten of them run from 11 down to 6 and
  // from 4 down to 1, and the limit cuts off number 0.
  EXPECT_EQ((*imports)[9].id, ids[1]);

  auto all = Jobs(*store_, -1, "");
  ASSERT_EQ(all->size(), 12u);
  // The export job started at 10, before the others at 1000, so it comes last although it was
  // inserted sixth.
  EXPECT_EQ(all->back().id, ids[5]);
  // A limit of 0 means no jobs; only a negative one means all.
  EXPECT_THAT(*Jobs(*store_, 0, ""), ElementsAre());
}

TEST_F(JobsTest, UnknownJobIsNotFound) {
  auto job = GetJob(*store_, NewUUID());
  ASSERT_FALSE(job);
  EXPECT_TRUE(job.error().IsNotFound());
}

}  // namespace
}  // namespace vellora::catalog
