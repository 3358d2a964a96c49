#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/base/files.h"

namespace vellora::media {

// The largest original that is read: 128 MiB.
inline constexpr int64_t kReadLimit = 134217728;

// What is known of an original's file: size, modification time in Unix
// nanoseconds, and its identity on the file system.
struct FileInfo {
  int64_t size = 0;
  int64_t modified = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
};

// The lower-cased extension of a name's last element (".jpg"), "" without a dot.
std::string Extension(std::string_view name);

// True when the name has one of the ten photo extensions.
bool Supported(std::string_view name);

// An original opened for reading; the caller owns the descriptor.
struct OpenedPhoto {
  UniqueFd fd;
  FileInfo info;
};

// Opens an original, refusing anything but the same regular file at exactly
// this path: no link at its end or anywhere in it. Never blocks on what the
// path names by then (a named pipe swapped in after the checks).
Result<OpenedPhoto> OpenPhoto(const std::string& path);

// OpenPhoto with `before_open` run between the checks of the path and the
// open itself, where tests swap the file.
Result<OpenedPhoto> openPhoto(const std::string& path, const std::function<void()>& before_open);

// Reads a whole original, at most 128 MiB, cancellable, and refused when it
// changes during the read. `info` (optional) is filled whenever the open
// succeeded, also when an error follows.
Result<std::string> Read(const Context& ctx, const std::string& path, FileInfo* info = nullptr);

class ByteSource;
// The reading half of Read, on an opened original whose bytes come from
// `source` (the file itself, or a wrapper around it in tests).
Result<std::string> readOpened(const Context& ctx, const OpenedPhoto& photo, ByteSource& source);

}  // namespace vellora::media
