#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"

// Small file helpers of the desktop commands.
namespace vellora::desktop {

// Limits of smallFile used by the commands.
inline constexpr int64_t kNoticesLimit = 32 << 20;
inline constexpr int64_t kDefinitionsLimit = 512 << 10;
inline constexpr int64_t kManifestLimit = 48 << 10;

// Reads a regular file of at most limit bytes whole. Folders, links,
// devices, pipes and files over the limit fail with "file type or size is
// not supported"; a file that grows past the limit while being read fails
// with "file is too large".
Result<std::string> smallFile(const std::string& path, int64_t limit);

// Creates the file exclusively (0600) and writes all bytes. Anything at the
// path already, even a dangling link, fails with the system's "file exists"
// error and is left untouched; a failed write or close removes the partly
// written file.
Status writeNew(const std::string& path, std::string_view bytes);

// A failure to open or create a file the user chose, said for the user: the
// file's name first and what the system's text means, that text kept in
// brackets ("copy.sqlite3 already exists: choose another name (open
// /tmp/copy.sqlite3: file exists)"; an existing folder is said to be one).
// Texts it does not know are returned with the file's name in front.
Error chosenFileError(const std::string& path, const Error& cause);

}  // namespace vellora::desktop
