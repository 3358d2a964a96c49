/*
 * Checks the nesting limit from both sides: documents exactly at it parse, copy and encode, one
 * level more fails, and brackets in strings or closed siblings do not count.
 */
#include "internal/base/json_value.h"

#include <gtest/gtest.h>

#include <string>

namespace vellora {
namespace {

// Nested(2) gives "[[]]".
std::string Nested(size_t depth, std::string_view open = "[", std::string_view close = "]") {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += open;
  for (size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// The 1 at the centre opens no level, so NestedObjects(2), {"a":{"a":1}}, is two deep.
std::string NestedObjects(size_t depth) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  for (size_t i = 0; i < depth; ++i) text += "}";
  return text;
}

TEST(JsonValueTest, NestingUpToTheLimitParsesAndCopies) {
  for (const std::string& text : {Nested(kJsonDepthLimit), NestedObjects(kJsonDepthLimit)}) {
    auto parsed = ParseJson(text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    // Copying, comparing and encoding recurse per level, so these steps also show that the stack
    // holds at the limit.
    JsonValue copy = *parsed;
    EXPECT_EQ(copy, *parsed);
    EXPECT_EQ(*EncodeJson(copy), text);
  }
}

TEST(JsonValueTest, DeeperDocumentsFailClearly) {
  for (const std::string& text :
       {Nested(kJsonDepthLimit + 1), NestedObjects(kJsonDepthLimit + 1), Nested(100'000),
        // Unclosed: the depth is refused before the syntax.
        std::string(100'000, '['), "{\"method\":\"Echo\",\"args\":" + Nested(100'000) + "}"}) {
    auto parsed = ParseJson(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), kJsonTooDeep);
  }
}

TEST(JsonValueTest, BracketsInsideStringsDoNotCount) {
  // Twice the limit, so that counting the brackets of even one string would go over it.
  const std::string brackets(2 * kJsonDepthLimit, '[');
  for (const std::string& text : {"[\"" + brackets + "\"]", "{\"" + brackets + "\":1}",
                                  // An escaped quote does not end the string.
                                  "[\"\\\"" + brackets + "\"]",
                                  // An escaped backslash does.
                                  "[\"\\\\\",\"" + brackets + "\"]"}) {
    EXPECT_FALSE(NestedTooDeeply(text)) << text.substr(0, 8);
    EXPECT_TRUE(ParseJson(text)) << text.substr(0, 8);
  }
}

TEST(JsonValueTest, ClosedLevelsDoNotAddUp) {
  // Many shallow siblings are not deep.
  std::string text = "[";
  // Each sibling is 255 deep and the outer array adds one, reaching 256 exactly; if closing did
  // not lower the depth, the second sibling would pass the limit.
  for (int i = 0; i < 1000; ++i) text += (i ? "," : "") + Nested(kJsonDepthLimit - 1);
  text += "]";
  EXPECT_FALSE(NestedTooDeeply(text));
  EXPECT_TRUE(ParseJson(text));
}

}  // namespace
}  // namespace vellora
