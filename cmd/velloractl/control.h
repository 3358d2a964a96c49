#pragma once

#include <string>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"

namespace vellora::control {

// The usage message for a command line of the wrong length.
inline constexpr std::string_view kUsage =
    "usage: velloractl (stats|categories) --json | restore-backup <file>";

// Runs one command of the console tool (the arguments after the program
// name) on the catalog of the data directory and returns what it prints on
// success, without the final line feed: the statistics or the categories as
// one line of JSON, or the path of the snapshot a restore took of the
// replaced catalog. Statistics and categories are read through a read-only
// connection without the writer lock, so they work while the desktop
// program runs.
//
// While desktop search is switched on (the setting "desktop-search" is
// "enabled"), "search TEXT" prints the paths of the photos whose file name,
// tag or recognised text matches (at most 200; "no photo matches" fails) and
// "search TEXT --json" the matches as JSON (id, name, path, match, detail).
// Switched off, those command lines get the other commands' messages.
//
// "export-keywords" writes or refreshes every photo's XMP sidecar (as the
// desktop program's "Write XMP sidecars") and prints the sidecars it changed,
// one per line, then a count; with "--json" one line of JSON: "written" (each
// with photo, path and keywords) and "unchanged". It takes the writer lock,
// so it refuses while the desktop program runs; a failed sidecar fails the
// command with every failure, one per line, after the sidecars it did write.
Result<std::string> Run(const Context& ctx, const std::vector<std::string>& args);

}  // namespace vellora::control
