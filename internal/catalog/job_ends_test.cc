/*
 * Exercises the file that holds job ends the catalog could not record, first as plain storage and
 * then against the catalog itself. The storage tests reserve the file, write lists of finished
 * jobs into it and read them back, checking size, order and which contents are refused. The last
 * test starts a job in the store and lays a kept end over it twice, in a listing through
 * OverlayUnrecorded and in its row through RecordJobEnd.
 */
#include "internal/catalog/job_ends.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/test_full_disk.h"
#include "internal/base/uuid.h"
#include "internal/catalog/test_store.h"

namespace vellora::catalog {
namespace {

// Builds a job with a new ID and fixed counters and times, so a test can compare what comes back
// with known values. The counters agree with each other: 8 processed of 9, with 1 failed.
Job Ended(std::string kind, std::string state, std::string detail) {
  Job job;
  job.id = NewUUID();
  job.kind = std::move(kind);
  job.state = std::move(state);
  job.total = 9, job.processed = 8, job.failed = 1;
  job.detail = std::move(detail);
  job.started = 1000;
  job.ended = 2000;
  return job;
}

class JobEndsTest : public CatalogTest {
 protected:
  std::string path() const { return dir_ / std::string(kUnrecordedJobsFile); }
  int64_t Size() const { return int64_t(std::filesystem::file_size(path())); }
};

TEST_F(JobEndsTest, AReservedFileTakesRecordsInPlaceWhenNothingCanGrow) {
  EXPECT_TRUE(ReadUnrecordedJobs(path())->empty()) << "a missing file holds none";
  ASSERT_TRUE(ReserveUnrecordedJobs(path()));
  EXPECT_EQ(Size(), kUnrecordedJobsBytes);
  EXPECT_TRUE(ReadUnrecordedJobs(path())->empty());
  struct stat st;
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // stat counts st_blocks in units of 512 bytes. A sparse file could show the full length and
  // still need new blocks on a full disk, so the length alone would not prove the reservation.
  EXPECT_GE(int64_t(st.st_blocks) * 512, kUnrecordedJobsBytes) << "blocks, not a hole";

  Job partial = Ended("import", "partial", "Reading \"a.jpg\": database or disk is full");
  Job failed = Ended("export", "failed", "no space left on device");
  {
    // The limit equals the reserved size, so both records must go into bytes the file already has.
    // The inner scope ends the guard before the rest of the test runs.
    FilesCannotGrow full{rlim_t(kUnrecordedJobsBytes)};
    ASSERT_TRUE(WriteUnrecordedJobs(path(), {partial, failed}));
  }
  auto kept = ReadUnrecordedJobs(path());
  ASSERT_TRUE(kept) << kept.error().message();
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ((*kept)[0].id, partial.id);
  EXPECT_EQ((*kept)[0].kind, "import");
  EXPECT_EQ((*kept)[0].state, "partial");
  EXPECT_EQ((*kept)[0].detail, partial.detail);
  EXPECT_EQ((*kept)[0].processed, 8);
  EXPECT_EQ((*kept)[0].failed, 1);
  EXPECT_EQ((*kept)[0].started, 1000);
  EXPECT_EQ((*kept)[0].ended, 2000);
  EXPECT_EQ((*kept)[1].state, "failed");

  // Fewer records leave nothing of the longer list behind.
  ASSERT_TRUE(WriteUnrecordedJobs(path(), {failed}));
  ASSERT_EQ(ReadUnrecordedJobs(path())->size(), 1u);
  ASSERT_TRUE(WriteUnrecordedJobs(path(), {}));
  EXPECT_TRUE(ReadUnrecordedJobs(path())->empty());
  EXPECT_EQ(Size(), kUnrecordedJobsBytes);
  ASSERT_TRUE(ReserveUnrecordedJobs(path())) << "reserving again keeps what is there";
}

TEST_F(JobEndsTest, TheNewestRecordsAreKeptWhenNotAllFit) {
  ASSERT_TRUE(ReserveUnrecordedJobs(path()));
  std::vector<Job> many;
  // The details alone come to 400 * 300 = 120000 bytes. The checks below expect more than 100 of
  // the records to be kept, but not all 400.
  for (int i = 0; i < 400; ++i) many.push_back(Ended("tags", "partial", std::string(300, 'x')));
  ASSERT_TRUE(WriteUnrecordedJobs(path(), many));
  EXPECT_EQ(Size(), kUnrecordedJobsBytes);
  auto kept = ReadUnrecordedJobs(path());
  ASSERT_TRUE(kept);
  ASSERT_GT(kept->size(), 100u);
  ASSERT_LT(kept->size(), many.size());
  // The list runs oldest to newest, so its last record is the one that must survive.
  EXPECT_EQ(kept->back().id, many.back().id);
}

TEST_F(JobEndsTest, AnythingButAListOfFinalRecordsIsRefused) {
  for (const char* text : {"{}", "[{\"id\": 1}]", "[", "nonsense"}) {
    std::ofstream(path(), std::ios::trunc) << text;
    EXPECT_FALSE(ReadUnrecordedJobs(path())) << text;
  }
  Job running = Ended("import", "running", "");
  std::ofstream(path(), std::ios::trunc) << "";
  // Writing accepts a running job; it is the reading that refuses the list.
  ASSERT_TRUE(WriteUnrecordedJobs(path(), {running}));
  EXPECT_FALSE(ReadUnrecordedJobs(path())) << "a running job is no end";
}

TEST_F(JobEndsTest, AKeptEndIsRecordedOnlyOverARunningRow) {
  Job job = Ended("import", "running", "");
  job.target = "null";
  ASSERT_TRUE(StartJob(*store_, job));
  Job end = job;
  end.state = "partial", end.detail = "Reading a.jpg: disk I/O error", end.ended = 1234;

  // A limit of -1 with an empty kind lists every job.
  std::vector<Job> listed = *Jobs(*store_, -1, "");
  OverlayUnrecorded(listed, {end});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].state, "partial");
  EXPECT_EQ(listed[0].target, "null") << "the catalog's target stays";

  ASSERT_TRUE(RecordJobEnd(*store_, end));
  Job stored = *GetJob(*store_, job.id);
  EXPECT_EQ(stored.state, "partial");
  EXPECT_EQ(stored.detail, end.detail);
  EXPECT_EQ(stored.ended, 1234) << "its own end time, not the time of writing";

  Job stale = end;
  stale.state = "failed";
  // Success here does not mean the row changed: recording over a job that has already ended
  // succeeds and leaves the row as it was.
  ASSERT_TRUE(RecordJobEnd(*store_, stale));
  EXPECT_EQ(GetJob(*store_, job.id)->state, "partial") << "an ended row is left alone";
  listed = *Jobs(*store_, -1, "");
  OverlayUnrecorded(listed, {stale});
  EXPECT_EQ(listed[0].state, "partial") << "only running rows are overlaid";
  EXPECT_FALSE(RecordJobEnd(*store_, Ended("x", "running", "")));
}

}  // namespace
}  // namespace vellora::catalog
