/*
 * Shows decoded pixels upright without moving them. OrientedImage shares one constant buffer
 * between copies and crops, and Source maps each upright coordinate back to it; reading single
 * pixels, rows or a whole copy builds on that mapping.
 */
#include "internal/media/image.h"

#include <algorithm>

namespace vellora::media {

// Zero bytes make every pixel transparent black. The size_t cast comes first so that the product
// is not computed in int.
Image Image::Blank(int width, int height) {
  Image image;
  image.width = width;
  image.height = height;
  image.rgba.assign(size_t(width) * height * 4, 0);
  return image;
}

OrientedImage::OrientedImage(Image image, int code)
    : image_(std::make_shared<const Image>(std::move(image))),
      code_(code >= 2 && code <= 8 ? code : 1) {
  const bool swaps = code_ >= 5;
  width_ = swaps ? image_->height : image_->width;
  height_ = swaps ? image_->width : image_->height;
}

// Clips both edges, so a negative left shortens the window: left -10 with width 50 gives 40 pixels
// from 0. Adding to left_ and top_ lets crops nest.
OrientedImage OrientedImage::Crop(int left, int top, int width, int height) const {
  OrientedImage crop = *this;
  const int x0 = std::clamp(left, 0, width_), y0 = std::clamp(top, 0, height_);
  const int x1 = std::clamp(left + std::max(width, 0), x0, width_);
  const int y1 = std::clamp(top + std::max(height, 0), y0, height_);
  crop.left_ = left_ + x0;
  crop.top_ = top_ + y0;
  crop.width_ = x1 - x0;
  crop.height_ = y1 - y0;
  return crop;
}

void OrientedImage::Source(int x, int y, int& sx, int& sy) const {
  const int w = image_->width, h = image_->height;
  x += left_;
  y += top_;
  switch (code_) {
    case 2: sx = w - 1 - x, sy = y; break;
    case 3: sx = w - 1 - x, sy = h - 1 - y; break;
    case 4: sx = x, sy = h - 1 - y; break;
    case 5: sx = y, sy = x; break;
    // For a 4 × 3 source, upright (0, 0) reads (0, 2), the bottom left pixel.
    case 6: sx = y, sy = h - 1 - x; break;
    case 7: sx = w - 1 - y, sy = h - 1 - x; break;
    case 8: sx = w - 1 - y, sy = x; break;
    default: sx = x, sy = y; break;
  }
}

const uint8_t* OrientedImage::At(int x, int y) const {
  int sx, sy;
  Source(x, y, sx, sy);
  return image_->Pixel(sx, sy);
}

void OrientedImage::UprightRow(int y, float* out) const {
  const int width = Width();
  // Consecutive upright pixels are a fixed step apart in the underlying buffer.
  int sx0, sy0, sx1, sy1;
  Source(0, y, sx0, sy0);
  Source(width > 1 ? 1 : 0, y, sx1, sy1);
  const uint8_t* p = image_->Pixel(sx0, sy0);
  // The step may be negative: with code 6 it is one source row back.
  const ptrdiff_t step = width > 1 ? (image_->Pixel(sx1, sy1) - p) : 0;
  if (image_->premultiplied) {
    for (int x = 0; x < width; ++x, p += step, out += 4) {
      out[0] = p[0], out[1] = p[1], out[2] = p[2], out[3] = p[3];
    }
    return;
  }
  for (int x = 0; x < width; ++x, p += step, out += 4) {
    const float a = p[3] * (1.0f / 255.0f);
    out[0] = p[0] * a, out[1] = p[1] * a, out[2] = p[2] * a, out[3] = p[3];
  }
}

Image OrientedImage::Upright() const {
  // Crops stay inside their window, so full size also means no offset.
  if (code_ == 1 && width_ == image_->width && height_ == image_->height) return *image_;
  Image out = Image::Blank(Width(), Height());
  out.premultiplied = image_->premultiplied;
  uint8_t* dst = out.rgba.data();
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x, dst += 4) {
      const uint8_t* p = At(x, y);
      dst[0] = p[0], dst[1] = p[1], dst[2] = p[2], dst[3] = p[3];
    }
  }
  return out;
}

}  // namespace vellora::media
