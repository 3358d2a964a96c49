#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/library/saved_model.h"

namespace vellora::control {

// The usage message for a command line of the wrong length.
inline constexpr std::string_view kUsage =
    "usage: velloractl (stats|categories) --json | restore-backup <file>";

// What "--help" prints.
inline constexpr std::string_view kHelp =
    "usage: velloractl COMMAND\n"
    "\n"
    "  stats --json               the library statistics as JSON\n"
    "  categories --json          the categories as JSON\n"
    "  search TEXT [--json]       photos whose file name, tag or recognised text holds the\n"
    "                             text, then, when Vellora has a model active and the\n"
    "                             library indexed, the photos nearest to its meaning (as\n"
    "                             Semantic Search counts them); at most 200, one path a line\n"
    "                             or JSON with each photo's match: name, tag, text or meaning\n"
    "  export-keywords [--json]   write every photo's XMP sidecar (quit Vellora first)\n"
    "  restore-backup FILE        put a catalog backup in place (quit Vellora first)\n"
    "\n"
    "The data folder is $VELLORA_DATA_DIR, or ~/.config/Vellora Desktop.";

// How the console tool searches by meaning, and where it says what it
// could not do without failing the command.
struct Options {
  // The key packs must be signed with and the runtime to open them on; an
  // empty key trusts no pack, so search finds by text only.
  library::SavedModelSettings model = {};
  std::function<void(const std::string&)> notice = {};
};

// Runs one command of the console tool (the arguments after the program
// name) on the catalog of the data directory and returns what it prints on
// success, without the final line feed: the statistics or the categories as
// one line of JSON, or the path of the snapshot a restore took of the
// replaced catalog. Statistics and categories are read through a read-only
// connection without the writer lock, so they work while the desktop
// program runs.
//
// "search TEXT" prints the paths of the photos whose file name, tag or
// recognised text matches, then of those nearest to the text's meaning when
// the desktop program's active pack opens (verified as the program verifies
// it) and the library is indexed in its space: at most 200, "no photo
// matches" fails. "search TEXT --json" prints the matches as JSON (id, name,
// path, match: "name", "tag", "text" or "meaning", detail: the tag, the text
// snippet or the distance). A pack that cannot be opened leaves the text
// matches and a notice. "--help" prints kHelp.
//
// "export-keywords" writes or refreshes every photo's XMP sidecar (as the
// desktop program's "Write XMP sidecars") and prints the sidecars it changed,
// one per line, then a count; with "--json" one line of JSON: "written" (each
// with photo, path and keywords) and "unchanged". It takes the writer lock,
// so it refuses while the desktop program runs; a failed sidecar fails the
// command with every failure, one per line, after the sidecars it did write.
Result<std::string> Run(const Context& ctx, const std::vector<std::string>& args,
                        const Options& options = {});

}  // namespace vellora::control
