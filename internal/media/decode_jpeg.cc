#include <turbojpeg.h>

#include <memory>

#include "internal/media/decoders.h"

namespace vellora::media::decoders {
namespace {

struct TjHandle {
  tjhandle h = tjInitDecompress();
  ~TjHandle() {
    if (h) tjDestroy(h);
  }
};

Error JpegError(tjhandle h) { return Error(std::string("jpeg: ") + tjGetErrorStr2(h)); }

}  // namespace

Result<Size> ProbeJpeg(std::string_view bytes) {
  TjHandle tj;
  if (!tj.h) return Fail("jpeg: cannot start the decoder");
  int w = 0, h = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.h, reinterpret_cast<const unsigned char*>(bytes.data()),
                          bytes.size(), &w, &h, &subsampling, &colorspace) != 0) {
    return Fail(JpegError(tj.h));
  }
  return Size{w, h};
}

Result<Image> DecodeJpeg(std::string_view bytes, int min_long_side) {
  TjHandle tj;
  if (!tj.h) return Fail("jpeg: cannot start the decoder");
  auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  int w = 0, h = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.h, data, bytes.size(), &w, &h, &subsampling, &colorspace) != 0) {
    return Fail(JpegError(tj.h));
  }
  // The smallest DCT scale (M/8) whose longer side stays long enough.
  int scaled_w = w, scaled_h = h;
  if (min_long_side > 0) {
    int longer = std::max(w, h);
    for (int m = 1; m < 8; ++m) {
      int side = (longer * m + 7) / 8;
      if (side >= min_long_side) {
        scaled_w = (w * m + 7) / 8;
        scaled_h = (h * m + 7) / 8;
        break;
      }
    }
  }
  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  Image image = Image::Blank(scaled_w, scaled_h);
  int rc = tjDecompress2(tj.h, data, bytes.size(), image.rgba.data(), scaled_w, 0, scaled_h,
                         cmyk ? TJPF_CMYK : TJPF_RGBA, 0);
  // A warning (such as a truncated scan) still leaves a usable picture.
  if (rc != 0 && tjGetErrorCode(tj.h) != TJERR_WARNING) return Fail(JpegError(tj.h));
  if (cmyk) {
    // Adobe writes CMYK JPEGs inverted: each value is 255 minus the ink.
    for (size_t i = 0; i < image.rgba.size(); i += 4) {
      unsigned c = image.rgba[i], m = image.rgba[i + 1], y = image.rgba[i + 2],
               k = image.rgba[i + 3];
      image.rgba[i] = uint8_t(c * k / 255);
      image.rgba[i + 1] = uint8_t(m * k / 255);
      image.rgba[i + 2] = uint8_t(y * k / 255);
      image.rgba[i + 3] = 255;
    }
  }
  return image;
}

}  // namespace vellora::media::decoders
