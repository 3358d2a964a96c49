/*
 * Keeps final job records in a preallocated file and carries them back into the catalog.
 * ReserveUnrecordedJobs has to run while there is still room; after that WriteUnrecordedJobs
 * overwrites the content in place and leaves the length alone, with trailing spaces that JSON
 * ignores. ReadUnrecordedJobs parses the list again, and its records go either to RecordJobEnd,
 * which updates the rows, or to OverlayUnrecorded, which changes only jobs in memory. Both touch
 * only jobs still marked running, so an end the catalog already has wins.
 */
#include "internal/catalog/job_ends.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/json_value.h"

namespace vellora::catalog {
namespace {

// The records as the file holds them, without padding: the newest that
// fit in the file.
Result<std::string> Encode(const std::vector<Job>& jobs) {
  // Each job is encoded on its own first, since its size decides whether it fits.
  std::vector<std::string> each;
  for (const Job& job : jobs) {
    JsonWriter w;
    WriteJob(w, job);
    auto text = std::move(w).Finish();
    if (!text) return Fail(text.error());
    each.push_back(std::move(*text));
  }
  // Counts back from the end of the list, so callers must pass the newest job last. Each record
  // costs its size plus a comma. Of three records of 30000 bytes, two bring the count to 60004; a
  // third would make 90005, over 65536, so the oldest is dropped. The count stops at the first
  // record that does not fit, even if an older one is smaller.
  size_t first = each.size();
  int64_t bytes = 2;  // the brackets
  while (first > 0 && bytes + int64_t(each[first - 1].size()) + 1 <= kUnrecordedJobsBytes) {
    bytes += int64_t(each[first - 1].size()) + 1;
    --first;
  }
  std::string out = "[";
  for (size_t i = first; i < each.size(); ++i) {
    if (i > first) out += ',';
    out += each[i];
  }
  out += ']';
  return out;
}

// A missing key or a value of another type gives false and leaves `out` as it was.
bool Field(const JsonValue& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}
bool Field(const JsonValue& object, const char* key, int64_t& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

// Writes `bytes` from the start of the open file: pwrite into blocks that
// are there already allocates nothing.
Status WriteAt(int fd, std::string_view bytes, const std::string& path) {
  int64_t offset = 0;
  while (offset < int64_t(bytes.size())) {
    // pwrite may take only part of the bytes, so the loop goes on from where it stopped.
    ssize_t n = ::pwrite(fd, bytes.data() + offset, bytes.size() - size_t(offset), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write", path, errno));
    }
    offset += n;
  }
  return Ok();
}

}  // namespace

Status ReserveUnrecordedJobs(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return Fail(Error::FromErrno("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error::FromErrno("open", path, EINVAL));
  // A file already at full size is left untouched, records included.
  if (st.st_size >= kUnrecordedJobsBytes) return fd.Close(path);
  // Spaces after what is there: written bytes, so that the file system
  // has given the blocks before they are needed.
  std::string padding(size_t(kUnrecordedJobsBytes - st.st_size), ' ');
  // A new file starts as an empty list, so it parses even before a first record is written.
  if (st.st_size == 0) padding.replace(0, 2, "[]");
  int64_t offset = st.st_size;
  while (!padding.empty()) {
    ssize_t n = ::pwrite(fd.get(), padding.data(), padding.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A file left short is still used as far as it goes.
      return Fail(Error::FromErrno("write", path, errno));
    }
    padding.erase(0, size_t(n));
    offset += n;
  }
  // A file system that allocates blocks late may report a full disk only at this flush.
  if (::fdatasync(fd.get()) != 0) return Fail(Error::FromErrno("flush", path, errno));
  return fd.Close(path);
}

Status WriteUnrecordedJobs(const std::string& path, const std::vector<Job>& jobs) {
  // Encoding comes before the file is opened, so a failure here leaves the earlier records as they
  // were.
  auto text = Encode(jobs);
  if (!text) return Fail(text.error());
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return Fail(Error::FromErrno("open", path, errno));
  // Spaces over what the earlier content left beyond the new one; the
  // padding after that is spaces already.
  std::string before(size_t(kUnrecordedJobsBytes), ' ');
  ssize_t n;
  while ((n = ::pread(fd.get(), before.data(), before.size(), 0)) < 0 && errno == EINTR) {
  }
  if (n < 0) return Fail(Error::FromErrno("read", path, errno));
  before.resize(size_t(n));
  // `used` is the length of the earlier content without its padding. If that was 500 bytes and the
  // new text has 200, 300 spaces are added to wipe the rest; a longer new text covers it by
  // itself. Without this, the tail of the old list would follow the new one and the file would not
  // parse.
  size_t used = before.find_last_not_of(' ');
  used = used == std::string::npos ? 0 : used + 1;
  if (text->size() < used) text->resize(used, ' ');
  if (auto s = WriteAt(fd.get(), *text, path); !s) return s;
  if (::fdatasync(fd.get()) != 0) return Fail(Error::FromErrno("flush", path, errno));
  return fd.Close(path);
}

Result<std::vector<Job>> ReadUnrecordedJobs(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a named pipe.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::vector<Job>{};
    return Fail(Error::FromErrno("open", path, errno));
  }
  std::string text;
  char buffer[16384];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read", path, errno));
    }
    if (n == 0) break;
    text.append(buffer, size_t(n));
    // Bounds the memory used for a file that is not ours; twice the reserved size leaves room to
    // spare.
    if (int64_t(text.size()) > 2 * kUnrecordedJobsBytes)
      return Fail("unrecorded job list is too large");
  }
  if (text.find_first_not_of(" \n") == std::string::npos) return std::vector<Job>{};
  auto list = ParseJson(text);
  if (!list) return Fail(list.error());
  if (!list->is_array()) return Fail("unrecorded job list is not a list");
  std::vector<Job> jobs;
  for (const JsonValue& entry : *list) {
    Job job;
    int64_t ended = 0;
    // One bad entry refuses the whole list. A running state or a missing end time is bad too, as
    // only final records belong here. The target is not read because WriteJob leaves it out.
    if (!entry.is_object() || !Field(entry, "id", job.id) || !Field(entry, "kind", job.kind) ||
        !Field(entry, "state", job.state) || !Field(entry, "total", job.total) ||
        !Field(entry, "processed", job.processed) || !Field(entry, "failed", job.failed) ||
        !Field(entry, "detail", job.detail) || !Field(entry, "started", job.started) ||
        !Field(entry, "ended", ended) || job.state == kJobRunning) {
      return Fail("invalid unrecorded job");
    }
    job.ended = ended;
    jobs.push_back(std::move(job));
  }
  return jobs;
}

Status RecordJobEnd(Store& store, const Job& job) {
  // Also guards the dereference of job.ended below.
  if (job.state == kJobRunning || !job.ended) {
    return Fail(Error::Internal("a kept end needs a final state and its end time"));
  }
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  // The state test in the WHERE makes a repeated call harmless: the second finds no running row,
  // changes nothing and still succeeds.
  auto done = lease->Run(
      "UPDATE jobs SET state = ?, total = ?, processed = ?, failed = ?, detail = ?, ended = ? "
      "WHERE id = ? AND state = 'running'",
      {job.state, job.total, job.processed, job.failed, job.detail, *job.ended, job.id});
  if (!done) return Fail(done.error());
  return Ok();
}

void OverlayUnrecorded(std::vector<Job>& jobs, const std::vector<Job>& kept) {
  for (Job& job : jobs) {
    if (job.state != kJobRunning) continue;
    for (const Job& end : kept) {
      if (end.id != job.id) continue;
      // Kept records read from the file have an empty target, so the catalog's own is put aside
      // and restored after the copy. If two kept records share the ID, the later one stands.
      std::string target = std::move(job.target);
      job = end;
      job.target = std::move(target);
    }
  }
}

}  // namespace vellora::catalog
