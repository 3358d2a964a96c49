#include "internal/media/ingest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "internal/base/test_dir.h"
#include "internal/media/digest.h"
#include "internal/media/preview.h"
#include "internal/media/test_images.h"

namespace vellora::media {
namespace {

// A JPEG through libjpeg of `components` channels (1 grey, 3 RGB, 4 CMYK
// written inverted, as Adobe's programs write it), progressive or not.
std::string Encoded(int width, int height, int components, bool progressive) {
  return testing::LibjpegEncode(
      width, height, components,
      [&](jpeg_compress_struct& cinfo) {
        jpeg_set_quality(&cinfo, 90, TRUE);
        if (progressive) jpeg_simple_progression(&cinfo);
      },
      [&](int y, std::vector<uint8_t>& row) {
        // Bands that differ across and down, so that a turned or mirrored
        // picture, or one of other colours, differs from this one.
        for (int x = 0; x < width; ++x) {
          for (int c = 0; c < components; ++c)
            row[size_t(x * components + c)] =
                uint8_t((x / 40 + y / 25) % 2 ? 200 - 50 * c : 40 + 60 * c);
        }
      });
}

std::string Photo(int width, int height) {
  std::vector<uint8_t> rgb(size_t(width) * height * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 7);
  return testing::EncodeJpeg(width, height, rgb);
}

// What each way of taking a file in gives: the digest always (once read),
// metadata and a thumbnail when one is made, the picture when kept, and a
// refusal before decoding when the bytes are not the expected ones.
TEST(IngestTest, GivesWhatTheOptionsAskFor) {
  TestDir dir;
  const std::string path = dir / "a.jpg", bytes = Photo(1200, 800);
  std::ofstream(path, std::ios::binary) << bytes;
  const std::string digest = SHA(bytes), other = SHA("other");
  struct Case {
    const char* name;
    IngestOptions options;
    std::string error;  // empty: succeeds
    bool thumbnail, picture;
    int picture_long_side;
  } cases[] = {
      {"import", {}, "", true, false, 0},
      {"digest only", {.thumbnail_edge = 0}, "", false, false, 0},
      {"picture for a model",
       {.thumbnail_edge = 0, .keep_picture = true, .decode_edge = 224},
       "",
       false,
       true,
       450},
      {"full picture", {.thumbnail_edge = 0, .keep_picture = true}, "", false, true, 1200},
      {"checked and kept",
       {.keep_picture = true, .decode_edge = 224, .expected_digest = digest},
       "",
       true,
       true,
       450},
      {"other bytes",
       {.keep_picture = true, .expected_digest = other, .mismatch = "original changed"},
       "original changed",
       false,
       false,
       0},
      {"no digest recorded",
       {.expected_digest = "", .mismatch = "original changed"},
       "original changed",
       false,
       false,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IngestedOriginal out;
    Status s = Ingest(Context(), path, c.options, out);
    EXPECT_EQ(s ? "" : s.error().message(), c.error);
    EXPECT_EQ(out.info.size, int64_t(bytes.size()));
    EXPECT_EQ(out.digest, digest);
    EXPECT_EQ(!out.thumbnail.empty(), c.thumbnail);
    EXPECT_EQ(out.picture.has_value(), c.picture);
    const bool decoded = s && (c.thumbnail || c.picture);
    EXPECT_EQ(out.metadata.width, decoded ? 1200 : 0);
    EXPECT_EQ(out.metadata.height, decoded ? 800 : 0);
    if (c.thumbnail) {
      auto thumb = Decode(out.thumbnail, "t.jpg");
      ASSERT_TRUE(thumb);
      EXPECT_EQ(thumb->image.Width(), kThumbnailEdge);
    }
    if (out.picture) {
      EXPECT_EQ(out.picture->image.Width(), c.picture_long_side);
    }
  }
}

// A thumbnail alone is made from a decode at the smallest reduced scale it
// allows; it has the size, orientation and colours of the thumbnail of the
// fully decoded picture, whatever the kind of JPEG.
TEST(IngestTest, AThumbnailFromAReducedDecodeIsTheFullPicturesThumbnail) {
  const std::string corpus = testing::CorpusDir();
  ASSERT_FALSE(corpus.empty()) << testing::kMissingCorpus;
  // The mean difference allowed, of 255: a turned, mirrored or discoloured
  // thumbnail differs by tens. The bands of the made pictures, a few
  // thumbnail pixels wide, differ more than a photo's scene does.
  struct Case {
    const char* name;
    std::string bytes;
    double limit;
  } cases[] = {
      {"orientation 6", ReadFileForTest(corpus + "/orientation/Portrait_6.jpg"), 3},
      {"orientation 5", ReadFileForTest(corpus + "/orientation/Landscape_5.jpg"), 3},
      {"orientation 8", ReadFileForTest(corpus + "/orientation/Landscape_8.jpg"), 3},
      {"progressive", Encoded(2400, 1600, 3, true), 10},
      {"greyscale", Encoded(1000, 2600, 1, false), 10},
      {"CMYK", Encoded(2000, 1500, 4, false), 10},
      {"progressive CMYK", Encoded(1500, 2000, 4, true), 10},
  };
  TestDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty());
    const std::string path = dir / "photo.jpg";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    IngestedOriginal out;
    ASSERT_TRUE(Ingest(Context(), path, {}, out));

    auto full = Decode(c.bytes, path);
    ASSERT_TRUE(full);
    auto reduced = Decode(c.bytes, path, {.preview_edge = kThumbnailEdge, .only_preview = true});
    ASSERT_TRUE(reduced);
    // The reduced scale is in use: the longer side shrinks, down to no less
    // than the thumbnail's edge.
    const int longer = std::max(reduced->image.Width(), reduced->image.Height());
    EXPECT_LT(longer, std::max(full->image.Width(), full->image.Height()) / 2);
    EXPECT_GE(longer, kThumbnailEdge);
    EXPECT_EQ(out.metadata, full->metadata);

    auto expected = Preview(*full, kThumbnailEdge);
    ASSERT_TRUE(expected);
    int w = 0, h = 0, ew = 0, eh = 0;
    const std::vector<uint8_t> got = testing::DecodeJpegRgb(out.thumbnail, w, h);
    const std::vector<uint8_t> want = testing::DecodeJpegRgb(*expected, ew, eh);
    ASSERT_EQ(w, ew);
    ASSERT_EQ(h, eh);
    EXPECT_EQ(std::max(w, h), kThumbnailEdge);
    double difference = 0;
    for (size_t i = 0; i < got.size(); ++i) difference += std::abs(int(got[i]) - int(want[i]));
    EXPECT_LT(difference / double(got.size()), c.limit);
  }
}

// A file that cannot be read leaves the digest empty; one that does not
// decode keeps its digest, for the record of an unreadable photo.
TEST(IngestTest, AFailureKeepsWhatWasLearntBeforeIt) {
  TestDir dir;
  const std::string broken = dir / "broken.jpg";
  std::ofstream(broken, std::ios::binary) << "not a picture";
  IngestedOriginal out;
  Status s = Ingest(Context(), broken, {}, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "image: unknown format");
  EXPECT_EQ(out.digest, SHA("not a picture"));
  EXPECT_EQ(out.info.size, 13);

  IngestedOriginal missing;
  ASSERT_FALSE(Ingest(Context(), dir / "missing.jpg", {}, missing));
  EXPECT_TRUE(missing.digest.empty());

  CancelScope scope;
  scope.Cancel();
  IngestedOriginal cancelled;
  Status stopped = Ingest(scope.context(), broken, {}, cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().IsCancelled());
}

}  // namespace
}  // namespace vellora::media
