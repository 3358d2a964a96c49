/*
 * Tests decoding from bytes to pixels and metadata: the size limit, damaged JPEGs, the choice of
 * decoder, orientation, reduced-scale decoding and use from many threads. Small GIF, PNG and HEIC
 * files are built in memory by the helpers here, byte by byte where a header must lie about its
 * size. The other tests read a corpus directory and fail at once when it is missing. Expected
 * error texts are compared exactly in several places, so rewording a decoder's message breaks
 * them.
 */
#include "internal/media/decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <thread>

#include "internal/media/original.h"
#include "internal/media/preview.h"
#include "internal/media/test_images.h"

namespace vellora::media {
namespace {

namespace fs = std::filesystem;
using testing::CorpusDir;

// A GIF whose logical screen has the size, holding one 1×1 frame.
std::string GifWithScreen(int width, int height) {
  std::string g = "GIF89a";
  // GIF stores sizes as 16-bit little-endian numbers: 8000 is 0x1F40 and becomes the bytes 40 1F.
  g += char(width & 0xFF), g += char(width >> 8), g += char(height & 0xFF), g += char(height >> 8);
  g += std::string("\x80\x00\x00", 3);  // global colour table of 2 entries
  g += std::string("\xFF\x00\x00\x00\x00\xFF", 6);
  g += std::string("\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10);  // 1×1 frame at 0,0
  g += std::string("\x02\x02\x44\x01\x00", 5);                       // LZW data: index 0
  g += "\x3B";
  return g;
}

// The CRC-32 that PNG chunks carry, computed bit by bit. The mask 0 - (crc & 1) is all ones when
// the low bit is set and zero otherwise, so the polynomial is applied without a branch.
uint32_t Crc32(std::string_view data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// A PNG with a header and no pixels: enough for the size probe.
std::string PngHeaderOnly(uint32_t width, uint32_t height) {
  std::string chunk = "IHDR";
  for (uint32_t v : {width, height}) {
    // PNG numbers are big-endian, so the highest byte goes first.
    chunk += char(v >> 24), chunk += char(v >> 16), chunk += char(v >> 8), chunk += char(v);
  }
  // Bit depth 8 and colour type 6 (RGBA), then default compression and filter and no interlacing.
  chunk += std::string("\x08\x06\x00\x00\x00", 5);
  // The checksum covers the chunk's type and data but not its length, so it is taken before the
  // length is put in front.
  uint32_t crc = Crc32(chunk);
  std::string p = "\x89PNG\r\n\x1A\n";
  // The length 13 counts the data alone: two 4-byte sizes and the five bytes after them.
  p += std::string("\x00\x00\x00\x0D", 4) + chunk;
  p += char(crc >> 24), p += char(crc >> 16), p += char(crc >> 8), p += char(crc);
  // The probe reads up to the first image data chunk; its data never comes.
  crc = Crc32("IDAT");
  p += std::string("\x00\x00\x00\x00IDAT", 8);
  p += char(crc >> 24), p += char(crc >> 16), p += char(crc >> 8), p += char(crc);
  return p;
}

// The limit is inclusive: 8000 × 6000 is exactly 48,000,000 pixels and passes, while one more row
// gives 48,008,000 and is refused. A zero width gets the same message.
TEST(DecodeTest, ThePixelLimitIsCheckedBeforeDecoding) {
  auto fits = Decode(GifWithScreen(8000, 6000), "limit.gif");
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->metadata.width, 8000);
  EXPECT_EQ(fits->metadata.height, 6000);

  // A small screen around a huge first frame.
  std::string big_frame = GifWithScreen(10, 10);
  // Rewrites the frame descriptor to claim 65535 × 65535, so a check of the 10 × 10 screen alone
  // would let it through.
  big_frame.replace(big_frame.find(std::string("\x2C\x00\x00\x00\x00\x01\x00\x01\x00", 9)), 9,
                    std::string("\x2C\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 9));
  // The 100000 × 100000 case has 10,000,000,000 pixels, more than 32 bits can count, so a product
  // taken in int would overflow.
  for (const std::string& bytes : {GifWithScreen(8000, 6001), GifWithScreen(0, 10), big_frame,
                                   PngHeaderOnly(8000, 6001), PngHeaderOnly(100000, 100000)}) {
    auto refused = Decode(bytes, "bomb.png");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "image exceeds the 48 MP decode limit");
  }
}

// The refusal comes from the JPEG progress monitor, which raises its error once the scan number
// passes 1000.
TEST(DecodeTest, AJpegWithThousandsOfScansIsRefused) {
  std::string jpeg = testing::ManyScanJpeg(32, 16);
  auto decoded = Decode(jpeg, "scans.jpg");
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().message(), "jpeg: too many progressive scans");
}

TEST(DecodeTest, AJpegWithoutScanDataIsUnreadable) {
  std::vector<uint8_t> rgb(64 * 48 * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 7);
  std::string jpeg = testing::EncodeJpeg(64, 48, rgb);
  size_t sos = jpeg.find("\xFF\xDA");
  ASSERT_NE(sos, std::string::npos);
  // The scan header's length is big-endian and includes its own two bytes, so the entropy-coded
  // data starts at sos + 2 + length. A length of 12 puts it at sos + 14.
  size_t data = sos + 2 + ((uint8_t(jpeg[sos + 2]) << 8) | uint8_t(jpeg[sos + 3]));
  std::string headers = jpeg.substr(0, data);
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;  // nullptr: decodes
  } cases[] = {
      {"headers only", headers, "jpeg: Premature end of JPEG file"},
      {"headers and the end marker", headers + "\xFF\xD9",
       "jpeg: Corrupt JPEG data: premature end of data segment"},
      // A cut-off scan still gives the rows it has.
      {"half of the scan", jpeg.substr(0, data + (jpeg.size() - data) / 2), nullptr},
      {"whole", jpeg, nullptr},
  };
  // Both refused cases have no scan data, but libjpeg warns of them in different words, and the
  // first warning becomes the error.
  for (const Case& c : cases) {
    auto decoded = Decode(c.bytes, "x.jpg");
    if (!c.message) {
      ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().message();
      EXPECT_EQ(decoded->metadata.width, 64) << c.name;
    } else {
      ASSERT_FALSE(decoded) << c.name;
      EXPECT_EQ(decoded.error().message(), c.message) << c.name;
    }
  }
}

// A PNG named .jpg still decodes by its content, whereas a .heic name sends even JPEG bytes to the
// HEIF decoder. Content that matches nothing fails as an unknown format.
TEST(DecodeTest, TheExtensionOrTheContentChoosesTheDecoder) {
  std::vector<uint8_t> rgba(4 * 4 * 4, 200);
  std::string png = testing::EncodePng(4, 4, rgba);
  std::string jpeg = testing::EncodeJpeg(4, 4, std::vector<uint8_t>(4 * 4 * 3, 100));

  auto png_named_jpg = Decode(png, "photo.jpg");
  ASSERT_TRUE(png_named_jpg) << png_named_jpg.error().message();
  EXPECT_EQ(png_named_jpg->metadata.width, 4);

  auto jpeg_named_heic = Decode(jpeg, "photo.heic");
  ASSERT_FALSE(jpeg_named_heic);
  EXPECT_THAT(jpeg_named_heic.error().message(), ::testing::StartsWith("heif: "));

  auto unknown = Decode("not an image at all", "photo.jpg");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "image: unknown format");
  EXPECT_FALSE(Decode("", "photo.png"));
}

// The mean absolute difference per channel of two same-sized images.
double MeanDifference(const Image& a, const Image& b) {
  double sum = 0;
  // Indexes b by a's length, so the caller must have checked that the sizes match.
  for (size_t i = 0; i < a.rgba.size(); ++i) sum += std::abs(int(a.rgba[i]) - int(b.rgba[i]));
  return sum / double(a.rgba.size());
}

// File 1 of each set serves as the reference. The others, including code 0, which is not a valid
// EXIF orientation, must look the same once turned upright.
TEST(DecodeTest, EveryOrientationOfTheCorpusDecodesUpright) {
  std::string corpus = CorpusDir();
  ASSERT_FALSE(corpus.empty()) << testing::kMissingCorpus;
  for (std::string set : {"Landscape", "Portrait"}) {
    auto reference = Decode(ReadFileForTest(corpus + "/orientation/" + set + "_1.jpg"), "x.jpg");
    ASSERT_TRUE(reference);
    Image upright = reference->image.Upright();
    for (int code = 0; code <= 8; ++code) {
      std::string name = set + "_" + std::to_string(code) + ".jpg";
      auto decoded = Decode(ReadFileForTest(corpus + "/orientation/" + name), name);
      ASSERT_TRUE(decoded) << name << ": " << decoded.error().message();
      EXPECT_EQ(decoded->metadata.width, decoded->image.Width()) << name;
      EXPECT_EQ(decoded->metadata.height, decoded->image.Height()) << name;
      Image turned = decoded->image.Upright();
      // The sizes are asserted, not just expected, because MeanDifference below would otherwise
      // read past the smaller image.
      ASSERT_EQ(turned.width, upright.width) << name;
      ASSERT_EQ(turned.height, upright.height) << name;
      // The files are separately compressed JPEGs, so equal pixels cannot be demanded; a mean
      // difference below 6 of 255 levels passes, while a wrongly turned picture should differ far
      // more.
      EXPECT_LT(MeanDifference(turned, upright), 6.0) << name;
    }
  }
}

// Decodes the same file at full and at reduced scale. The metadata must be equal, the pixels
// fewer, and the previews made from both of the same size.
TEST(DecodeTest, ReducedScaleDecodingKeepsTheFullSizeInTheMetadata) {
  std::string corpus = CorpusDir();
  ASSERT_FALSE(corpus.empty()) << testing::kMissingCorpus;
  std::string bytes = ReadFileForTest(corpus + "/orientation/Portrait_6.jpg");
  auto full = Decode(bytes, "p.jpg");
  auto reduced = Decode(bytes, "p.jpg", {.preview_edge = 32});
  ASSERT_TRUE(full && reduced);
  EXPECT_EQ(reduced->metadata, full->metadata);
  EXPECT_LT(reduced->image.Width(), full->image.Width());
  // The reduced picture keeps at least twice the preview edge on its longer side, 2 × 32 = 64, so
  // the preview is still made by shrinking.
  EXPECT_GE(std::max(reduced->image.Width(), reduced->image.Height()), 64);
  auto a = Preview(*full, 32), b = Preview(*reduced, 32);
  ASSERT_TRUE(a && b);
  int aw, ah, bw, bh;
  testing::DecodeJpegRgb(*a, aw, ah);
  testing::DecodeJpegRgb(*b, bw, bh);
  EXPECT_EQ(aw, bw);
  EXPECT_EQ(ah, bh);
}

// A HEIC made by libheif's encoder with an EXIF block saying orientation 6.
std::string HeicWithExifOrientation6(int width, int height) {
  heif_context* ctx = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  // Without an HEVC encoder the result is empty, which the test takes as a reason to skip.
  if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code != 0) {
    heif_context_free(ctx);
    return {};
  }
  heif_image* image = nullptr;
  heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
  heif_image_add_plane(image, heif_channel_interleaved, width, height, 8);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  for (int y = 0; y < height; ++y) {
    // x counts bytes, not pixels: at width 64 a row has 192 bytes, of which the first 96 are dark
    // and the rest bright. Rows start at multiples of the stride, which may exceed 192.
    for (int x = 0; x < width * 3; ++x)
      plane[y * stride + x] = uint8_t(x < width * 3 / 2 ? 20 : 230);
  }
  heif_image_handle* handle = nullptr;
  heif_encoder_set_lossy_quality(encoder, 80);
  heif_context_encode_image(ctx, image, encoder, nullptr, &handle);
  // A big-endian TIFF block: one entry, Orientation (0112) SHORT 6.
  std::string tiff("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 26);
  // The EXIF block belongs to an encoded image, so it is added after encoding has given the handle
  // and before the file is written. Its 26 bytes are an 8-byte header, a 2-byte count, one 12-byte
  // entry and a 4-byte end offset.
  heif_context_add_exif_metadata(ctx, handle, tiff.data(), int(tiff.size()));
  std::string out;
  heif_writer writer;
  writer.writer_api_version = 1;
  // The lambda captures nothing, so it converts to the C callback libheif wants; the output string
  // travels through the user pointer instead.
  writer.write = [](heif_context*, const void* data, size_t size, void* user) {
    static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
  };
  heif_context_write(ctx, &writer, &out);
  heif_image_handle_release(handle);
  heif_image_release(image);
  heif_encoder_release(encoder);
  heif_context_free(ctx);
  return out;
}

// Orientation 6 means a quarter turn, so applying it to the pixels would give 32 × 64. The tag
// must still be reported while the decoded image stays 64 × 32.
TEST(DecodeTest, HeicOrientationIsNotAppliedTwice) {
  std::string heic = HeicWithExifOrientation6(64, 32);
  if (heic.empty()) GTEST_SKIP() << "no HEVC encoder";
  auto decoded = Decode(heic, "phone.heic");
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->metadata.orientation, 6);
  EXPECT_EQ(decoded->image.Width(), 64);
  EXPECT_EQ(decoded->image.Height(), 32);
  EXPECT_EQ(decoded->metadata.width, 64);
}

// Each file is decoded at full size and at thumbnail scale. A failure is acceptable if it carries
// a message, but whatever decodes must also yield a preview.
TEST(DecodeTest, EveryCorpusFileDecodesOrFailsWithAMessage) {
  std::string corpus = CorpusDir();
  ASSERT_FALSE(corpus.empty()) << testing::kMissingCorpus;
  int decoded = 0, failed = 0;
  for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
    if (!entry.is_regular_file()) continue;
    std::string path = entry.path();
    std::string bytes = ReadFileForTest(path);
    for (int edge : {0, kThumbnailEdge}) {
      auto result = Decode(bytes, path, {.preview_edge = edge});
      if (!result) {
        EXPECT_FALSE(result.error().message().empty()) << path;
        ++failed;
        continue;
      }
      ++decoded;
      auto preview = Preview(*result, kThumbnailEdge);
      EXPECT_TRUE(preview) << path;
    }
  }
  // Keeps the test from passing on a nearly empty corpus. It counts decodes, so one file can add
  // two.
  EXPECT_GT(decoded, 100);
  RecordProperty("decoded", decoded);
  RecordProperty("failed", failed);
}

// The expected results are computed on one thread first. The workers then just read the shared
// vectors, which therefore need no lock, and count differences in an atomic.
TEST(DecodeTest, ManyThreadsDecodeAtOnceWithTheSameResults) {
  std::string corpus = CorpusDir();
  ASSERT_FALSE(corpus.empty()) << testing::kMissingCorpus;
  // One file of each kind, plus damaged ones, decoded on eight threads at once.
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
    std::string ext = Extension(entry.path().string());
    if (entry.is_regular_file() && (ext == ".tiff" || ext == ".heif" ||
                                    entry.path().string().find("invalid") != std::string::npos ||
                                    entry.path().string().find("/gps/") != std::string::npos)) {
      files.push_back(entry.path());
    }
  }
  std::vector<uint8_t> rgba(8 * 8 * 4, 90);
  std::string png = testing::EncodePng(8, 8, rgba);
  std::vector<std::string> bytes;
  std::vector<std::string> expected;
  for (const std::string& f : files) {
    bytes.push_back(ReadFileForTest(f));
    auto d = Decode(bytes.back(), f);
    // A damaged file is compared by its error text, which would show one thread's error leaking
    // into another's result.
    expected.push_back(d ? MetadataJson(d->metadata) : d.error().message());
  }
  // files, bytes and expected run in parallel by index, so each must grow together with the
  // others.
  bytes.push_back(png), files.push_back("x.png");
  expected.push_back(MetadataJson(Decode(png, "x.png")->metadata));
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (size_t round = 0; round < 2; ++round) {
        // Each thread goes once round the list from its own starting point, so different files are
        // decoded at the same moment. With 5 entries thread 7 starts at 2 and visits 2, 3, 4, 0,
        // 1.
        for (size_t i = size_t(t) % bytes.size(), n = 0; n < bytes.size();
             ++n, i = (i + 1) % bytes.size()) {
          // Odd threads decode at reduced scale; the expected text still holds because the
          // metadata describes the full size.
          auto d = Decode(bytes[i], files[i], {.preview_edge = t % 2 ? kThumbnailEdge : 0});
          std::string got = d ? MetadataJson(d->metadata) : d.error().message();
          if (got != expected[i]) ++mismatches;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace vellora::media
