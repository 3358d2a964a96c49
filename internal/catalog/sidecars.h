#pragma once

// The catalog's side of XMP sidecars: the keywords each photo should carry
// (its category and tags) and the record of what the program last wrote into
// each photo's sidecar. Functions take the connection themselves and may be
// called from any thread.

#include <map>
#include <string>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/catalog/store.h"

namespace vellora::catalog {

// The tags that keyword reading produces, from sidecars and embedded XMP.
inline constexpr std::string_view kXmpSource = "xmp";

// A present, ready photo with what its keywords are made of: the category's
// name ("" for none) and its distinct tag names, without the per-face tags,
// OCR lines and the tags read from XMP (which came from the keywords).
struct KeywordPhoto {
  std::string id = {};
  std::string path = {};
  std::string name = {};
  std::string category = {};
  std::vector<std::string> tags = {};
};

// Every such photo, by path.
Result<std::vector<KeywordPhoto>> KeywordPhotos(Store& store, const Context& ctx = Context());

// What the program last wrote into a photo's sidecar.
struct SidecarRecord {
  std::string photo_id = {};
  std::string path = {};
  std::vector<std::string> written = {};  // the keywords it was asked to hold
  std::vector<std::string> owned = {};    // those that are the program's own there
};

// The records of every photo, by photo ID.
Result<std::map<std::string, SidecarRecord>> SidecarRecords(Store& store,
                                                            const Context& ctx = Context());
// The record of one photo; NotFound when the program never wrote its sidecar.
Result<SidecarRecord> GetSidecarRecord(Store& store, std::string_view photo_id,
                                       const Context& ctx = Context());
// Stores the record of a photo, replacing its earlier one.
Status RecordSidecar(Store& store, const SidecarRecord& record, const Context& ctx = Context());

}  // namespace vellora::catalog
