#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "internal/media/image.h"
#include "internal/vision/models.h"

namespace vellora::vision {

// The image input of a model: the upright image resized to P × P (aspect
// ignored) with a separable, alpha-weighted Lanczos-3 filter, premultiplied,
// and laid out as three planes (red, green, blue) of byte × scale + offset
// with the family's constants. Returns 3 × P × P floats. Any thread.
std::vector<float> Pixels(const media::OrientedImage& image, const Descriptor& model);

// The resampling step of Pixels alone, for every model input made the same
// way (the detectors too): the upright image resized to side × side, aspect
// ignored, first horizontally, then vertically, each pass giving 8-bit
// non-premultiplied RGBA; a pass that keeps its dimension is skipped.
// Returns side × side × 4 bytes, row by row. Any thread.
std::unique_ptr<uint8_t[]> ResizeSquare(const media::OrientedImage& image, int side);

}  // namespace vellora::vision
