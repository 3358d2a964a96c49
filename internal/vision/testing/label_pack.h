#pragma once

// A CLIP pack of the colour test models whose colour axes are named by
// chosen words: a text with the first word lands where red pictures do, the
// second green, the third blue. Other words carry no colour.

#include <array>
#include <string>

#include "internal/vision/testing/pack_builder.h"

namespace vellora::vision::testing {

// Writes the pack archive as dir/labels-COMMENT.zip, signed with key, and
// returns its path; `comment` makes otherwise equal packs differ (another
// pack ID and embedding space). Fails the calling test on any error.
std::string WriteLabelPack(const std::string& dir, const KeyPair& key,
                           const std::array<std::string, 3>& colour_words,
                           const std::string& comment = "");

}  // namespace vellora::vision::testing
