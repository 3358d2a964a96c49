/*
 * Reads a small file whole, creates a new file without replacing one, and turns the failures of
 * such steps into text for the user. Both file functions hold the descriptor in a UniqueFd, so an
 * early return does not leak it. chosenFileError recognises a cause by how its message ends, so
 * the endings in its table must stay in step with the system error texts.
 */
#include "desktop/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/files.h"

namespace vellora::desktop {

Result<std::string> smallFile(const std::string& path, int64_t limit) {
  static constexpr std::string_view kUnsupported = "file type or size is not supported";
  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return Fail(std::string(kUnsupported));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limit) {
    return Fail(std::string(kUnsupported));
  }
  // Read at most limit + 1 bytes: one more than allowed shows the file grew.
  std::string bytes;
  // The size from fstat only sizes the buffer; the loop decides how much is read, since the file
  // may change meanwhile.
  bytes.reserve(size_t(st.st_size) + 1);
  char chunk[64 << 10];
  while (int64_t(bytes.size()) <= limit) {
    // With a limit of 100 and 100 bytes held, one byte is still asked for: a read of 0 returns the
    // file, while one more byte makes 101 and ends the loop.
    size_t want = std::min(sizeof chunk, size_t(limit + 1 - int64_t(bytes.size())));
    ssize_t n = ::read(fd.get(), chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno("read", path, errno));
    if (n == 0) return bytes;
    bytes.append(chunk, size_t(n));
  }
  return Fail("file is too large");
}

Status writeNew(const std::string& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return Fail(Error::FromErrno("open", path, errno));
  Status written = WriteAll(fd.get(), bytes, path);
  Status closed = fd.Close(path);
  // A failed open has returned above, so the unlink is not reached for a file that was already
  // there. The write error wins over the close error, being the earlier cause.
  if (!written || !closed) {
    ::unlink(path.c_str());
    return written ? closed : written;
  }
  return Ok();
}

Error chosenFileError(const std::string& path, const Error& cause) {
  // Passed on unwrapped, so callers still see a plain cancellation.
  if (cause.IsCancelled()) return cause;
  static constexpr std::pair<std::string_view, std::string_view> kMeanings[] = {
      {": file exists", " already exists: choose another name"},
      {": no such file or directory", " no longer exists"},
      {": too many levels of symbolic links", " is a link: choose the file it leads to"},
      {": permission denied", " cannot be opened: permission denied"},
      {": not a directory", " is not in a folder that exists"},
      {": no space left on device", " could not be written: the disk is full"},
  };
  const std::string& text = cause.message();
  const std::string name = BaseName(path);
  // A save dialog may hand over a folder that is there already.
  struct stat st {};
  // This comes before the table, whose first row would match the same ending. lstat does not
  // follow links, so a link to a folder is not called a folder.
  if (text.ends_with(": file exists") && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Error(name + " is a folder: choose a name for a new file in it (" + text + ")");
  }
  for (const auto& [ending, meaning] : kMeanings) {
    if (text.ends_with(ending)) return Error(name + std::string(meaning) + " (" + text + ")");
  }
  return cause.Wrap(name);
}

}  // namespace vellora::desktop
