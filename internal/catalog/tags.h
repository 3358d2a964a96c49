#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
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

// The photo's tags, by confidence (highest first), then name. A stored box
// that does not decode is an error.
Result<std::vector<Tag>> Tags(Store& store, std::string_view photo_id, const Context& ctx = Context());

}  // namespace vellora::catalog
