#include "internal/base/text.h"

#include <gtest/gtest.h>

#include <utility>

namespace vellora {
namespace {

TEST(TextTest, LowerCaseIsUnicodeAware) {
  EXPECT_EQ(LowerCase("Cats ÉTÉ ΣΟΦΙΑ"), "cats été σοφια");
  EXPECT_EQ(LowerCase("bad\xFF"), "bad\xEF\xBF\xBD");
}

TEST(TextTest, TrimSpaceRemovesUnicodeSpaceAtBothEnds) {
  EXPECT_EQ(TrimSpace("  \t cats\n"), "cats");
  EXPECT_EQ(TrimSpace("\xC2\xA0"
                      "a b"
                      "\xE2\x80\x83"),
            "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("é"), "é");
}

TEST(TextTest, GroupedDigitsSeparateThousands) {
  for (auto [n, text] : {std::pair<size_t, const char*>{0, "0"},
                         {999, "999"},
                         {1000, "1,000"},
                         {250000, "250,000"},
                         {1234567, "1,234,567"}}) {
    EXPECT_EQ(GroupedDigits(n), text) << n;
  }
}

TEST(TextTest, QuoteEscapesLikeAProgrammer) {
  EXPECT_EQ(Quote("cats"), "\"cats\"");
  EXPECT_EQ(Quote(" a\"b\\c\n"), "\" a\\\"b\\\\c\\n\"");
  EXPECT_EQ(Quote("é\x01\xFF"), "\"é\\x01\\xff\"");
  EXPECT_EQ(Quote("\xE2\x80\x8B"), "\"\\u200b\"");
}

}  // namespace
}  // namespace vellora
