#pragma once

// A test fixture: a fresh catalog without its default categories, the
// colour test encoder (texts with "red", "lime" or "blue" land where pictures
// of those colours do, opened once per suite), and small one-colour JPEGs.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/catalog/categories.h"
#include "internal/catalog/test_store.h"
#include "internal/media/test_images.h"
#include "internal/vision/encoder.h"
#include "internal/vision/pack.h"
#include "internal/vision/testing/colour_pack.h"

namespace vellora::library {

// A 16 × 12 JPEG of one colour.
inline std::string Flat(uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> rgb;
  for (int i = 0; i < 16 * 12; ++i) rgb.insert(rgb.end(), {r, g, b});
  return media::testing::EncodeJpeg(16, 12, rgb);
}

class ColourEncoderTest : public catalog::CatalogTest {
 protected:
  static void SetUpTestSuite() {
    files_ = new TestDir();
    vision::testing::KeyPair key;
    std::string zip = vision::testing::WriteColourPack(files_->path(), key);
    auto pack =
        vision::Install(Context(), zip, *files_ / "models", key.public_key(), "clip", nullptr);
    ASSERT_TRUE(pack) << pack.error().message();
    pack_directory_ = pack->directory;
    pack_key_ = std::string(key.public_key());
    auto encoder = vision::OpenEncoder(Context(), VELLORA_TEST_RUNTIME, *pack);
    ASSERT_TRUE(encoder) << encoder.error().message();
    encoder_ = encoder->release();
  }
  static void TearDownTestSuite() {
    (void)encoder_->Close();
    delete encoder_;
    delete files_;
  }
  void SetUp() override {
    CatalogTest::SetUp();
    auto defaults = catalog::Categories(*store_, Context()).value();
    for (const auto& c : defaults) ASSERT_TRUE(catalog::DeleteCategory(*store_, c.id));
  }

  static inline TestDir* files_ = nullptr;
  static inline vision::Encoder* encoder_ = nullptr;
  // The installed pack and the key it is signed with, for a process of its own.
  static inline std::string pack_directory_, pack_key_;
};

}  // namespace vellora::library
