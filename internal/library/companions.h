#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/catalog/companions.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/store.h"

namespace vellora::library {

// Brings the companions of the photos below a folder source in line with
// what a scan found there (the RAW file name by the JPEG's path): a new or
// changed companion is read and digested, and, when the scan saw the whole
// source (`complete`), one no longer found is forgotten. A companion that
// cannot be read is left out and named in `problems` ("NAME: why"); only
// cancellation and the catalog's failures fail.
Status RecordCompanions(const Context& ctx, catalog::Store& store, const std::string& folder,
                        const std::map<std::string, std::string>& found, bool complete,
                        std::vector<std::string>& problems);

// Before a scan of a folder source reads what it found there (`files`, and
// the pairs: the RAW file name by the JPEG's path), keeps each photo's
// record with the file that now shows it: a JPEG not yet in the catalog
// takes the record of its RAW file when that one was a photo of its own,
// and a RAW file left alone by its JPEG takes the record of its pair. The
// photo keeps its ID and what the user gave it (its category, albums)
// rather than going missing beside a new one.
Status KeepPairRecords(const Context& ctx, catalog::Store& store, const std::string& folder,
                       const std::vector<std::string>& files,
                       const std::map<std::string, std::string>& found);

// The companion of a photo as a photo of its own, for copying it as the
// photo is copied: its path beside the photo's, its name, size,
// modification time and digest.
catalog::Photo CompanionFile(const catalog::Photo& photo, const catalog::Companion& companion);

}  // namespace vellora::library
