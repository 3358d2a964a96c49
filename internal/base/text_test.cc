/*
 * Checks the text helpers against literal inputs and results, including non-ASCII text, broken
 * UTF-8 and malformed escapes.
 */
#include "internal/base/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace vellora {
namespace {

TEST(TextTest, LowerCaseIsUnicodeAware) {
  EXPECT_EQ(LowerCase("Cats ÉTÉ ΣΟΦΙΑ"), "cats été σοφια");
  EXPECT_EQ(LowerCase("bad\xFF"), "bad\xEF\xBF\xBD");
}

TEST(TextTest, TrimSpaceRemovesUnicodeSpaceAtBothEnds) {
  EXPECT_EQ(TrimSpace("  \t cats\n"), "cats");
  // A no-break space in front and an em space behind. The literal is split because a hex escape
  // takes in every hex digit after it, so \xA0 would swallow the "a".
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
  // The two escapes look alike but come from different branches: 01 is a valid control character,
  // FF is not UTF-8 at all.
  EXPECT_EQ(Quote("é\x01\xFF"), "\"é\\x01\\xff\"");
  // U+200B is valid but invisible, so it is escaped by code point and not byte by byte.
  EXPECT_EQ(Quote("\xE2\x80\x8B"), "\"\\u200b\"");
}

}  // namespace
TEST(TextTest, PercentDecodeReadsEscapesAndRefusesBrokenOnes) {
  struct Case {
    std::string_view text;
    bool plus_is_space;
    std::optional<std::string> decoded;
  } cases[] = {
      {"/media/a%20b%2Fc", false, "/media/a b/c"},
      {"a+b%2b", true, "a b+"},
      {"a+b", false, "a+b"},
      {"%e2%80%93", false, "\xE2\x80\x93"},
      {"%", false, std::nullopt},
      {"%4", false, std::nullopt},
      {"%zz", false, std::nullopt},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    bool ok = PercentDecode(c.text, c.plus_is_space, out);
    EXPECT_EQ(ok, c.decoded.has_value()) << c.text;
    // For a refused input out is not compared, since it may hold a decoded part.
    if (c.decoded) {
      EXPECT_EQ(out, *c.decoded) << c.text;
    }
  }
}

}  // namespace vellora
