#pragma once

#include <vector>

#include "internal/media/image.h"
#include "internal/vision/models.h"

namespace vellora::vision {

// The image input of a model: the upright image resized to P × P (aspect
// ignored) with a separable, alpha-weighted Lanczos-3 filter, premultiplied,
// and laid out as three planes (red, green, blue) of byte × scale + offset
// with the family's constants. Returns 3 × P × P floats. Any thread.
std::vector<float> Pixels(const media::OrientedImage& image, const Descriptor& model);

}  // namespace vellora::vision
