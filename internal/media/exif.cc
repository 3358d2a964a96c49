/*
 * Finds the EXIF block in an image file held in memory and turns its tags into a Metadata record.
 * exifPayload recognises the container by its leading bytes and passes it to a walker that cuts
 * out the TIFF-structured block; metadataFromExif then indexes the directories and looks up single
 * tags. Tiff keeps a view of the block and its byte order, so Header has to succeed before
 * anything else is read. Two kinds of failure are kept apart: an unusable value leaves its field
 * absent, while a value whose bytes are missing throws Breakdown and empties the whole record.
 */
#include "internal/media/exif.h"

#include <libheif/heif.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "internal/base/text.h"

namespace vellora::media {
namespace {

// Does no bounds check; callers make sure that four bytes exist at the position. The step through
// uint8_t matters where char is signed: a byte of 0xFF would otherwise widen to 0xFFFFFFFF and
// swamp the other three.
uint32_t BigEndian32(std::string_view b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 |
         uint32_t(uint8_t(b[at + 2])) << 8 | uint32_t(uint8_t(b[at + 3]));
}

uint32_t LittleEndian32(std::string_view b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 |
         uint32_t(uint8_t(b[at + 2])) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
}

// The length is spelled out because the literal contains NUL bytes; without it the view would end
// after "Exif".
constexpr std::string_view kExifHeader("Exif\0\0", 6);

// Walks the marker segments that follow the two-byte start-of-image marker. Every turn returns,
// steps over one fill byte or skips a whole segment, so the loop ends.
std::optional<std::string> FromJpeg(std::string_view b) {
  size_t at = 2;
  while (at + 4 <= b.size()) {
    if (uint8_t(b[at]) != 0xFF) return std::nullopt;
    uint8_t marker = uint8_t(b[at + 1]);
    // After the start of scan comes coded image data, not a chain of segments, so the walk gives
    // up there as it does at the end of the image.
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;
    // A second 0xFF is fill. Moving one byte makes it the lead byte of the next try; this must
    // happen before the length is read, which would otherwise come from the wrong place.
    if (marker == 0xFF) {
      ++at;
      continue;
    }
    size_t length = size_t(uint8_t(b[at + 2])) << 8 | uint8_t(b[at + 3]);
    if (length < 2 || at + 2 + length > b.size()) return std::nullopt;
    // APP1 segments without the header are skipped. The length counts its own 2 bytes and the 6
    // header bytes, so a length of 40 leaves 32 bytes of block. Requiring more than 7 keeps length
    // - 8 from wrapping around.
    if (marker == 0xE1 && length > 7 && b.substr(at + 4, 6) == kExifHeader) {
      return std::string(b.substr(at + 10, length - 8));
    }
    at += length + 2;
  }
  return std::nullopt;
}

std::optional<std::string> FromPng(std::string_view b) {
  size_t at = 8;
  while (at + 12 <= b.size()) {
    size_t length = BigEndian32(b, at);
    // The 12 extra bytes are the chunk's length, type and checksum; the checksum is not verified.
    // The subtraction cannot wrap because the loop condition keeps at below the size.
    if (b.size() - at < length + 12) return std::nullopt;
    if (b.substr(at + 4, 4) == "eXIf") return std::string(b.substr(at + 8, length));
    at += length + 12;
  }
  return std::nullopt;
}

std::optional<std::string> FromWebp(std::string_view b) {
  // The chunks start after "RIFF", the 4-byte size and "WEBP".
  size_t at = 12;
  while (at + 8 <= b.size()) {
    std::string_view type = b.substr(at, 4);
    size_t size = LittleEndian32(b, at + 4);
    if (b.size() - at - 8 < size) return std::nullopt;
    std::string_view data = b.substr(at + 8, size);
    if (type == "EXIF") {
      // The block may come with or without the JPEG-style header; both forms must leave here
      // starting at the byte order.
      if (size > 5 && data.substr(0, 6) == kExifHeader) data.remove_prefix(6);
      return std::string(data);
    }
    // Chunks are padded to an even length that the size does not include: a size of 5 advances by
    // 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  return std::nullopt;
}

std::optional<std::string> FromHeif(std::string_view b) {
  std::unique_ptr<heif_context, decltype(&heif_context_free)> ctx(heif_context_alloc(),
                                                                  &heif_context_free);
  if (!ctx) return std::nullopt;
  // The context refers to the caller's bytes instead of copying them, so it must not outlive b. It
  // is local to this function, and handle, declared later, is released before it.
  if (heif_context_read_from_memory_without_copy(ctx.get(), b.data(), b.size(), nullptr).code !=
      heif_error_Ok) {
    return std::nullopt;
  }
  heif_image_handle* raw = nullptr;
  if (heif_context_get_primary_image_handle(ctx.get(), &raw).code != heif_error_Ok) {
    return std::nullopt;
  }
  std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(
      raw, &heif_image_handle_release);
  heif_item_id id;
  // Asks for one ID at most, so the first Exif item is the one used.
  if (heif_image_handle_get_list_of_metadata_block_IDs(handle.get(), "Exif", &id, 1) < 1) {
    return std::nullopt;
  }
  size_t size = heif_image_handle_get_metadata_size(handle.get(), id);
  std::string data(size, '\0');
  if (heif_image_handle_get_metadata(handle.get(), id, data.data()).code != heif_error_Ok) {
    return std::nullopt;
  }
  if (data.size() < 8) return std::nullopt;
  // The item begins with a 4-byte big-endian offset to the TIFF header, counted from the end of
  // that field. With an offset of 6, which skips an "Exif" header, the block starts at byte 10.
  size_t offset = BigEndian32(data, 0);
  if (offset + 4 >= data.size()) return std::nullopt;
  return data.substr(offset + 4);
}

// ---- TIFF directories

enum Type : uint16_t {
  kByte = 1,
  kAscii = 2,
  kShort = 3,
  kLong = 4,
  kRational = 5,
  kSByte = 6,
  kUndefined = 7,
  kSShort = 8,
  kSLong = 9,
  kSRational = 10,
  kFloat = 11,
  kDouble = 12,
};

// Bytes per value; 0 marks a type that is not known here, which Values treats as having no bytes.
size_t TypeSize(uint16_t type) {
  switch (type) {
    case kByte:
    case kAscii:
    case kSByte:
    case kUndefined: return 1;
    case kShort:
    case kSShort: return 2;
    case kLong:
    case kSLong:
    case kFloat: return 4;
    case kRational:
    case kSRational:
    case kDouble: return 8;
    default: return 0;
  }
}

struct Entry {
  uint16_t type = 0;
  uint32_t count = 0;
  size_t field = 0;  // position of the value-or-offset field
};

using Directory = std::map<uint16_t, Entry>;

// Reading a value that is not there stops the whole reading.
struct Breakdown {};

// Bounds-checked access to a TIFF block. It does not own the bytes, so the block has to outlive
// it. U16 and U32 check nothing themselves: each caller has tested the range beforehand.
class Tiff {
 public:
  explicit Tiff(std::string_view block) : b_(block) {}

  bool Header(uint32_t& first) {
    if (b_.size() < 8) return false;
    if (b_.substr(0, 4) == std::string_view("II*\0", 4)) {
      little_ = true;
    } else if (b_.substr(0, 4) == std::string_view("MM\0*", 4)) {
      little_ = false;
    } else {
      return false;
    }
    // Reads in the byte order just chosen, so it must stay below the branches that set little_.
    first = U32(4);
    return true;
  }

  // The directory at the offset, or nothing when it does not fit.
  std::optional<Directory> ReadDirectory(uint32_t offset) const {
    if (size_t(offset) + 2 > b_.size()) return std::nullopt;
    size_t count = U16(offset);
    // Checking the whole table once covers every later read of an entry, including the 4-byte
    // field at its end.
    if (size_t(offset) + 2 + count * 12 > b_.size()) return std::nullopt;
    Directory dir;
    for (size_t i = 0; i < count; ++i) {
      size_t at = size_t(offset) + 2 + i * 12;
      Entry e{U16(at + 2), U32(at + 4), at + 8};
      dir.emplace(U16(at), e);  // the first of repeated tags counts
    }
    return dir;
  }

  // The bytes of an entry's values; throws Breakdown when there are none.
  std::string_view Values(const Entry& e) const {
    size_t unit = TypeSize(e.type);
    if (e.count == 0 || unit == 0) throw Breakdown{};
    uint64_t size = uint64_t(unit) * e.count;
    // Values of up to 4 bytes sit in the field itself; longer ones are elsewhere and the field
    // holds their offset. Two shorts fit inline, one rational of 8 bytes does not.
    if (size <= 4) return b_.substr(e.field, size_t(size));
    uint64_t offset = U32(e.field);
    if (offset + size > b_.size()) throw Breakdown{};
    return b_.substr(size_t(offset), size_t(size));
  }

  std::string Text(const Entry& e) const {
    // The type is tested before Values, so a tag of another type gives an empty text even when its
    // bytes are missing.
    if (e.type != kAscii) return {};
    std::string_view v = Values(e);
    v = v.substr(0, v.find('\0'));
    return std::string(TrimSpace(v));
  }

  // The first value as a number; rationals with a zero denominator and
  // non-numeric types are absent.
  std::optional<double> Number(const Entry& e) const {
    switch (e.type) {
      case kRational:
      case kSRational: {
        double num, den;
        RationalAt(e, 0, num, den);
        if (den == 0) return std::nullopt;
        return num / den;
      }
      case kByte:
      case kShort:
      case kLong:
      case kSByte:
      case kSShort:
      case kSLong: return IntegerAt(e, 0);
      default: return std::nullopt;
    }
  }

  // Gives numerator and denominator undivided, leaving a zero denominator to the caller. Throws
  // Breakdown when the entry has fewer than i + 1 rationals.
  void RationalAt(const Entry& e, size_t i, double& num, double& den) const {
    std::string_view v = Values(e);
    if (v.size() < (i + 1) * 8) throw Breakdown{};
    // Values returns a view into b_, so the pointer difference recovers the position that U32
    // needs.
    size_t at = size_t(v.data() - b_.data()) + i * 8;
    if (e.type == kSRational) {
      num = int32_t(U32(at)), den = int32_t(U32(at + 4));
    } else {
      num = U32(at), den = U32(at + 4);
    }
  }

 private:
  double IntegerAt(const Entry& e, size_t i) const {
    std::string_view v = Values(e);
    size_t at = size_t(v.data() - b_.data()) + i * TypeSize(e.type);
    switch (e.type) {
      case kByte: return uint8_t(b_[at]);
      case kSByte: return int8_t(b_[at]);
      case kShort: return U16(at);
      case kSShort: return int16_t(U16(at));
      case kLong: return U32(at);
      default: return int32_t(U32(at));
    }
  }

  uint16_t U16(size_t at) const {
    uint8_t a = uint8_t(b_[at]), c = uint8_t(b_[at + 1]);
    return little_ ? uint16_t(a | c << 8) : uint16_t(a << 8 | c);
  }
  uint32_t U32(size_t at) const { return little_ ? LittleEndian32(b_, at) : BigEndian32(b_, at); }

  std::string_view b_;
  bool little_ = true;
};

// Reads exactly n decimal digits, with no sign or space accepted. On failure out may be left
// partly filled.
bool Digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "YYYY:MM:DD HH:MM:SS" (fractional seconds allowed) as "YYYY-MM-DDTHH:MM:SS".
std::string CaptureTime(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The size test has to stand before the direct indexing of s; the || chain stops at the first
  // failure.
  if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != ':' || !Digits(s, 5, 2, month) ||
      s[7] != ':' || !Digits(s, 8, 2, day) || s[10] != ' ' || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return {};
  }
  size_t end = 19;
  if (end + 1 < s.size() && (s[end] == '.' || s[end] == ',') && s[end + 1] >= '0' &&
      s[end + 1] <= '9') {
    ++end;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
  }
  // Anything left after the seconds and their fraction, such as " UTC", rejects the whole text.
  if (end != s.size()) return {};
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12) return {};
  // Leap years give February a 29th: 2020:02:29 passes, 2021:02:30 does not. An unset clock
  // written as zeros has already failed on its month.
  int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > days || hour > 23 || minute > 59 || second > 59) return {};
  std::string out(s.substr(0, 19));
  out[4] = '-', out[7] = '-', out[10] = 'T';
  return out;
}

double Degrees(double d, double m, double s) { return d + m / 60 + s / 3600; }

// Text such as "-52,22,12" writes the sign once, before the degrees: the
// minutes and seconds take it too. Rationals carry their own signs.
double SignedTextDegrees(double d, double m, double s) {
  // signbit also sees the sign of -0, which d < 0 would miss: "-0,30,0" becomes -0.5.
  if (std::signbit(d)) m = -std::fabs(m), s = -std::fabs(s);
  return Degrees(d, m, s);
}

// Accepts three numbers, or six where each pair is a whole part and its fraction because the
// decimal separator was a comma too. "52,0,22,0,12,5" is read as 52.0, 22.0 and 12.5.
std::optional<double> TextCoordinate(const std::string& text) {
  std::vector<double> parts;
  std::vector<std::string> raw;
  std::string current;
  // The added comma closes the last piece, so it needs no handling after the loop.
  for (char c : text + ",") {
    if (c == ',' || c == ';') {
      raw.push_back(std::string(TrimSpace(current)));
      current.clear();
    } else {
      current += c;
    }
  }
  for (const std::string& piece : raw) {
    char* end = nullptr;
    double v = std::strtod(piece.c_str(), &end);
    // An empty piece or one with text after the number rejects the coordinate.
    if (piece.empty() || end != piece.c_str() + piece.size()) return std::nullopt;
    parts.push_back(v);
  }
  if (parts.size() == 3) return SignedTextDegrees(parts[0], parts[1], parts[2]);
  if (parts.size() == 6) {
    auto joined = [&](size_t i) {
      std::string whole = raw[i], fraction = raw[i + 1];
      return std::strtod((whole + "." + fraction).c_str(), nullptr);
    };
    return SignedTextDegrees(joined(0), joined(2), joined(4));
  }
  return std::nullopt;
}

std::optional<double> Coordinate(const Tiff& tiff, const Entry& e) {
  if (e.type == kAscii) return TextCoordinate(tiff.Text(e));
  if (e.type != kRational && e.type != kSRational) return std::nullopt;
  // Parts that are not given stay 0, so a single rational 91/1 means 91 degrees.
  double v[3] = {0, 0, 0};
  size_t n = std::min<size_t>(3, e.count);
  if (n == 0) throw Breakdown{};
  for (size_t i = 0; i < n; ++i) {
    double num, den;
    tiff.RationalAt(e, i, num, den);
    // A zero denominator is let through as infinity or NaN; the range check in ReadGps then drops
    // the position.
    v[i] = num / den;
  }
  return Degrees(v[0], v[1], v[2]);
}

// Sets latitude and longitude together or not at all, and altitude only after both are accepted.
// References other than "S" and "W" leave the sign as it is.
void ReadGps(const Tiff& tiff, const Directory& gps, Metadata& m) {
  auto lat_ref = gps.find(1), lat = gps.find(2), lon_ref = gps.find(3), lon = gps.find(4);
  if (lat_ref == gps.end() || lat == gps.end() || lon_ref == gps.end() || lon == gps.end()) return;
  if (lat_ref->second.type != kAscii || lon_ref->second.type != kAscii) return;
  auto latitude = Coordinate(tiff, lat->second);
  auto longitude = Coordinate(tiff, lon->second);
  if (!latitude || !longitude) return;
  if (tiff.Text(lat_ref->second) == "S") *latitude = -*latitude;
  if (tiff.Text(lon_ref->second) == "W") *longitude = -*longitude;
  // NaN fails both comparisons.
  if (!(*latitude >= -90 && *latitude <= 90) || !(*longitude >= -180 && *longitude <= 180)) return;
  m.latitude = *latitude;
  m.longitude = *longitude;
  if (auto alt = gps.find(6); alt != gps.end()) {
    m.altitude = tiff.Number(alt->second);
    if (m.altitude) {
      auto ref = gps.find(5);
      // A reference value of 1 means below sea level; an absent number does not compare equal to
      // 1.0.
      if (ref != gps.end() && tiff.Number(ref->second) == 1.0) m.altitude = -*m.altitude;
    }
  }
}

}  // namespace

std::optional<std::string> exifPayload(std::string_view b) {
  // Twelve bytes are enough for all the signature tests below, so none of them has to check the
  // length again.
  if (b.size() < 12) return std::nullopt;
  if (b.substr(0, 4) == std::string_view("II*\0", 4) ||
      b.substr(0, 4) == std::string_view("MM\0*", 4)) {
    return std::string(b);
  }
  if (uint8_t(b[0]) == 0xFF && uint8_t(b[1]) == 0xD8) return FromJpeg(b);
  if (b.substr(0, 8) == "\x89PNG\r\n\x1a\n") return FromPng(b);
  if (b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return FromWebp(b);
  if (b.substr(4, 4) == "ftyp") return FromHeif(b);
  return std::nullopt;
}

Metadata metadataFromExif(std::string_view block) {
  Tiff tiff(block);
  uint32_t first = 0;
  if (!tiff.Header(first)) return {};
  auto main = tiff.ReadDirectory(first);
  if (!main) return {};
  try {
    // Follows a pointer tag to its sub-directory. A missing pointer or one that leads outside the
    // block gives an empty directory, so the other tags can still be read.
    auto sub = [&](uint16_t pointer) -> Directory {
      auto it = main->find(pointer);
      if (it == main->end()) return {};
      auto offset = tiff.Number(it->second);
      // The number is a double, so its range must be checked before the cast to uint32_t.
      if (!offset || *offset < 0 || *offset > 0xFFFFFFFFu) return {};
      return tiff.ReadDirectory(uint32_t(*offset)).value_or(Directory());
    };
    Directory exif = sub(0x8769);
    Directory gps = sub(0x8825);
    // The EXIF sub-directory's value wins over the main directory's.
    auto find = [&](uint16_t tag) -> const Entry* {
      // The choice goes by presence alone: an EXIF entry of an unusable type still hides the main
      // one.
      if (auto it = exif.find(tag); it != exif.end()) return &it->second;
      if (auto it = main->find(tag); it != main->end()) return &it->second;
      return nullptr;
    };
    auto text = [&](uint16_t tag) {
      const Entry* e = find(tag);
      return e ? tiff.Text(*e) : "";
    };
    auto number = [&](uint16_t tag) -> std::optional<double> {
      const Entry* e = find(tag);
      return e ? tiff.Number(*e) : std::nullopt;
    };

    Metadata m;
    m.make = text(0x010F);
    m.camera = text(0x0110);
    m.lens = text(0xA434);
    m.captured = CaptureTime(text(0x9003));
    // An offset has no meaning without a time, so it is read only when captured was accepted.
    if (!m.captured.empty()) m.offset = text(0x9011);
    m.iso = number(0x8827);
    m.aperture = number(0x829D);
    m.exposure = number(0x829A);
    m.focal_length = number(0x920A);
    m.focal_length35 = number(0xA405);
    if (auto o = number(0x0112)) m.orientation = int64_t(*o);
    // The lowest bit tells whether the flash fired: 25 is odd and gives true, 16 gives false.
    if (auto f = number(0x9209)) m.flash = (int64_t(*f) & 1) != 0;
    if (auto wb = number(0xA403)) m.white_balance = int64_t(*wb);
    ReadGps(tiff, gps, m);
    return m;
  } catch (const Breakdown&) {
    return {};
  }
}

Metadata readMetadata(std::string_view bytes) {
  auto block = exifPayload(bytes);
  if (!block) return {};
  return metadataFromExif(*block);
}

}  // namespace vellora::media
