/*
 * Reaches the entries of a folder through one directory descriptor held for the object's lifetime.
 * Open obtains it, and List and OpenFile resolve names against it, so renaming the folder later
 * does not redirect them; the stored path only words the error messages here. ReadLimited goes
 * through OpenFile, so the same name and type checks apply to it.
 */
#include "internal/vision/confined_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "internal/vision/copy.h"

namespace vellora::vision {

Result<ConfinedDir> ConfinedDir::Open(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Fail(Error::FromErrno("open", path, errno));
  return ConfinedDir(std::move(fd), path);
}

Result<std::vector<ConfinedDir::Entry>> ConfinedDir::List() const {
  // closedir closes the descriptor its stream was given, so the stream gets a duplicate and fd_
  // stays open. The duplicate shares its read position with fd_, hence the rewind: without it a
  // second List would start at the end.
  int copy = ::dup(fd_.get());
  if (copy < 0) return Fail(Error::FromErrno("open", path_, errno));
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::fdopendir(copy));
  if (!dir) {
    ::close(copy);
    return Fail(Error::FromErrno("open", path_, errno));
  }
  ::rewinddir(dir.get());
  std::vector<Entry> entries;
  errno = 0;
  while (dirent* e = ::readdir(dir.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // A link is judged as itself, so one to a regular file counts as not regular, as does an entry
    // that cannot be examined.
    bool regular =
        ::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    entries.push_back({std::move(name), regular});
  }
  if (errno != 0) return Fail(Error::FromErrno("readdir", path_, errno));
  return entries;
}

Result<UniqueFd> ConfinedDir::OpenFile(const std::string& name) const {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return Fail("invalid file name " + name);
  }
  UniqueFd fd(::openat(fd_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return Fail(Error::FromErrno("open", path_ + "/" + name, errno));
  struct stat st;
  // Asks the open descriptor, not the name, so the answer concerns the very file being returned.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail("pack contains a non-regular member");
  }
  return fd;
}

Result<std::string> ConfinedDir::ReadLimited(const std::string& name, size_t limit) const {
  auto fd = OpenFile(name);
  if (!fd) return Fail(fd.error());
  media::FdSource source(fd->get());
  return readLimit(source, limit);
}

}  // namespace vellora::vision
