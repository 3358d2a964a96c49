#pragma once

// Signed packs of the colour test models (tools/make_test_models.py): the
// words "red", "lime" and "blue" in a text land where pictures of those
// colours do, so features built on embeddings can be tested for meaning.

#include <string>

#include "internal/vision/testing/pack_builder.h"

namespace vellora::vision::testing {

// Writes the pack archive of the family ("clip" or "siglip2") with the image
// model `image` ("image", "slow" or "grey_zero") as dir/NAME.zip, signed
// with key, and returns its path. `comment` makes otherwise equal packs
// differ (another pack ID). Fails the calling test on any error.
std::string WriteColourPack(const std::string& dir, const KeyPair& key,
                            const std::string& family = "clip", const std::string& image = "image",
                            const std::string& comment = "");

}  // namespace vellora::vision::testing
