#pragma once

// Writes small DNG files for the tests: an RGB picture mosaicked into a
// 16-bit RGGB sensor image with the tags a RAW decoder needs, camera
// metadata, and optionally an embedded JPEG preview in a sub-image, so that
// both ways of reading a RAW file run on a real file.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellora::media::testing {

struct DngPicture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;  // width * height * 3, rows top to bottom
  int orientation = 1;
  std::string make = "Vellora", model = "Test Camera";
  std::string captured = "2024:05:06 07:08:09";
  uint16_t iso = 200;
  std::string preview_jpeg = {};  // embedded when not empty
  int preview_width = 0, preview_height = 0;
};

namespace dng_internal {

// A little-endian TIFF built back to front: data first, then the
// directories that point at it, the first one's offset patched in last.
class TiffBuilder {
 public:
  struct Entry {
    uint16_t tag, type;
    uint32_t count;
    std::string data;
  };
  static void Put16(std::string& out, uint32_t v) {
    out += char(v & 255);
    out += char((v >> 8) & 255);
  }
  static void Put32(std::string& out, uint32_t v) {
    Put16(out, v & 0xffff);
    Put16(out, v >> 16);
  }
  static Entry Shorts(uint16_t tag, std::vector<uint16_t> values) {
    Entry e{tag, 3, uint32_t(values.size()), {}};
    for (uint16_t v : values) Put16(e.data, v);
    return e;
  }
  static Entry Longs(uint16_t tag, std::vector<uint32_t> values) {
    Entry e{tag, 4, uint32_t(values.size()), {}};
    for (uint32_t v : values) Put32(e.data, v);
    return e;
  }
  static Entry Bytes(uint16_t tag, std::vector<uint8_t> values) {
    return {tag, 1, uint32_t(values.size()), std::string(values.begin(), values.end())};
  }
  static Entry Ascii(uint16_t tag, std::string_view text) {
    std::string data(text);
    data += '\0';
    return {tag, 2, uint32_t(data.size()), data};
  }
  static Entry Rationals(uint16_t tag, uint16_t type,
                         std::vector<std::pair<int32_t, int32_t>> values) {
    Entry e{tag, type, uint32_t(values.size()), {}};
    for (auto [n, d] : values) {
      Put32(e.data, uint32_t(n));
      Put32(e.data, uint32_t(d));
    }
    return e;
  }

  TiffBuilder() : out_("II*\0\0\0\0\0", 8) {}
  uint32_t Append(std::string_view blob) {
    if (out_.size() % 2) out_ += '\0';
    uint32_t at = uint32_t(out_.size());
    out_ += blob;
    return at;
  }
  uint32_t Directory(std::vector<Entry> entries) {
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    std::vector<uint32_t> offsets;
    for (const Entry& e : entries) offsets.push_back(e.data.size() > 4 ? Append(e.data) : 0);
    std::string ifd;
    Put16(ifd, uint32_t(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      Put16(ifd, e.tag);
      Put16(ifd, e.type);
      Put32(ifd, e.count);
      if (e.data.size() > 4) {
        Put32(ifd, offsets[i]);
      } else {
        std::string inline_value = e.data;
        inline_value.resize(4, '\0');
        ifd += inline_value;
      }
    }
    Put32(ifd, 0);
    return Append(ifd);
  }
  std::string Finish(uint32_t first) {
    std::string head;
    Put32(head, first);
    out_.replace(4, 4, head);
    return std::move(out_);
  }

 private:
  std::string out_;
};

}  // namespace dng_internal

// The DNG file of the picture.
inline std::string WriteDng(const DngPicture& p) {
  using B = dng_internal::TiffBuilder;
  B tiff;
  // RGGB: red at even rows and columns, blue at odd ones, green between.
  std::string sensor;
  sensor.reserve(size_t(p.width) * p.height * 2);
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      const int channel = (y % 2 == 0) ? (x % 2 == 0 ? 0 : 1) : (x % 2 == 0 ? 1 : 2);
      B::Put16(sensor, uint32_t(p.rgb[(size_t(y) * p.width + x) * 3 + channel]) * 257);
    }
  }
  const uint32_t strip = tiff.Append(sensor);
  const uint32_t exif = tiff.Directory({
      B::Rationals(33434, 5, {{1, 125}}),
      B::Shorts(34855, {p.iso}),
      B::Ascii(36867, p.captured),
  });
  std::vector<B::Entry> main = {
      B::Longs(254, {0}),
      B::Longs(256, {uint32_t(p.width)}),
      B::Longs(257, {uint32_t(p.height)}),
      B::Shorts(258, {16}),
      B::Shorts(259, {1}),
      B::Shorts(262, {32803}),
      B::Ascii(271, p.make),
      B::Ascii(272, p.model),
      B::Longs(273, {strip}),
      B::Shorts(274, {uint16_t(p.orientation)}),
      B::Shorts(277, {1}),
      B::Longs(278, {uint32_t(p.height)}),
      B::Longs(279, {uint32_t(sensor.size())}),
      B::Shorts(284, {1}),
      B::Shorts(33421, {2, 2}),
      B::Bytes(33422, {0, 1, 1, 2}),
      B::Longs(34665, {exif}),
      B::Bytes(50706, {1, 4, 0, 0}),
      B::Bytes(50707, {1, 1, 0, 0}),
      B::Ascii(50708, p.make + " " + p.model),
      B::Longs(50717, {65535}),
      B::Rationals(50721, 10,
                   {{1, 1}, {0, 1}, {0, 1}, {0, 1}, {1, 1}, {0, 1}, {0, 1}, {0, 1}, {1, 1}}),
      B::Rationals(50728, 5, {{1, 1}, {1, 1}, {1, 1}}),
      B::Shorts(50778, {21}),
  };
  if (!p.preview_jpeg.empty()) {
    const uint32_t jpeg = tiff.Append(p.preview_jpeg);
    const uint32_t preview = tiff.Directory({
        B::Longs(254, {1}),
        B::Longs(256, {uint32_t(p.preview_width)}),
        B::Longs(257, {uint32_t(p.preview_height)}),
        B::Shorts(259, {6}),
        B::Longs(513, {jpeg}),
        B::Longs(514, {uint32_t(p.preview_jpeg.size())}),
    });
    main.push_back(B::Longs(330, {preview}));
  }
  return tiff.Finish(tiff.Directory(std::move(main)));
}

}  // namespace vellora::media::testing
