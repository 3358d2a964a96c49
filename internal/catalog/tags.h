#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/catalog/filter.h"
#include "internal/catalog/store.h"

namespace vellora::catalog {

// The tagger that recognises text: its tags feed the photo's OCR document.
inline constexpr std::string_view kTextSource = "text";
// The face detector: its per-face tags are named "face".
inline constexpr std::string_view kFaceSource = "face";

// A tag of a photo from one tagger (`source`). `text` is the recognised text
// of an OCR tag and `box` where the tag lies in the image; both may be empty.
struct Tag {
  std::string name = {};
  std::string source = {};
  double confidence = 0;
  std::string text = {};
  std::vector<double> box = {};
};

// How often a tag of one source occurs: the number of distinct photos and
// the mean confidence.
struct TagSummary {
  std::string name = {};
  std::string source = {};
  int64_t count = 0;
  double confidence = 0;
};

// A tag name of a facet list with the number of photos that carry it.
struct TagFacet {
  std::string name = {};
  int64_t count = 0;
};

// One photo found by a text search; the snippet is empty for name searches.
struct TextMatch {
  std::string id = {};
  std::string name = {};
  std::string snippet = {};
};

// A page of text matches: `total` counts every match, `ocr` the photos that
// have an OCR document (OCR searches only).
struct TextPage {
  std::vector<TextMatch> matches = {};
  int64_t total = 0;
  int64_t ocr = 0;
};

// The photo's tags, by confidence (highest first), then name. A stored box
// that does not decode is an error.
Result<std::vector<Tag>> Tags(Store& store, std::string_view photo_id, const Context& ctx);

// Every (name, source) with its photo count and mean confidence, without the
// per-face tags; by count (highest first), name, source.
Result<std::vector<TagSummary>> TagSummaries(Store& store, const Context& ctx);

// Each photo's distinct (name, source) pairs (count and confidence unset),
// only of the given sources unless the list is empty.
Result<std::map<std::string, std::vector<TagSummary>>> TagPhotos(
    Store& store, const std::vector<std::string>& sources, const Context& ctx);

// The revision the source last tagged the photo with, "" when it has not.
Result<std::string> TagRevision(Store& store, std::string_view photo_id, std::string_view source,
                                const Context& ctx);

// The photos the source last tagged with exactly this revision, by photo ID.
Result<std::vector<std::string>> TaggedPhotos(Store& store, std::string_view source,
                                              std::string_view revision, const Context& ctx);

// Replaces the photo's tags of the source and records the revision, in one
// transaction; tags of the text source also rebuild the photo's OCR document.
Status ReplaceTags(Store& store, std::string_view photo_id, std::string_view source,
                   std::string_view revision, const std::vector<Tag>& tags, const Context& ctx);

// Inside a transaction: the photo's OCR document becomes the tags' trimmed,
// non-empty texts one per line, or is deleted when there are none.
Status replaceOCR(Executor& tx, std::string_view photo_id, const std::vector<Tag>& tags);

// Deletes every tag, tagging record and OCR document.
Status ClearTags(Store& store, const Context& ctx);

// The tag names of the filter's photos (its tag list ignored; with
// categorized_only only photos in a category) that contain the search text,
// by photo count; at most 120, without the per-face tags.
Result<std::vector<TagFacet>> TagFacets(Store& store, const Filter& filter, bool categorized_only,
                                        std::string_view search, const Context& ctx);

// Finds photos by the text recognised in them (mode "ocr", a phrase search)
// or by file name (mode "filename"), within the filter (its name ignored).
Result<TextPage> SearchText(Store& store, std::string_view query, std::string_view mode,
                            const Filter& filter, const Context& ctx);

// The words of an OCR search: runs of letters, marks and digits that start
// with a letter or digit; at most `limit`.
std::vector<std::string> searchWords(std::string_view text, size_t limit);

}  // namespace vellora::catalog
