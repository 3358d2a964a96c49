/*
 * Tests the EXIF reader on blocks built in memory, on small hand-made containers and on photos
 * from a corpus. Block turns lists of Field into a little-endian TIFF block, which goes to
 * metadataFromExif directly or is wrapped as JPEG, PNG or WebP for readMetadata. Most expectations
 * are whole JSON texts, so a field that appears when it should be absent fails a case just as a
 * wrong value does. The corpus test runs through Decode and needs the sample files on disk.
 */
#include "internal/media/exif.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "internal/media/decode.h"
#include "internal/media/metadata.h"
#include "internal/media/test_images.h"

namespace vellora::media {
namespace {

// ---- A little-endian TIFF block builder for crafted EXIF.

struct Field {
  // Count and type are written out as given, not derived from data, so a case can state a count
  // that does not match its bytes.
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  std::string data;  // count values, encoded
};

// The explicit char casts keep the low byte of each shift; without them the braces would reject
// the narrowing.
std::string Le16(uint32_t v) { return {char(v), char(v >> 8)}; }
std::string Le32(uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

// The terminating NUL is part of the value and is counted, as TIFF asks for: "Found" has a count
// of 6.
Field Ascii(uint16_t tag, std::string text) {
  text += '\0';
  return {tag, 2, uint32_t(text.size()), text};
}
Field Short(uint16_t tag, uint16_t v) { return {tag, 3, 1, Le16(v)}; }
// Each pair is a numerator and a denominator, 8 bytes together, so even one rational is too long
// for the entry's own field.
Field Rational(uint16_t tag, std::vector<std::pair<uint32_t, uint32_t>> values) {
  std::string data;
  for (auto [n, d] : values) data += Le32(n) + Le32(d);
  return {tag, 5, uint32_t(values.size()), data};
}

// Negative numbers are stored as their two's complement bits, which RationalAt turns back through
// int32_t.
Field SRational(uint16_t tag, std::vector<std::pair<int32_t, int32_t>> values) {
  std::string data;
  for (auto [n, d] : values) data += Le32(uint32_t(n)) + Le32(uint32_t(d));
  return {tag, 10, uint32_t(values.size()), data};
}

// The directories of one block. The thumbnail list becomes the second directory in the chain,
// linked from the main one, and not a sub-directory behind a tag.
struct Block {
  std::vector<Field> main = {}, exif = {}, gps = {}, thumbnail = {};

  // Works in two passes, since the main directory comes first yet has to hold the offsets of those
  // after it. The first pass computes sizes and positions, the second writes the bytes; both must
  // agree on the layout of count, entries, next offset and long values.
  std::string Build() const {
    std::vector<std::vector<Field>> dirs = {main, exif, gps, thumbnail};
    std::vector<uint32_t> offsets(4, 0);
    // Pointer entries take 12 bytes each and nothing more, because their 4-byte offsets fit
    // inline.
    auto size_of = [](const std::vector<Field>& d, size_t pointers) {
      size_t n = d.size() + pointers, extra = 0;
      for (const Field& f : d) extra += f.data.size() > 4 ? f.data.size() : 0;
      return 2 + 12 * n + 4 + extra;
    };
    // The pointers are counted before they exist, as they enlarge the main directory and so move
    // everything behind it. With no main fields and one EXIF list, main takes 2 + 12 + 4 = 18
    // bytes and the EXIF directory starts at 8 + 18 = 26.
    size_t main_pointers = (exif.empty() ? 0 : 1) + (gps.empty() ? 0 : 1);
    uint32_t at = 8;
    for (size_t i = 0; i < 4; ++i) {
      // Empty directories are left out, except the main one, which the header always points to.
      // The same test stands in the second loop and must match, or the offsets would be wrong.
      if (i > 0 && dirs[i].empty()) continue;
      offsets[i] = at;
      at += uint32_t(size_of(dirs[i], i == 0 ? main_pointers : 0));
    }
    std::vector<Field> first = main;
    if (!exif.empty()) first.push_back({0x8769, 4, 1, Le32(offsets[1])});
    if (!gps.empty()) first.push_back({0x8825, 4, 1, Le32(offsets[2])});
    dirs[0] = first;
    std::string out = std::string("II*\0", 4) + Le32(8);
    for (size_t i = 0; i < 4; ++i) {
      if (i > 0 && dirs[i].empty()) continue;
      std::string entries, extra;
      // Where this directory's long values begin: behind the count, the entries and the next
      // offset. For the single text "Found" that is 8 + 2 + 12 + 4 = 26, and the block ends after
      // 32 bytes.
      uint32_t data_at = offsets[i] + 2 + 12 * uint32_t(dirs[i].size()) + 4;
      for (const Field& f : dirs[i]) {
        entries += Le16(f.tag) + Le16(f.type) + Le32(f.count);
        // Short values are padded to fill the 4-byte field. This goes by the real data size, so a
        // false count does not change the layout.
        if (f.data.size() <= 4) {
          entries += f.data + std::string(4 - f.data.size(), '\0');
        } else {
          entries += Le32(data_at + uint32_t(extra.size()));
          extra += f.data;
        }
      }
      // The main directory links to the thumbnail here; for the others 0 ends the chain. The
      // reader never follows this link, which the thumbnail case relies on.
      uint32_t next = (i == 0 && !thumbnail.empty()) ? offsets[3] : 0;
      out += Le16(uint32_t(dirs[i].size())) + entries + Le32(next) + extra;
    }
    return out;
  }
};

std::string Json(const Metadata& m) { return MetadataJson(m); }

TEST(ExifTest, FieldRules) {
  // Each case feeds one block straight to metadataFromExif, so width and height remain 0 in the
  // expected JSON. In the last case a count of 400 makes the reader take the bytes "abcd" for an
  // offset, which lies far past the end; the valid make is lost along with it.
  struct Case {
    const char* name;
    Block block;
    const char* json;
  } cases[] = {
      {"texts and numbers",
       {.main = {Ascii(0x010F, "  Canon\0junk"), Ascii(0x0110, "EOS <R5> & co"), Short(0x0112, 6)},
        .exif = {Ascii(0xA434, "RF24-105mm"), Ascii(0x9003, "2023:05:01 14:03:22"),
                 Ascii(0x9011, "+02:00"), Short(0x8827, 400), Rational(0x829D, {{56, 10}}),
                 Rational(0x829A, {{1, 250}}), Rational(0x920A, {{50, 1}}), Short(0xA405, 80),
                 Short(0x9209, 25), Short(0xA403, 0)}},
       R"({"width":0,"height":0,"orientation":6,"make":"Canon","camera":"EOS \u003cR5\u003e \u0026 co","lens":"RF24-105mm","captured":"2023-05-01T14:03:22","offset":"+02:00","iso":400,"aperture":5.6,"exposure":0.004,"focalLength":50,"focalLength35":80,"flash":true,"whiteBalance":0})"},
      {"unset clock drops captured and offset",
       {.exif = {Ascii(0x9003, "0000:00:00 00:00:00"), Ascii(0x9011, "+02:00")}},
       R"({"width":0,"height":0})"},
      {"fractional seconds are dropped",
       {.exif = {Ascii(0x9003, "2020:02:29 23:59:59.123")}},
       R"({"width":0,"height":0,"captured":"2020-02-29T23:59:59"})"},
      {"impossible date",
       {.exif = {Ascii(0x9003, "2021:02:30 10:00:00")}},
       R"({"width":0,"height":0})"},
      {"trailing text",
       {.exif = {Ascii(0x9003, "2021:02:03 10:00:00 UTC")}},
       R"({"width":0,"height":0})"},
      {"zero denominator is absent",
       {.exif = {Rational(0x829D, {{0, 0}}), Short(0x8827, 100)}},
       R"({"width":0,"height":0,"iso":100})"},
      {"flash 16 did not fire",
       {.exif = {Short(0x9209, 16)}},
       R"({"width":0,"height":0,"flash":false})"},
      {"exif sub-directory wins over main",
       {.main = {Ascii(0x010F, "Main")}, .exif = {Ascii(0x010F, "Exif")}},
       R"({"width":0,"height":0,"make":"Exif"})"},
      {"thumbnail directory is not the photo's",
       {.main = {Short(0x0112, 1)}, .thumbnail = {Ascii(0x010F, "Thumb"), Short(0x0112, 8)}},
       R"({"width":0,"height":0,"orientation":1})"},
      {"text of another type is empty",
       {.main = {{0x010F, 7, 4, "Sony"}}},
       R"({"width":0,"height":0})"},
      {"a tag without values stops the reading",
       {.main = {Ascii(0x010F, "Canon"), {0x0110, 2, 0, ""}}},
       R"({"width":0,"height":0})"},
      {"a value past the end stops the reading",
       {.main = {Ascii(0x010F, "Canon"), {0x0110, 2, 400, "abcd"}}},
       R"({"width":0,"height":0})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Json(metadataFromExif(c.block.Build())), c.json) << c.name;
}

TEST(ExifTest, GpsRules) {
  // Writes the seconds in hundredths: 1200 over 100 is 12, so the latitude is 52 + 22/60 + 12/3600
  // = 52.37. A den of 0 makes all three denominators zero.
  auto lat = [](uint32_t sec_num, uint32_t den) {
    return Rational(2, {{52, den}, {22, den}, {sec_num, den * 100}});
  };
  // 4 degrees and 53 minutes: 4 + 53/60 = 4.883333.
  auto lon = Rational(4, {{4, 1}, {53, 1}, {0, 1}});
  // An empty latitude means that the position is expected to be dropped. Cases that also carry an
  // altitude show that it is dropped along with the position.
  struct Case {
    const char* name;
    std::vector<Field> gps;
    std::optional<double> latitude, longitude, altitude;
  } cases[] = {
      {"north", {Ascii(1, "N"), lat(1200, 1), Ascii(3, "E"), lon}, 52.37, 4.883333, {}},
      {"south and west", {Ascii(1, "S"), lat(1200, 1), Ascii(3, "W"), lon}, -52.37, -4.883333, {}},
      {"below sea level",
       {Ascii(1, "N"), lat(1200, 1), Ascii(3, "E"), lon, {5, 1, 1, "\x01"}, Rational(6, {{12, 1}})},
       52.37,
       4.883333,
       -12.0},
      {"zero denominators",
       {Ascii(1, "N"), lat(0, 0), Ascii(3, "E"), lon, Rational(6, {{12, 1}})},
       {},
       {},
       {}},
      {"missing reference", {lat(1200, 1), Ascii(3, "E"), lon, Rational(6, {{12, 1}})}, {}, {}, {}},
      {"text coordinates",
       {Ascii(1, "N"), Ascii(2, "52,22,12"), Ascii(3, "E"), Ascii(4, "4;53;0")},
       52.37,
       4.883333,
       {}},
      {"out of range", {Ascii(1, "N"), Rational(2, {{91, 1}}), Ascii(3, "E"), lon}, {}, {}, {}},
      // Signed rationals count as they stand: -52 + 22/60 + 12/3600.
      {"signed rational degrees",
       {Ascii(1, "N"), SRational(2, {{-52, 1}, {22, 1}, {12, 1}}), Ascii(3, "E"), lon},
       -51.63,
       4.883333,
       {}},
      // In text the sign is written once and holds for minutes and seconds.
      {"signed text degrees",
       {Ascii(1, "N"), Ascii(2, "-52,22,12"), Ascii(3, "E"), lon},
       -52.37,
       4.883333,
       {}},
  };
  for (const Case& c : cases) {
    Block block{.gps = c.gps};
    Metadata m = metadataFromExif(block.Build());
    // Presence is compared first, and a mismatch ends the test, because the values are
    // dereferenced below.
    ASSERT_EQ(m.latitude.has_value(), c.latitude.has_value()) << c.name;
    EXPECT_EQ(m.longitude.has_value(), c.longitude.has_value()) << c.name;
    if (c.latitude) {
      EXPECT_NEAR(*m.latitude, *c.latitude, 1e-6) << c.name;
      EXPECT_NEAR(*m.longitude, *c.longitude, 1e-6) << c.name;
    }
    // Compared exactly, without a tolerance: 12 over 1 and its negative are whole numbers that a
    // double holds precisely.
    EXPECT_EQ(m.altitude, c.altitude) << c.name;
  }
}

// PNG lengths are big-endian, unlike everything Block writes.
std::string Be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// Puts the same block into each container and looks only at the make. Finding "Found" shows that
// the block was cut at the right byte, since a shifted start would fail the byte-order check.
TEST(ExifTest, TheBlockIsFoundInEachContainer) {
  std::string tiff = Block{.main = {Ascii(0x010F, "Found")}}.Build();
  std::string exif = std::string("Exif\0\0", 6) + tiff;
  auto segment = [](char marker, const std::string& payload) {
    // The segment length includes its own two bytes. The EXIF payload has 6 + 32 = 38 bytes, so 40
    // is written and FromJpeg takes 40 - 8 = 32 back out.
    size_t n = payload.size() + 2;
    return std::string{'\xFF', marker, char(n >> 8), char(n)} + payload;
  };
  // The two 0xFF bytes between the segments are fill, which the walk has to pass one at a time to
  // reach the second marker.
  std::string jpeg =
      "\xFF\xD8" + segment('\xE0', "JFIF\0....") + "\xFF\xFF" + segment('\xE1', exif) + "\xFF\xD9";
  // The block is intact but lies behind the start of scan, where the walk has already stopped.
  std::string jpeg_after_scan = "\xFF\xD8" + segment('\xDA', "scan") + segment('\xE1', exif);
  // The reader steps over the four bytes after the data without checking them, so any text will do
  // there.
  auto chunk = [](const std::string& type, const std::string& data) {
    return Be32(uint32_t(data.size())) + type + data + "CRC!";
  };
  // The chunks before eXIf take 25 and 18 bytes, so the walk goes from 8 to 33 to 51 and finds the
  // block behind the image data.
  std::string png = "\x89PNG\r\n\x1A\n" + chunk("IHDR", std::string(13, '\0')) +
                    chunk("IDAT", "pixels") + chunk("eXIf", tiff) + chunk("IEND", "");
  auto webp = [&](const std::string& data) {
    std::string c = "EXIF" + Le32(uint32_t(data.size())) + data + (data.size() % 2 ? "\0" : "");
    // A small image chunk comes first, so the walk has to skip it: 12 + 8 + 2 puts the EXIF chunk
    // at byte 22.
    std::string body = "WEBP" + std::string("VP8 ") + Le32(2) + "xx" + c;
    return "RIFF" + Le32(uint32_t(body.size())) + body;
  };
  struct Case {
    const char* name;
    std::string file;
    bool found;
  } cases[] = {
      {"tiff", tiff, true},
      {"jpeg after APP0 and fill bytes", jpeg, true},
      {"jpeg after the start of scan", jpeg_after_scan, false},
      {"png after the image data", png, true},
      {"webp with the Exif prefix", webp(exif), true},
      {"webp without it", webp(tiff), true},
      {"too short", "II*\0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readMetadata(c.file).make, c.found ? "Found" : "") << c.name;
  }
}

// Covers the JSON form alone, without any EXIF. Values that are set to false or 0 must be written,
// while those never set must be missing; the invalid UTF-8 byte in camera comes out as the
// replacement character.
TEST(ExifTest, JsonFormRoundTripsAndIgnoresUnknownKeys) {
  Metadata m;
  m.width = 4000, m.height = 3000, m.camera = "bad\xFF", m.flash = false, m.white_balance = 0;
  m.exposure = 1e-7, m.latitude = 52.37, m.longitude = -4.5, m.altitude = 0;
  std::string json = MetadataJson(m);
  EXPECT_EQ(
      json,
      R"({"width":4000,"height":3000,"camera":"bad\ufffd","exposure":1e-7,"flash":false,"whiteBalance":0,"latitude":52.37,"longitude":-4.5,"altitude":0})");
  // The unknown key is skipped without failing the parse, and a key that is not given leaves its
  // field absent.
  auto back = ParseMetadata(R"({"width":4000,"height":3000,"novel":[1,2],"flash":false})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->flash, false);
  EXPECT_FALSE(back->iso);
  // With only a size set, no other key may show up.
  Metadata plain;
  plain.width = 10, plain.height = 20;
  EXPECT_EQ(MetadataJson(plain), R"({"width":10,"height":20})");
}

// Unlike the crafted blocks, these go through Decode, so width and height are real. Numbers are
// compared as printed text, so even the last digit counts: an exposure of 1/160 has to read
// 0.00625.
TEST(ExifTest, CorpusPhotosGiveTheirCameraValues) {
  std::string corpus = testing::CorpusDir();
  ASSERT_FALSE(corpus.empty()) << testing::kMissingCorpus;
  struct Case {
    const char* file;
    const char* json;
  } cases[] = {
      {"exif-samples/jpg/Canon_40D.jpg",
       R"({"width":100,"height":68,"orientation":1,"make":"Canon","camera":"Canon EOS 40D","captured":"2008-05-30T15:56:01","iso":100,"aperture":7.1,"exposure":0.00625,"focalLength":135,"flash":true,"whiteBalance":0})"},
      {"exif-samples/jpg/exif-org/nikon-e950.jpg",
       R"({"width":800,"height":600,"orientation":1,"make":"NIKON","camera":"E950","captured":"2001-04-06T11:51:40","iso":80,"aperture":5.5,"exposure":0.012987012987012988,"focalLength":12.8,"flash":false})"},
      {"exif-samples/jpg/gps/DSCN0010.jpg",
       R"({"width":640,"height":480,"orientation":1,"make":"NIKON","camera":"COOLPIX P6000","captured":"2008-10-22T16:28:39","iso":64,"aperture":5.9,"exposure":0.013333333333333334,"focalLength":24,"focalLength35":112,"flash":false,"whiteBalance":0,"latitude":43.46744833333334,"longitude":11.885126666663888})"},
      {"exif-samples/heic/mobile/iphone_13_pro_max.HEIC",
       R"({"width":3024,"height":4032,"orientation":6,"make":"Apple","camera":"iPhone 13 Pro Max","lens":"iPhone 13 Pro Max back triple camera 5.7mm f/1.5","captured":"2022-02-16T12:55:41","offset":"+01:00","iso":250,"aperture":1.5,"exposure":0.016666666666666666,"focalLength":5.7,"focalLength35":26,"flash":false,"whiteBalance":0})"},
  };
  for (const Case& c : cases) {
    std::string bytes = ReadFileForTest(corpus + "/" + c.file);
    auto decoded = Decode(bytes, c.file, {.preview_edge = 288});
    // Stops the test on a file that fails to decode, before the result is dereferenced below.
    ASSERT_TRUE(decoded) << c.file << ": " << decoded.error().message();
    EXPECT_EQ(MetadataJson(decoded->metadata), c.json) << c.file;
  }
}

}  // namespace
}  // namespace vellora::media
