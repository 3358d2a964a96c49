#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vellora::media {

// Image is decoded pixels: 8-bit RGBA, rows top to bottom, no padding.
// `premultiplied` tells whether colour is already multiplied by alpha.
struct Image {
  int width = 0;
  int height = 0;
  bool premultiplied = false;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes

  static Image Blank(int width, int height);
  const uint8_t* Pixel(int x, int y) const { return &rgba[(size_t(y) * width + x) * 4]; }
};

// OrientedImage presents an image turned by an EXIF orientation code without
// copying pixels: code 2 to 8 turn or mirror it, anything else leaves it as
// it is. Codes 5 to 8 swap width and height. A crop is a window of the same
// pixels; copies share them too. Read-only; any thread.
class OrientedImage {
 public:
  OrientedImage() = default;
  OrientedImage(Image image, int code);

  int Width() const { return width_; }
  int Height() const { return height_; }
  int code() const { return code_; }
  const Image& underlying() const { return *image_; }

  // The window of upright pixels from (left, top), width × height, clipped
  // to this one; it shares the decoded buffer.
  OrientedImage Crop(int left, int top, int width, int height) const;

  // The RGBA bytes of the upright pixel at (x, y).
  const uint8_t* At(int x, int y) const;
  // Writes upright row y as premultiplied RGBA floats (0..255), Width() pixels.
  void UprightRow(int y, float* out) const;
  // A copy with the orientation applied.
  Image Upright() const;

 private:
  // Maps an upright coordinate of the window to the underlying image.
  void Source(int x, int y, int& sx, int& sy) const;
  std::shared_ptr<const Image> image_ = std::make_shared<const Image>();
  int code_ = 1;
  int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
};

}  // namespace vellora::media
