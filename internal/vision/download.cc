/*
 * Fetches a release archive over HTTPS into a partial file, resumes it on a later call, and
 * returns its path once size and digest match. Download checks the URL with Matches, creates the
 * folder, then asks Progress how many bytes are saved: that count decides between a full request,
 * a Range request and none. The response callback settles the offset and expected length before
 * opening the file, and the data callback writes through ProgressWriter. The finished file is then
 * read back from disk and hashed. Its length is the sole resume state between calls.
 */
#include "internal/vision/download.h"

#include "internal/vision/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/media/digest.h"
#include "internal/media/reader.h"

namespace vellora::vision {
namespace {

constexpr char kMismatch[] = "model archive did not match its release checksum; download it again";

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and "a" gives ".".
std::string Parent(const std::string& dir) {
  size_t slash = dir.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : dir.substr(0, slash);
}

// Writes the body into the partial file and reports progress at most every
// 250 ms (the first write and the last always).
class ProgressWriter {
 public:
  ProgressWriter(int fd, int64_t start, int64_t total, const ByteProgress& tick)
      : fd_(fd), n_(start), total_(total), tick_(tick) {}

  Status Write(std::string_view data) {
    if (auto s = WriteAll(fd_, data); !s) return s;
    n_ += int64_t(data.size());
    auto at = std::chrono::steady_clock::now();
    if (tick_ && (!reported_ || n_ >= total_ || at - last_ > std::chrono::milliseconds(250))) {
      reported_ = true;
      last_ = at;
      tick_(n_, total_);
    }
    return Ok();
  }

 private:
  int fd_;
  int64_t n_;
  int64_t total_;
  // Held by reference, so the caller's function must outlive the writer. The descriptor is
  // borrowed too, and n_ starts at the resume offset so that ticks count the whole file.
  const ByteProgress& tick_;
  bool reported_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

// The upper bounds also keep the sum in Progress small: at most 16 GiB plus the reserve, far from
// overflowing int64_t.
bool DownloadSpec::Valid() const {
  return !filename.empty() && media::IsDigestText(sha256) && bytes >= 1 &&
         bytes <= kMaxDownloadBytes && installed_bytes >= 1 && installed_bytes <= kMaxDownloadBytes;
}

bool DownloadSpec::Matches(const std::string& url) const {
  if (!Valid()) return false;
  auto parts = ParseUrl(url);
  // The separate search for '#' also refuses a URL that ends in a bare '#', whose fragment is
  // empty. A query is allowed, since the name is compared with the path alone.
  if (!parts || parts->scheme != "https" || parts->host.empty() || !parts->user.empty() ||
      !parts->fragment.empty() || url.find('#') != std::string::npos) {
    return false;
  }
  size_t slash = parts->path.find_last_of('/');
  std::string last = slash == std::string::npos ? parts->path : parts->path.substr(slash + 1);
  return last == filename;
}

// The name depends on the digest and not on the URL, so another address for the same release
// resumes the same file.
std::string DownloadSpec::PartialPath(const std::string& dir) const {
  return JoinPath(dir, ".download-" + sha256 + ".part");
}

Result<DownloadProgress> DownloadSpec::Progress(const std::string& dir) const {
  if (!Valid()) return Fail("invalid model download metadata");
  DownloadProgress p;
  p.spec = *this;
  struct stat st;
  std::string partial = PartialPath(dir);
  // lstat does not follow a symbolic link, so a link here is refused as not being a regular file.
  // A missing file just means nothing is saved yet.
  if (::lstat(partial.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(Error::FromErrno("lstat", partial, errno));
  } else if (S_ISREG(st.st_mode) && st.st_size <= bytes) {
    p.received = st.st_size;
  } else {
    return Fail("invalid saved model download");
  }
  // Archive and installed pack exist side by side for a while, so both count, less what is already
  // on disk. With 5000 bytes, 1000 installed and 10 received, this is 5990 plus the reserve.
  p.required = bytes + installed_bytes - p.received + kSpaceReserve;
  struct stat dir_st;
  // statvfs needs an existing path, so before the folder is created its parent is measured
  // instead.
  auto free = freeBytes(::stat(dir.c_str(), &dir_st) == 0 ? dir : Parent(dir));
  if (!free) return Fail(free.error());
  p.available = *free;
  return p;
}

Result<std::string> DownloadSpec::Download(const Context& ctx, const std::string& url,
                                           const std::string& dir, const ByteProgress& progress,
                                           const HttpsClient::Options& client_options) const {
  if (!Matches(url)) return Fail("invalid model download URL");
  HttpsClient client(client_options);
  if (auto s = MakeDirs(dir, 0700); !s) return Fail(s.error());
  auto state = Progress(dir);
  if (!state) return Fail(state.error());
  if (auto s = diskBudget(state->available, state->required); !s) return Fail(s.error());
  if (progress) progress(state->received, bytes);
  const std::string partial = PartialPath(dir);

  if (state->received < bytes) {
    int64_t r = state->received;
    UniqueFd file;
    std::optional<ProgressWriter> writer;
    int64_t expected = 0, copied = 0;
    bool stated_length = false;
    std::vector<std::string> headers = {"Accept-Encoding: identity"};
    if (r > 0) headers.push_back("Range: bytes=" + std::to_string(r) + "-");

    auto on_response = [&](const HttpResponse& response) -> Status {
      const std::string* encoding = response.Header("content-encoding");
      if (encoding && *encoding != "identity") {
        return Fail("model server did not return the requested byte representation");
      }
      int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
      if (response.status == 200) {
        // Starts over: the old partial bytes become free space again.
        if (auto s =
                diskBudget(state->available + uint64_t(r), bytes + installed_bytes + kSpaceReserve);
            !s) {
          return s;
        }
        r = 0;
        flags |= O_TRUNC;
      } else if (response.status == 206) {
        char want[96];
        std::snprintf(want, sizeof want, "bytes %lld-%lld/%lld", (long long)r,
                      (long long)(bytes - 1), (long long)bytes);
        const std::string* range = response.Header("content-range");
        // The answer must continue exactly where the file ends: with 1000 of 5000 bytes saved,
        // "bytes 1000-4999/5000". A 206 is refused when no range was requested.
        if (state->received == 0 || !range || *range != want) {
          return Fail("model server returned an unexpected byte range");
        }
        flags |= O_APPEND;
      } else {
        return Fail("model download unavailable (HTTP " + std::to_string(response.status) + ")");
      }
      expected = bytes - r;
      if (const std::string* length = response.Header("content-length")) {
        stated_length = true;
        if (*length != std::to_string(expected)) {
          return Fail("model download size does not match the release");
        }
      }
      // Opened after all the checks above, because O_TRUNC destroys the saved bytes: a refused
      // answer leaves them for the next attempt.
      file = UniqueFd(::open(partial.c_str(), flags, 0600));
      if (!file.valid()) return Fail(Error::FromErrno("open", partial, errno));
      writer.emplace(file.get(), r, bytes, progress);
      return Ok();
    };
    bool exceeded = false;
    auto on_data = [&](std::string_view data) -> Status {
      // Surplus bytes are cut off before writing. With 5000 expected and 4998 copied, a chunk of 7
      // writes 2 and sets exceeded, so the file cannot outgrow the release size.
      int64_t room = expected - copied;
      if (int64_t(data.size()) > room) {
        exceeded = true;
        data = data.substr(0, size_t(std::max<int64_t>(room, 0)));
      }
      if (!data.empty()) {
        if (auto s = writer->Write(data); !s) return s;
        copied += int64_t(data.size());
      }
      if (exceeded && !stated_length) return Fail("model server exceeded the advertised size");
      return Ok();
    };
    Status fetched = client.Get(ctx, url, headers, on_response, on_data);
    // The cut file has the full length, and a later call would take it for a complete one, so it
    // is deleted here.
    if (exceeded && !stated_length) {
      file.Reset();
      (void)RemoveFile(partial);
      return Fail("model server exceeded the advertised size");
    }
    Status copy = fetched;
    if (copy && copied < expected) copy = Fail("unexpected EOF");
    Status flushed = Ok(), closed = Ok();
    if (file.valid()) {
      // Runs after a failed transfer as well, since the bytes received so far are what the next
      // attempt resumes from.
      if (::fsync(file.get()) != 0) flushed = Fail(Error::FromErrno("fsync", partial, errno));
      closed = file.Close(partial);
    }
    if (auto s = JoinStatus({copy, flushed, closed}); !s) return Fail(s.error());
  }

  // Verify the complete partial file.
  UniqueFd file(::open(partial.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return Fail(Error::FromErrno("open", partial, errno));
  media::FdSource source(file.get());
  auto streamed = streamDigest(ctx, source, bytes + 1);
  if (!streamed) {
    Status closed = file.Close(partial);
    return Fail(JoinStatus({Fail(streamed.error()), closed}).error());
  }
  if (auto s = file.Close(partial); !s) return Fail(s.error());
  // A complete file of wrong content cannot be repaired by resuming, so it is removed. A read
  // error or cancellation above leaves it in place.
  if (streamed->bytes != bytes || streamed->sha256 != LowerCase(sha256)) {
    (void)RemoveFile(partial);
    return Fail(kMismatch);
  }
  return partial;
}

void DownloadProgress::Write(JsonWriter& w) const {
  w.BeginObject()
      .Key("filename")
      .String(spec.filename)
      .Key("sha256")
      .String(spec.sha256)
      .Key("bytes")
      .Int(spec.bytes)
      .Key("installedBytes")
      .Int(spec.installed_bytes)
      .Key("received")
      .Int(received)
      .Key("required")
      .Int(required)
      .Key("available")
      .Raw(std::to_string(available))
      .EndObject();
}

Result<uint64_t> freeBytes(const std::string& dir) {
  struct statvfs vfs;
  if (::statvfs(dir.c_str(), &vfs) != 0) return Fail(Error::FromErrno("statvfs", dir, errno));
  // f_bavail counts blocks open to unprivileged users in units of f_frsize: 1000 blocks of 4096
  // give 4096000 bytes.
  return uint64_t(vfs.f_bavail) * uint64_t(vfs.f_frsize);
}

Status diskBudget(uint64_t available, int64_t required) {
  // The sign is tested first, because a negative value would become huge when cast to unsigned.
  if (required <= 0 || available >= uint64_t(required)) return Ok();
  char text[160];
  std::snprintf(text, sizeof text,
                "not enough space for this model: %.2f GiB required, %.2f GiB available",
                double(required) / double(1 << 30), double(available) / double(1 << 30));
  return Fail(text);
}

}  // namespace vellora::vision
