/*
 * Recognises an image's format from its leading bytes and passes probing and decoding on to the
 * function for that format. Sniff gives the Format that Probe and DecodePixels switch on.
 * DecodedSize works out beforehand how large the decoded picture will be, which differs from the
 * full size only for JPEG.
 */
#include "internal/media/decoders.h"

#include <algorithm>
#include <cstdint>

namespace vellora::media::decoders {

// The shared header offers just the dispatchers, so these are declared by hand and must match the
// definitions in the decoders' own files.
Result<Size> ProbeJpeg(std::string_view bytes);
Result<Image> DecodeJpeg(std::string_view bytes, int min_long_side);
Result<Size> ProbePng(std::string_view bytes);
Result<Image> DecodePng(std::string_view bytes);
Result<Size> ProbeGif(std::string_view bytes);
Result<Image> DecodeGif(std::string_view bytes);
Result<Size> ProbeBmp(std::string_view bytes);
Result<Image> DecodeBmp(std::string_view bytes);
Result<Size> ProbeTiff(std::string_view bytes);
Result<Image> DecodeTiff(std::string_view bytes);
Result<Size> ProbeWebp(std::string_view bytes);
Result<Image> DecodeWebp(std::string_view bytes);
Result<Size> ProbeHeif(std::string_view bytes);
Result<Image> DecodeHeif(std::string_view bytes);

Result<Format> Sniff(std::string_view b) {
  auto starts = [&](size_t at, std::string_view magic) {
    // The length is tested first, so short or empty input fails to match and substr is not called
    // past the end.
    return b.size() >= at + magic.size() && b.substr(at, magic.size()) == magic;
  };
  if (starts(0, "\xFF\xD8")) return Format::kJpeg;
  if (starts(0, "\x89PNG\r\n\x1A\n")) return Format::kPng;
  if (starts(0, "GIF87a") || starts(0, "GIF89a")) return Format::kGif;
  if (starts(0, "BM")) return Format::kBmp;
  // The explicit length 4 keeps the zero byte, at which a plain literal would end.
  if (starts(0, std::string_view("II*\0", 4)) || starts(0, std::string_view("MM\0*", 4))) {
    return Format::kTiff;
  }
  // Bytes 4 to 7 hold the RIFF size and are skipped. The prefix covers the lossy, lossless and
  // extended kinds alike.
  if (starts(0, "RIFF") && starts(8, "WEBPVP8")) return Format::kWebp;
  if (starts(4, "ftyp")) {
    // Compares the major brand alone, at byte 8; a file that names one of these only among its
    // compatible brands is not recognised.
    for (std::string_view brand : {"heic", "heix", "hevc", "hevx", "msf1"}) {
      if (starts(8, brand)) return Format::kHeif;
    }
  }
  return Fail("image: unknown format");
}

Result<Size> Probe(Format format, std::string_view bytes) {
  switch (format) {
    case Format::kJpeg: return ProbeJpeg(bytes);
    case Format::kPng: return ProbePng(bytes);
    case Format::kGif: return ProbeGif(bytes);
    case Format::kBmp: return ProbeBmp(bytes);
    case Format::kTiff: return ProbeTiff(bytes);
    case Format::kWebp: return ProbeWebp(bytes);
    case Format::kHeif: return ProbeHeif(bytes);
  }
  return Fail("image: unknown format");
}

Size DecodedSize(Format format, Size full, int min_long_side) {
  if (format != Format::kJpeg) return full;
  const int m = JpegScale(std::max(full.width, full.height), min_long_side);
  // Rounds up as libjpeg does when scaling. For 4000 × 3000 and a minimum of 600, M is 2, since
  // 1/8 gives just 500, and the result is 1000 × 750. The products are 64-bit so that large sizes
  // do not overflow.
  return {int((int64_t(full.width) * m + 7) / 8), int((int64_t(full.height) * m + 7) / 8)};
}

Result<Image> DecodePixels(Format format, std::string_view bytes, int min_long_side) {
  switch (format) {
    case Format::kJpeg: return DecodeJpeg(bytes, min_long_side);
    case Format::kPng: return DecodePng(bytes);
    case Format::kGif: return DecodeGif(bytes);
    case Format::kBmp: return DecodeBmp(bytes);
    case Format::kTiff: return DecodeTiff(bytes);
    case Format::kWebp: return DecodeWebp(bytes);
    case Format::kHeif: return DecodeHeif(bytes);
  }
  return Fail("image: unknown format");
}

}  // namespace vellora::media::decoders
