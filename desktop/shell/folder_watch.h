#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/files.h"

namespace vellora::shell {

// FolderWatch watches folder trees with inotify and tells which trees
// changed: a file written and closed, created, moved in or out, or deleted,
// anywhere below a tree's folder. Folders that appear inside a tree (a
// camera card's folder copied in) are watched as they appear. Each tree
// needs one watch per folder; when the system's limit on watches (or the
// one given) is reached, the tree is dropped from the watch and reported as
// limited, for its owner to fall back to rescanning it. Every method may be
// called from any thread; one thread waits at a time.
class FolderWatch {
 public:
  struct Options {
    // The most watches to hold at once; 0: as many as the system allows.
    size_t max_watches = 0;
  };

  static Result<FolderWatch> New(Options options);
  FolderWatch(FolderWatch&&) noexcept;
  FolderWatch& operator=(FolderWatch&&) = delete;
  ~FolderWatch();

  // Watches the tree of `folder` under `key` (replacing an earlier tree of
  // that key). False when the tree has more folders than the watch limit
  // admits: it is then not watched and counts as limited.
  Result<bool> Add(const std::string& key, const std::string& folder);
  // Stops watching the tree of the key.
  void Remove(const std::string& key);
  // Whether the key's tree hit the watch limit (at Add, or later when a
  // new folder inside it could not be watched).
  bool Limited(const std::string& key) const;

  // Waits up to `timeout` for changes (or for Wake) and returns the keys of
  // the trees that changed since the last call. When the kernel's event
  // queue overflowed every watched tree counts as changed.
  Result<std::vector<std::string>> Wait(std::chrono::milliseconds timeout);
  // Ends a Wait that is waiting now, or the next one, at once.
  void Wake();

 private:
  struct Impl;
  explicit FolderWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellora::shell
