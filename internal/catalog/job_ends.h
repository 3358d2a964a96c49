#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/catalog/job.h"
#include "internal/catalog/store.h"

// Final job records that the catalog could not take (its disk was full),
// kept in a file of fixed size in the data directory until the catalog
// can. The file is allocated at start, while there is room, and written
// only in place afterwards, so keeping a record needs no new space. The
// next start records what it holds in the catalog instead of calling those
// jobs interrupted, and the console tool shows it meanwhile. One writer
// (the job runner of the process holding the writer lock); readers in any
// process.
namespace vellora::catalog {

// The file's name in the data directory, and its size: room for some
// hundred records.
inline constexpr std::string_view kUnrecordedJobsFile = "unrecorded-jobs.json";
inline constexpr int64_t kUnrecordedJobsBytes = int64_t(64) << 10;

// Makes the file its full size (with real blocks, not a hole) when it is
// missing or smaller; its records stay. Fails when there is no room.
Status ReserveUnrecordedJobs(const std::string& path);

// Replaces the records in the file, in place and flushed to disk: a JSON
// list of the jobs in their page form (WriteJob) padded with spaces. The
// newest records are kept when not all of them fit.
Status WriteUnrecordedJobs(const std::string& path, const std::vector<Job>& jobs);

// The records in the file; none when it is missing or holds none. A file
// that is not such a list is an error.
Result<std::vector<Job>> ReadUnrecordedJobs(const std::string& path);

// Writes a kept final record (state, counters, detail and its own end
// time) onto the job's row, if that row is still "running"; a row that has
// meanwhile ended or gone is left alone.
Status RecordJobEnd(Store& store, const Job& job);

// Puts kept records over the same jobs read from the catalog while their
// rows still say "running".
void OverlayUnrecorded(std::vector<Job>& jobs, const std::vector<Job>& kept);

}  // namespace vellora::catalog
