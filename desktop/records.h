#pragma once

// How the catalog's records cross the bridge: their JSON forms for the page
// (results) and from it (arguments). Found by the bridge through
// argument-dependent lookup.

#include "desktop/bridge.h"
#include "internal/catalog/filter.h"
#include "internal/catalog/job.h"
#include "internal/catalog/photos.h"

namespace vellora::catalog {

inline void ToJson(JsonWriter& w, const Job& job) { WriteJob(w, job); }
inline void ToJson(JsonWriter& w, const Root& root) { WriteRoot(w, root); }
inline void ToJson(JsonWriter& w, const Page& page) { WritePage(w, page); }

// Filter: category, album, name, tags, allTags, sort, offset, limit, runId,
// outcome, runCategory. A null or missing list of tags is no tag filter.
Status FromJson(const JsonValue& json, Filter& out);
// Root: id, path, individual (available is worked out, never read).
Status FromJson(const JsonValue& json, Root& out);

}  // namespace vellora::catalog
