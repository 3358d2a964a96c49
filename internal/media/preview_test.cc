/*
 * Checks preview sizes, the structure of the encoded JPEG and the blending onto the background.
 * The tests go through different depths of the pipeline: the size arithmetic alone, the scaler's
 * raw RGB rows, and whole previews decoded again. Colour tolerances are wider after JPEG encoding,
 * which is lossy, than on the raw rows.
 */
#include "internal/media/preview.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/media/test_images.h"

namespace vellora::media {
namespace {

// The shorter side is cut down to a whole number: 3000 * 288 / 4000 is 216, while 10 * 288 / 10000
// gives 0 and is raised to 1.
TEST(PreviewTest, SizesFollowTheLongerSideAndNeverEnlarge) {
  struct Case {
    int w, h, edge, want_w, want_h;
  } cases[] = {
      {4000, 3000, 288, 288, 216},    {100, 50, 288, 100, 50},   {10000, 10, 288, 288, 1},
      {3000, 4000, 1600, 1200, 1600}, {288, 288, 288, 288, 288}, {1, 1, 288, 1, 1},
  };
  for (const Case& c : cases) {
    int w, h;
    PreviewSize(c.w, c.h, c.edge, w, h);
    EXPECT_EQ(w, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.want_h) << c.w << "x" << c.h;
  }
}

TEST(PreviewTest, JpegIsBaselineWithoutMetadataSegments) {
  Image image = Image::Blank(400, 300);
  for (size_t i = 0; i < image.rgba.size(); i += 4) {
    image.rgba[i] = uint8_t(i / 4 % 400), image.rgba[i + 1] = 90, image.rgba[i + 2] = 200;
    image.rgba[i + 3] = 255;
  }
  // Orientation 6 swaps the sides, so 400x300 becomes 300x400 upright and 300 * 288 / 400 gives
  // the width of 216.
  auto jpeg = Preview(OrientedImage(std::move(image), 6), 288);
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  int w, h;
  testing::DecodeJpegRgb(*jpeg, w, h);
  EXPECT_EQ(w, 216);  // turned: 300 wide, 400 high
  EXPECT_EQ(h, 288);
  // Markers up to the frame header: quantisation and baseline frame, no APPn.
  const std::string& j = *jpeg;
  ASSERT_EQ(j.substr(0, 2), "\xFF\xD8");
  size_t at = 2;
  bool baseline = false;
  // Stops at the start-of-scan marker, after which entropy-coded data follows and segments can no
  // longer be stepped over by length.
  while (at + 4 <= j.size() && uint8_t(j[at + 1]) != 0xDA) {
    uint8_t marker = uint8_t(j[at + 1]);
    EXPECT_FALSE(marker >= 0xE0 && marker <= 0xEF) << "APP segment " << int(marker);
    baseline = baseline || marker == 0xC0;
    EXPECT_NE(marker, 0xC2);  // progressive
    // The big-endian length counts its own two bytes but not the marker's, so length bytes 00 43
    // advance 2 + 67 = 69.
    at += 2 + (size_t(uint8_t(j[at + 2])) << 8 | uint8_t(j[at + 3]));
  }
  EXPECT_TRUE(baseline);
}

TEST(PreviewTest, TransparencyFlattensOntoTheBackground) {
  std::vector<uint8_t> clear(64 * 48 * 4, 0);
  // Any red in the result would mean that the colour of invisible pixels leaked into the scaling.
  for (size_t i = 0; i < clear.size(); i += 4) clear[i] = 255;  // red, but fully transparent
  auto decoded = Decode(testing::EncodePng(64, 48, clear), "clear.png");
  ASSERT_TRUE(decoded);
  auto jpeg = Preview(*decoded, 32);
  ASSERT_TRUE(jpeg);
  int w, h;
  std::vector<uint8_t> rgb = testing::DecodeJpegRgb(*jpeg, w, h);
  EXPECT_EQ(w, 32);
  EXPECT_EQ(h, 24);
  for (size_t i = 0; i < rgb.size(); i += 3) {
    ASSERT_LE(std::abs(rgb[i] - 34), 2) << i;
    ASSERT_LE(std::abs(rgb[i + 1] - 35), 2) << i;
    ASSERT_LE(std::abs(rgb[i + 2] - 40), 2) << i;
  }
}

TEST(PreviewTest, ScalingKeepsFlatColourAndHalfTransparencyBlends) {
  Image image = Image::Blank(97, 61);
  for (size_t i = 0; i < image.rgba.size(); i += 4) {
    image.rgba[i] = 200, image.rgba[i + 1] = 100, image.rgba[i + 2] = 0, image.rgba[i + 3] = 128;
  }
  // Neither ratio is whole (97/13 and 61/9), so the kernel weights vary by position and must still
  // sum to one to keep the colour flat.
  std::vector<uint8_t> rgb = ScaleOntoBackground(OrientedImage(std::move(image), 1), 13, 9);
  // 128/255 of the colour over the rest of the background.
  const double a = 128.0 / 255;
  // Works out to 117, 68 and 20; the added 0.5 rounds to nearest.
  const int want[3] = {int(200 * a + 34 * (1 - a) + 0.5), int(100 * a + 35 * (1 - a) + 0.5),
                       int(0 * a + 40 * (1 - a) + 0.5)};
  for (size_t i = 0; i < rgb.size(); i += 3) {
    for (int c = 0; c < 3; ++c) ASSERT_LE(std::abs(rgb[i + c] - want[c]), 1) << i;
  }
}

}  // namespace
}  // namespace vellora::media
