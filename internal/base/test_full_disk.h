#pragma once

// A full disk for tests, without filling one: files of this process cannot
// grow past a size.

#include <signal.h>
#include <sys/resource.h>

namespace vellora {

// Lets no file of this process grow beyond `bytes`, as a full disk would
// (writes past it fail with EFBIG), until destroyed. Writes within a file's
// existing blocks still succeed, as they do on a full disk.
class FilesCannotGrow {
 public:
  explicit FilesCannotGrow(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit cap = {bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &cap);
  }
  ~FilesCannotGrow() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_);
  }
  FilesCannotGrow(const FilesCannotGrow&) = delete;
  FilesCannotGrow& operator=(const FilesCannotGrow&) = delete;

 private:
  struct rlimit saved_ = {};
  sighandler_t previous_ = SIG_DFL;
};

}  // namespace vellora
