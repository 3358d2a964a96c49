// JPEG through libjpeg-turbo's libjpeg interface: errors jump back through a
// per-call handler, warnings (such as a truncated scan) are ignored and leave
// the picture, and a progress monitor refuses files with absurdly many
// progressive scans, whose decoding would cost time without end.
#include <algorithm>

#include "internal/media/decoders.h"
#include "internal/media/jpeg_errors.h"

namespace vellora::media::decoders {
namespace {

constexpr int kMaxScans = 1000;

void OnProgress(j_common_ptr cinfo) {
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxScans) {
    JpegErrors::Raise(cinfo, "too many progressive scans");
  }
}

// A decompressor, destroyed with its scope. The functions that use it set
// the jump point before any libjpeg call.
struct Decompressor {
  jpeg_decompress_struct cinfo;
  JpegErrors err;
  jpeg_progress_mgr progress;
  Decompressor() {
    cinfo.err = err.Install();
    progress.progress_monitor = &OnProgress;
  }
  ~Decompressor() { jpeg_destroy_decompress(&cinfo); }
  Error Failure() const { return Error(std::string("jpeg: ") + err.message); }
};

// True when the first scan's entropy-coded data, which begins at `data`,
// holds nothing: the data ends at once, or a marker other than a stuffed
// zero or a restart marker follows straight away. libjpeg only warns about
// such a picture and gives a uniform grey one, which is no picture at all.
bool NoScanData(const unsigned char* data, size_t size) {
  if (size < 2) return true;
  return data[0] == 0xFF && data[1] != 0x00 && !(data[1] >= 0xD0 && data[1] <= 0xD7);
}

}  // namespace

namespace {

// Decodes into `image`, which lives in the caller's frame so that it stays
// well defined when an error jumps back here.
bool DecodeInto(Decompressor& d, std::string_view bytes, int min_long_side, Image& image) {
  if (setjmp(d.err.jump)) return false;
  jpeg_create_decompress(&d.cinfo);
  d.cinfo.progress = &d.progress;
  jpeg_mem_src(&d.cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&d.cinfo, TRUE);
  // The header ends with the first scan's header; its data follows.
  const bool no_scan_data = NoScanData(d.cinfo.src->next_input_byte, d.cinfo.src->bytes_in_buffer);
  const bool cmyk = d.cinfo.jpeg_color_space == JCS_CMYK || d.cinfo.jpeg_color_space == JCS_YCCK;
  d.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  if (int m = JpegScale(int(std::max(d.cinfo.image_width, d.cinfo.image_height)), min_long_side);
      m < 8) {
    d.cinfo.scale_num = unsigned(m);
    d.cinfo.scale_denom = 8;
  }
  jpeg_start_decompress(&d.cinfo);
  image = Image::Blank(int(d.cinfo.output_width), int(d.cinfo.output_height));
  while (d.cinfo.output_scanline < d.cinfo.output_height) {
    JSAMPROW row = &image.rgba[size_t(d.cinfo.output_scanline) * image.width * 4];
    jpeg_read_scanlines(&d.cinfo, &row, 1);
  }
  jpeg_finish_decompress(&d.cinfo);
  if (no_scan_data) {
    // The decoder's own words for it (its warning of the missing data).
    JpegErrors::Raise(reinterpret_cast<j_common_ptr>(&d.cinfo),
                      d.err.first_warning[0] ? d.err.first_warning : "Premature end of JPEG file");
  }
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
  return true;
}

bool ProbeInto(Decompressor& d, std::string_view bytes, Size& size) {
  if (setjmp(d.err.jump)) return false;
  jpeg_create_decompress(&d.cinfo);
  jpeg_mem_src(&d.cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&d.cinfo, TRUE);
  size = Size{int(d.cinfo.image_width), int(d.cinfo.image_height)};
  return true;
}

}  // namespace

int JpegScale(int longer, int min_long_side) {
  if (min_long_side <= 0) return 8;
  for (int m = 1; m < 8; ++m) {
    if ((int64_t(longer) * m + 7) / 8 >= min_long_side) return m;
  }
  return 8;
}

Result<Size> ProbeJpeg(std::string_view bytes) {
  Decompressor d;
  Size size;
  if (!ProbeInto(d, bytes, size)) return Fail(d.Failure());
  return size;
}

Result<Image> DecodeJpeg(std::string_view bytes, int min_long_side) {
  Decompressor d;
  Image image;
  if (!DecodeInto(d, bytes, min_long_side, image)) return Fail(d.Failure());
  return image;
}

}  // namespace vellora::media::decoders
