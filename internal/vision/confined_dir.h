#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/media/reader.h"

namespace vellora::vision {

// ConfinedDir is an open folder whose entries are reached only inside it:
// names may not contain "/", and no link is followed (openat with
// O_NOFOLLOW). One owner; not for concurrent use.
class ConfinedDir {
 public:
  static Result<ConfinedDir> Open(const std::string& path);

  struct Entry {
    std::string name;
    bool regular = false;
  };
  // Every entry but "." and "..", hidden ones included.
  Result<std::vector<Entry>> List() const;
  // Opens a regular file of the folder for reading.
  Result<UniqueFd> OpenFile(const std::string& name) const;
  // Reads a whole file of at most `limit` bytes; more gives "document
  // exceeds allowed size".
  Result<std::string> ReadLimited(const std::string& name, size_t limit) const;

  const std::string& path() const { return path_; }

 private:
  ConfinedDir(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::string path_;
};

}  // namespace vellora::vision
