#pragma once

#include <cstddef>
#include <cstdint>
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
// it is. Codes 5 to 8 swap width and height. Read-only; any thread.
class OrientedImage {
 public:
  OrientedImage() = default;
  OrientedImage(Image image, int code);

  int Width() const { return swaps_ ? image_.height : image_.width; }
  int Height() const { return swaps_ ? image_.width : image_.height; }
  int code() const { return code_; }
  const Image& underlying() const { return image_; }

  // The RGBA bytes of the upright pixel at (x, y).
  const uint8_t* At(int x, int y) const;
  // Writes upright row y as premultiplied RGBA floats (0..255), Width() pixels.
  void UprightRow(int y, float* out) const;
  // A copy with the orientation applied.
  Image Upright() const;

 private:
  // Maps an upright coordinate to the underlying image.
  void Source(int x, int y, int& sx, int& sy) const;
  Image image_;
  int code_ = 1;
  bool swaps_ = false;
};

}  // namespace vellora::media
