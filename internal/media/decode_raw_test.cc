#include "internal/media/decode_raw.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/media/decode_budget.h"
#include "internal/media/test_images.h"
#include "internal/media/testing/dng_writer.h"

namespace vellora::media {
namespace {

using testing::DngPicture;

std::string ReadCorpus(const std::string& name) {
  std::ifstream in(testing::CorpusDir() + "/raw/" + name, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A 600 × 400 scene: red on the left half, dark on the right.
DngPicture Scene(int orientation, bool preview) {
  DngPicture p{.width = 600, .height = 400, .rgb = {}, .orientation = orientation};
  p.rgb.resize(size_t(p.width) * p.height * 3);
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      uint8_t* px = &p.rgb[(size_t(y) * p.width + x) * 3];
      px[0] = x < p.width / 2 ? 230 : 20;
      px[1] = 30;
      px[2] = 30;
    }
  }
  if (preview) {
    // The preview is green all over, so a picture made from it is told
    // from one made from the sensor data.
    std::vector<uint8_t> green(size_t(360) * 240 * 3);
    for (size_t i = 0; i < green.size(); i += 3) green[i + 1] = 255;
    p.preview_jpeg = testing::EncodeJpeg(360, 240, green);
    p.preview_width = 360;
    p.preview_height = 240;
  }
  return p;
}

TEST(DecodeRawTest, KnowsTheRawNames) {
  for (const char* name :
       {"a.dng", "B.CR2", "c.cr3", "d.NEF", "e.arw", "f.raf", "g.orf", "h.rw2", "/p/i.pef"}) {
    EXPECT_TRUE(IsRaw(name)) << name;
  }
  for (const char* name : {"a.jpg", "b.tif", "c.raw", "dng", "d.dng.txt"}) {
    EXPECT_FALSE(IsRaw(name)) << name;
  }
}

// The picture comes from the embedded preview when that is at least the
// asked edge, else from the sensor data at half size; either way turned as
// the camera recorded, with the full picture's size in the metadata.
TEST(DecodeRawTest, ThePreviewWhenLargeEnoughElseHalfSizeSensorData) {
  struct Case {
    const char* name;
    int orientation;
    bool preview;
    int edge;
    bool from_preview;
    int width, height;  // of the upright picture decoded
  } cases[] = {
      {"sensor data", 1, false, 288, false, 300, 200},
      {"sensor data, turned", 6, false, 288, false, 200, 300},
      {"preview for a thumbnail", 1, true, 288, true, 360, 240},
      {"preview, turned", 8, true, 160, true, 240, 360},
      {"preview smaller than the full view", 1, true, 0, false, 300, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = testing::WriteDng(Scene(c.orientation, c.preview));
    auto decoded = DecodeRaw(file, {.preview_edge = c.edge});
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->image.Width(), c.width);
    EXPECT_EQ(decoded->image.Height(), c.height);
    const bool turned = c.orientation >= 5;
    EXPECT_EQ(decoded->metadata.width, turned ? 400 : 600);
    EXPECT_EQ(decoded->metadata.height, turned ? 600 : 400);
    EXPECT_EQ(decoded->metadata.orientation, c.orientation);
    EXPECT_EQ(decoded->metadata.make, "Vellora");
    EXPECT_EQ(decoded->metadata.camera, "Test Camera");
    EXPECT_EQ(decoded->metadata.captured, "2024-05-06T07:08:09");
    EXPECT_EQ(decoded->metadata.iso, 200);
    const uint8_t* middle = decoded->image.At(c.width / 2, c.height / 2);
    if (c.from_preview) {
      EXPECT_GT(middle[1], 200);
      EXPECT_LT(middle[0], 60);
    } else if (c.orientation == 1) {
      // The red half stays on the left.
      const uint8_t* left = decoded->image.At(c.width / 4, c.height / 2);
      const uint8_t* right = decoded->image.At(3 * c.width / 4, c.height / 2);
      EXPECT_GT(int(left[0]), int(right[0]) + 60);
      EXPECT_GT(int(left[0]), int(left[1]) + 60);
    }
  }
}

// Real camera files whose sensor data was stripped: those with a preview
// large enough give it, with their camera's metadata; the others, damaged
// or cut short, fail with a message saying so.
TEST(DecodeRawTest, CameraFilesGiveTheirPreviewOrSayWhatIsWrong) {
  ASSERT_FALSE(testing::CorpusDir().empty()) << testing::kMissingCorpus;
  struct Case {
    const char* name;
    std::string error;  // a part of the message; empty: decodes
    std::string camera;
  } cases[] = {
      {"Canon-R6-pruned.CR3", "", "Canon EOS R6"},
      {"Nikon.nef", "no embedded preview large enough, and the image data cannot be decoded", ""},
      {"FujiFilm.raf", "no embedded preview large enough", ""},
      {"DNG.dng", "damaged or truncated image data", ""},
      {"Panasonic.rw2", "damaged or truncated image data", ""},
      {"IMG_1361.dng", "damaged or truncated image data", ""},
      {"CanonRaw.cr2", "raw: damaged or truncated camera file", ""},
      {"CanonRaw.cr3", "raw: damaged or truncated camera file", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = ReadCorpus(c.name);
    ASSERT_FALSE(bytes.empty());
    auto decoded = DecodeRaw(bytes, {.preview_edge = 288});
    if (!c.error.empty()) {
      ASSERT_FALSE(decoded);
      EXPECT_NE(decoded.error().message().find(c.error), std::string::npos)
          << decoded.error().message();
      continue;
    }
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->metadata.camera, c.camera);
    EXPECT_EQ(decoded->metadata.lens, "RF70-200mm F2.8 L IS USM");
    EXPECT_EQ(decoded->metadata.captured, "2021-05-12T12:21:21");
    EXPECT_EQ(decoded->metadata.width, 1620);
    EXPECT_GE(std::max(decoded->image.Width(), decoded->image.Height()), 2 * 288);
  }
}

TEST(DecodeRawTest, ATruncatedFileFailsAndNothingIsHeldAfterwards) {
  ASSERT_FALSE(testing::CorpusDir().empty()) << testing::kMissingCorpus;
  const std::string whole = ReadCorpus("Canon-R6-pruned.CR3");
  for (size_t cut : {size_t(16), whole.size() / 3, whole.size() - 1000}) {
    SCOPED_TRACE(cut);
    auto decoded = DecodeRaw(std::string_view(whole).substr(0, cut), {.preview_edge = 288});
    ASSERT_FALSE(decoded);
    EXPECT_NE(decoded.error().message().find("raw: "), std::string::npos);
    EXPECT_EQ(DecodeBudget::Process().InUse(), 0);
  }
  // A decoded picture holds its share of the decode budget until it goes.
  {
    auto decoded = DecodeRaw(testing::WriteDng(Scene(1, false)), {});
    ASSERT_TRUE(decoded);
    EXPECT_GT(DecodeBudget::Process().InUse(), 0);
  }
  EXPECT_EQ(DecodeBudget::Process().InUse(), 0);
}

TEST(DecodeRawTest, ACancelledDecodeStops) {
  CancelScope scope;
  scope.Cancel();
  const Context ctx = scope.context();
  auto decoded = DecodeRaw(testing::WriteDng(Scene(1, false)), {.context = &ctx});
  ASSERT_FALSE(decoded);
  EXPECT_TRUE(decoded.error().IsCancelled());
}

}  // namespace
}  // namespace vellora::media
