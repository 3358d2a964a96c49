/*
 * Round-trips lengths 1 to 300, so every remainder modulo three occurs, and checks known encodings
 * and refused texts.
 */
#include "internal/base/base64.h"

#include <gtest/gtest.h>

namespace vellora {
namespace {

TEST(Base64Test, RoundTripsEveryLengthAndRefusesNonCanonicalText) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    bytes += char(i * 37);
    EXPECT_EQ(DecodeBase64(EncodeBase64(bytes)).value(), bytes) << i;
  }
  EXPECT_EQ(EncodeBase64("foobar"), "Zm9vYmFy");
  EXPECT_EQ(EncodeBase64("fo"), "Zm8=");
  EXPECT_EQ(EncodeBase64("f"), "Zg==");
  // "Zh==" would give the same byte as "Zg==" but has a padding bit set.
  for (const char* bad : {"Zm8", "Zm9=Zm9v", "Zh==", "Zm9-", "Z===", "Zm 8="}) {
    EXPECT_FALSE(DecodeBase64(bad)) << bad;
  }
}

}  // namespace
}  // namespace vellora
