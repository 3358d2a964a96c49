#pragma once

#include <sys/types.h>

#include <string>

#include "internal/base/error.h"

namespace vellora {

// UniqueFd owns a file descriptor and closes it when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release();
  void Reset();
  // Closes now and reports the failure of close(2), if any.
  Status Close(std::string_view path);

 private:
  int fd_ = -1;
};

// Creates the folder and any missing parents with the given permissions
// (existing folders are left as they are).
Status MakeDirs(const std::string& path, mode_t mode = 0700);

// Creates path exclusively (nothing may exist there, not even a dangling
// link) with the permissions, and closes it at once.
Status CreateExclusive(const std::string& path, mode_t mode = 0600);

// Creates path with the permissions when it does not exist; leaves an
// existing file untouched.
Status CreateIfMissing(const std::string& path, mode_t mode = 0600);

// Removes a file; a missing file is not an error.
Status RemoveFile(const std::string& path);

// Writes all of data to the descriptor, retrying short and interrupted
// writes; `path` names the file in the error.
Status WriteAll(int fd, std::string_view data, std::string_view path = "");

// The last element of a path ("c.jpg" of "/a/b/c.jpg").
std::string BaseName(std::string_view path);
// Joins a folder and a name with one slash.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace vellora
