/*
 * Keeps the jobs table: a job is inserted as running, updated while it works, and closed with a
 * final state and an end time. Writes go through Exec, which borrows a connection for one
 * statement; reads select kJobColumns and turn the rows into jobs with scanJob. The state column
 * guards the order of events, since progress updates and InterruptJobs touch running rows only.
 */
#include "internal/catalog/job.h"

namespace vellora::catalog {

// The target is not written, and "ended" is left out altogether while the job has no end time.
void WriteJob(JsonWriter& w, const Job& job) {
  w.BeginObject()
      .Key("id")
      .String(job.id)
      .Key("kind")
      .String(job.kind)
      .Key("state")
      .String(job.state)
      .Key("total")
      .Int(job.total)
      .Key("processed")
      .Int(job.processed)
      .Key("failed")
      .Int(job.failed)
      .Key("detail")
      .String(job.detail)
      .Key("started")
      .Int(job.started);
  if (job.ended) w.Key("ended").Int(*job.ended);
  w.EndObject();
}

// Reads columns by position, so the numbers here must follow the order of kJobColumns; a change to
// one needs the same change to the other.
Job scanJob(const Rows& row) {
  Job job;
  job.id = row.Text(0);
  job.kind = row.Text(1);
  job.target = row.Text(2);
  job.state = row.Text(3);
  job.total = row.Int(4);
  job.processed = row.Int(5);
  job.failed = row.Int(6);
  job.detail = row.Text(7);
  job.started = row.Int(8);
  job.ended = row.OptionalInt(9);
  return job;
}

namespace {
// Drops the statement's result, so an UPDATE that matches no row still returns Ok. Callers cannot
// tell from the status whether a row changed.
Status Exec(Store& store, std::string_view sql, std::initializer_list<Arg> args) {
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  auto done = lease->Run(sql, args);
  if (!done) return Fail(done.error());
  return Ok();
}
}  // namespace

// For a categorisation run with 10 items, of which 3 are pending, 2 failed and 1 skipped, the row
// ends with processed 7 and failed 3. Other kinds keep the counters they last stored.
Status InterruptJobs(Store& store) {
  // A categorisation run's items are committed before its job row's
  // counters, which the program may not have lived to write: the items
  // are what was done, so the row takes their counts.
  return Exec(store,
              "UPDATE jobs SET state = 'interrupted', detail = 'Vellora closed before completion', "
              "ended = ?, "
              "processed = CASE WHEN kind = 'categorize' THEN (SELECT count(*) FROM "
              "categorize_items i WHERE i.job_id = jobs.id AND i.state <> 'pending') "
              "ELSE processed END, "
              "failed = CASE WHEN kind = 'categorize' THEN (SELECT count(*) FROM "
              "categorize_items i WHERE i.job_id = jobs.id AND i.state IN ('failed', 'skipped')) "
              "ELSE failed END "
              "WHERE state = 'running'",
              {now()});
}

// Takes only the ID, kind and target from the job. The state, counters, detail and start time are
// set here, whatever the job passed in holds.
Status StartJob(Store& store, const Job& job) {
  return Exec(store,
              "INSERT INTO jobs (id, kind, target, state, total, processed, failed, detail, "
              "started) VALUES (?, ?, ?, 'running', 0, 0, 0, '', ?)",
              {job.id, job.kind, job.target, now()});
}

Status UpdateJob(Store& store, const Job& job) {
  // The state condition keeps a late progress report from altering a row that has ended: it then
  // matches nothing and still returns Ok.
  if (job.state == kJobRunning) {
    return Exec(store,
                "UPDATE jobs SET total = ?, processed = ?, failed = ?, detail = ? "
                "WHERE id = ? AND state = 'running'",
                {job.total, job.processed, job.failed, job.detail, job.id});
  }
  // The final update has no state condition, so it also overwrites a row that has already ended.
  // The end time is the moment of writing; job.ended is ignored.
  return Exec(store,
              "UPDATE jobs SET state = ?, total = ?, processed = ?, failed = ?, detail = ?, "
              "ended = ? WHERE id = ?",
              {job.state, job.total, job.processed, job.failed, job.detail, now(), job.id});
}

Result<Job> GetJob(Store& store, std::string_view id) {
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  std::string sql = "SELECT " + std::string(kJobColumns) + " FROM jobs WHERE id = ?";
  auto row = lease->QueryRow(sql, {id});
  if (!row) {
    if (row.error().IsNotFound()) return Fail(Error::NotFound("job not found"));
    return Fail(row.error());
  }
  return scanJob(*row);
}

Result<std::vector<Job>> Jobs(Store& store, int64_t limit, std::string_view kind) {
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  std::string sql = "SELECT " + std::string(kJobColumns) +
                    " FROM jobs WHERE ? = '' OR kind = ? ORDER BY started DESC, rowid DESC LIMIT ?";
  // The kind is bound twice, once for the test for an empty filter and once for the comparison.
  // SQLite takes a negative LIMIT as no limit, while 0 gives an empty list. Jobs started at the
  // same time come with the later inserted row first.
  auto rows = lease->Query(sql, {kind, kind, limit < 0 ? int64_t(-1) : limit});
  if (!rows) return Fail(rows.error());
  std::vector<Job> jobs;
  auto read = rows->ForEach([&](const Rows& row) { jobs.push_back(scanJob(row)); });
  if (!read) return Fail(read.error());
  return jobs;
}

}  // namespace vellora::catalog
