/*
 * Wraps POSIX file calls so that failures come back as a Status naming the operation. UniqueFd
 * owns the descriptor, and the create functions close it explicitly so that a close error is
 * reported and not lost in the destructor.
 */
#include "internal/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vellora {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    Reset();
    // Release empties the source, so two objects do not end up owning one descriptor.
    fd_ = other.Release();
  }
  return *this;
}

int UniqueFd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status UniqueFd::Close(std::string_view path) {
  // Ownership is given up before close, so the destructor cannot close the same number again even
  // when close fails.
  int fd = Release();
  if (fd >= 0 && ::close(fd) != 0) return Fail(Error::FromErrno("close", path, errno));
  return Ok();
}

Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Fail("mkdir: empty path");
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::FromErrno("mkdir", path, ENOTDIR));
  }
  size_t slash = path.find_last_of('/');
  // The recursion ends at a relative name without a slash, at a parent that exists, or just below
  // the root: "/a" has its slash at 0.
  if (slash != std::string::npos && slash > 0) {
    if (auto s = MakeDirs(path.substr(0, slash), mode); !s) return s;
  }
  // Another process may create the folder after the stat above, so EEXIST counts as success.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(Error::FromErrno("mkdir", path, errno));
  }
  return Ok();
}

Status CreateExclusive(const std::string& path, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd.valid()) return Fail(Error::FromErrno("open", path, errno));
  return fd.Close(path);
}

Status CreateIfMissing(const std::string& path, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode));
  if (!fd.valid()) return Fail(Error::FromErrno("open", path, errno));
  return fd.Close(path);
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::FromErrno("remove", path, errno));
  }
  return Ok();
}

Status WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write", path, errno));
    }
    data.remove_prefix(size_t(n));
  }
  return Ok();
}

std::string BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // An empty folder gives an absolute path: "" and "x" become "/x".
  if (out.empty() || out.back() != '/') out += '/';
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  out += name;
  return out;
}

}  // namespace vellora
