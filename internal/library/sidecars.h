#pragma once

// XMP sidecars beside the originals: writing every photo's category and tags
// as keywords, and reading the keywords that sidecars and embedded XMP hold
// as tags on import. The photo's own file is never written. Any thread; the
// writes of one catalog must not run concurrently (a job, or an idle change).

#include <functional>
#include <string>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/catalog/job.h"
#include "internal/catalog/sidecars.h"
#include "internal/catalog/store.h"
#include "internal/library/import.h"
#include "internal/library/runner.h"
#include "internal/media/xmp.h"

namespace vellora::library {

// The settings key of the sidecar options (JSON).
inline constexpr std::string_view kSidecarOptionsKey = "xmp_sidecars";

// Both off unless the user switches them on: with them off the program
// neither writes nor reads sidecars.
struct SidecarOptions {
  bool write = false;  // "Write XMP sidecars", kept current after changes
  bool read = false;   // keywords of sidecars and embedded XMP become tags on import
};
Result<SidecarOptions> LoadSidecarOptions(catalog::Store& store, const Context& ctx);
Status SaveSidecarOptions(catalog::Store& store, const Context& ctx, const SidecarOptions& options);

// The keywords a photo's sidecar should hold: the category as "NAME" and
// "Vellora|Category|NAME", each tag as "NAME" and "Vellora|Tag|NAME".
media::KeywordUpdate KeywordsOf(const catalog::KeywordPhoto& photo);

// One sidecar written, for reports.
struct WrittenSidecar {
  std::string photo_id;
  std::string path;
  std::vector<std::string> keywords;  // the keywords the program wrote there
  bool changed = false;               // false: the sidecar held them already
};

struct WriteSidecarsOptions {
  // Every photo's sidecar is read and merged again (the command), rather
  // than only those whose keywords changed since the last write or whose
  // sidecar has gone (keeping them current after a change).
  bool all = false;
  // Told of each sidecar written or found up to date.
  std::function<void(const WrittenSidecar&)> written = nullptr;
  // Told of each failure, which names the sidecar.
  std::function<void(const Error&)> failed = nullptr;
};

// Writes the sidecars of the catalog's photos; counts each photo in the
// job, and each failure (a sidecar that is not XMP, a folder that refuses
// it) names the sidecar in the job's detail. A photo with no keywords and
// no sidecar gets none. A cancelled write keeps the sidecars it wrote.
Status WriteSidecars(const Context& ctx, catalog::Store& store, catalog::Job& job,
                     const Progress& progress, const WriteSidecarsOptions& options = {});

// The keywords that a photo's sidecar and its embedded XMP hold, without the
// ones the program wrote itself; failures name the sidecar.
Result<std::vector<std::string>> ReadKeywords(const Context& ctx, catalog::Store& store,
                                              const catalog::Photo& photo);

// With keyword reading on, makes the import also read each new or changed
// photo's keywords, and those of unchanged photos whose sidecar changed since
// it was read, into tags of the source "xmp". Otherwise leaves it as it is.
Status AddKeywordReading(const Context& ctx, catalog::Store& store, ImportOptions& options);

}  // namespace vellora::library
