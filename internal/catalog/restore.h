#pragma once

#include <string>

#include "internal/base/cancel.h"
#include "internal/base/error.h"

namespace vellora::catalog {

// Replaces the live catalog of a data directory with a compacted copy of a
// snapshot written by Backup, after checking that the snapshot is a
// separate, intact catalog of a schema this program knows. Takes the writer
// lock for the whole restore, so it fails while the desktop program runs,
// and refuses while any other process still has the catalog open. First
// writes a snapshot of the live catalog, "before-restore-MILLIS.sqlite3",
// and returns its path; a failure after that point names it in the error.
// A restore that fails leaves the live catalog as it was.
Result<std::string> RestoreBackup(const Context& ctx, const std::string& dir,
                                  const std::string& snapshot);

}  // namespace vellora::catalog
