/*
 * Exercises the pixel preparation on tiny images whose results can be worked out by hand, and on
 * larger ones that must match a flat colour or another image. Expected floats are built with the
 * same constants and the same byte × scale + offset step as the code under test, which is why they
 * are compared for exact equality.
 */
#include "internal/vision/pixels.h"

#include <gtest/gtest.h>

#include <bit>

namespace vellora::vision {
namespace {

// Orientation code 1 presents the buffer as it is stored. rgba must hold w × h × 4 bytes.
media::OrientedImage Make(int w, int h, std::vector<uint8_t> rgba, bool premultiplied = false) {
  media::Image image;
  image.width = w, image.height = h, image.rgba = std::move(rgba);
  image.premultiplied = premultiplied;
  return media::OrientedImage(std::move(image), 1);
}

// Works on a copy, so the shared model entry keeps its side. The id still selects the scale and
// offsets in Pixels, and must be one that FindModel knows.
Descriptor WithSide(const char* id, int pixels) {
  Descriptor d = *FindModel(id);
  d.pixels = pixels;
  return d;
}

TEST(PixelsTest, TwoByTwoToOneByHand) {
  // Opaque red beside transparent blue, over two rows: the transparent
  // pixel adds no colour, alpha halves.
  auto image = Make(2, 2, {255, 0, 0, 255, 0, 0, 255, 0, 255, 0, 0, 255, 0, 0, 255, 0});
  // From two sources to one output the centre falls at 0.5, midway between them, so both taps
  // weigh 0.5 in each pass.
  std::vector<float> out = Pixels(image, WithSide("siglip2", 1));
  ASSERT_EQ(out.size(), 3u);
  // Horizontal: alpha 127.5 -> 128, red 255; vertical keeps it. Premultiplied
  // red: ((257·255)·(257·128)/65535) >> 8 = 128.
  const float scale = std::bit_cast<float>(0x3C008081u);
  EXPECT_EQ(out[0], 128.0f * scale - 1.0f);
  EXPECT_EQ(out[1], -1.0f);
  EXPECT_EQ(out[2], -1.0f);
}

TEST(PixelsTest, SameSizeOnlyPremultipliesAndLaysOutPlanes) {
  // Both sides already equal the model's, so neither pass runs. Opaque bytes survive
  // premultiplying unchanged: (257·10 · 65535 / 65535) >> 8 = 10.
  std::vector<uint8_t> rgba = {10, 20, 30, 255, 200, 100, 50, 255, 0, 0, 0, 0, 255, 255, 255, 128};
  std::vector<float> out = Pixels(Make(2, 2, rgba), WithSide("clip", 2));
  ASSERT_EQ(out.size(), 12u);
  const float scale = std::bit_cast<float>(0x3C6F3BE2u);
  const float red = std::bit_cast<float>(0xBFE568DCu), green = std::bit_cast<float>(0xBFE044B8u),
              blue = std::bit_cast<float>(0xBFBD77D7u);
  EXPECT_EQ(out[0], 10.0f * scale + red);         // red plane, first pixel
  // A plane is 2 × 2 = 4 floats, so the index is plane × 4 + pixel.
  EXPECT_EQ(out[4 + 1], 100.0f * scale + green);  // green plane, second pixel
  EXPECT_EQ(out[8 + 0], 30.0f * scale + blue);
  EXPECT_EQ(out[2], red);                   // transparent: black
  EXPECT_EQ(out[3], 128.0f * scale + red);  // 255 at half alpha
}

TEST(PixelsTest, TransparentImageEqualsBlack) {
  // Alpha 0 weighs the red out and opaque black has no colour, so both images come down to the
  // bare offsets.
  std::vector<uint8_t> clear(37 * 23 * 4, 0), black(37 * 23 * 4, 0);
  for (size_t i = 0; i < clear.size(); i += 4) clear[i] = 255;  // red with alpha 0
  for (size_t i = 3; i < black.size(); i += 4) black[i] = 255;
  EXPECT_EQ(Pixels(Make(37, 23, clear), *FindModel("clip")),
            Pixels(Make(37, 23, black), *FindModel("clip")));
}

TEST(PixelsTest, FlatColourStaysFlatThroughBothPasses) {
  std::vector<uint8_t> rgba(300 * 170 * 4);
  for (size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = 90, rgba[i + 1] = 160, rgba[i + 2] = 220, rgba[i + 3] = 255;
  }
  std::vector<float> out = Pixels(Make(300, 170, rgba), *FindModel("siglip2"));
  const float scale = std::bit_cast<float>(0x3C008081u);
  const size_t plane = 384 * 384;
  ASSERT_EQ(out.size(), 3 * plane);
  // Each stride of 997 moves 2 rows and 229 columns on, spreading the samples over the plane
  // without visiting all 147456 pixels.
  for (size_t i = 0; i < plane; i += 997) {
    ASSERT_EQ(out[i], 90.0f * scale - 1) << i;
    ASSERT_EQ(out[plane + i], 160.0f * scale - 1) << i;
    ASSERT_EQ(out[2 * plane + i], 220.0f * scale - 1) << i;
  }
}

}  // namespace
}  // namespace vellora::vision

namespace vellora::vision {
namespace {

TEST(PixelsTest, ATurnedViewGivesThePixelsOfTheTurnedPicture) {
  media::Image image = media::Image::Blank(301, 199);
  // The bytes depend on i alone, so a failure repeats. Alpha varies too, which makes the weighting
  // matter.
  for (size_t i = 0; i < image.rgba.size(); ++i) image.rgba[i] = uint8_t(i * 2654435761u >> 25);
  // From code 5 on the upright height is 301, so rows read in batches of eight end with a short
  // batch of 5.
  for (int code = 2; code <= 8; ++code) {
    media::OrientedImage view(image, code);
    media::OrientedImage copy(view.Upright(), 1);
    EXPECT_EQ(Pixels(view, *FindModel("clip")), Pixels(copy, *FindModel("clip"))) << code;
  }
}

TEST(ResizeSquareTest, KeepsFlatColourAndIgnoresAspect) {
  // Width shrinks by 6.25 and height by 1.5625, so the two passes use different taps.
  std::vector<uint8_t> rgba(400 * 100 * 4);
  for (size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = 10, rgba[i + 1] = 200, rgba[i + 2] = 30, rgba[i + 3] = 255;
  }
  auto squeezed = ResizeSquare(Make(400, 100, rgba), 64);
  for (size_t i = 0; i < size_t(64) * 64 * 4; i += 4) {
    ASSERT_EQ(squeezed[i], 10) << i;
    ASSERT_EQ(squeezed[i + 1], 200) << i;
    ASSERT_EQ(squeezed[i + 2], 30) << i;
    ASSERT_EQ(squeezed[i + 3], 255) << i;
  }
}

TEST(ResizeSquareTest, EachPassRoundsToEightBits) {
  // Red 10 | 11 over 10 | 10: across, the rows become 10.5 -> 11 and 10;
  // down, 10.5 -> 11. Without the 8-bit step between the passes: 10.25.
  auto image = Make(2, 2, {10, 0, 0, 255, 11, 0, 0, 255, 10, 0, 0, 255, 10, 0, 0, 255});
  // Halves round up, since RoundClamp takes floor(v + 0.5).
  auto one = ResizeSquare(image, 1);
  EXPECT_EQ(one[0], 11);
  EXPECT_EQ(one[3], 255);
  // The same bytes as the encoders' input: Pixels premultiplies this.
  const float scale = std::bit_cast<float>(0x3C008081u);
  EXPECT_EQ(Pixels(image, WithSide("siglip2", 1))[0], 11.0f * scale - 1.0f);
}

}  // namespace
}  // namespace vellora::vision
