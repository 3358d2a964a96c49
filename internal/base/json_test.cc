/*
 * Compares the encoder's output with exact texts, first for single numbers and strings, then for
 * whole documents built with JsonWriter and with JsonValue.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/base/json_value.h"

namespace vellora {
namespace {

TEST(JsonTest, NumbersTakeTheShortestRoundTripForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1.3, "1.3"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789.125, "123456789.125"},
      {-2.5e-300, "-2.5e-300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  // The cases sit on both sides of the switch of notation: 1e-6 and 1e20 are plain, 1e-7 and 1e21
  // use an exponent.
  for (const Case& c : cases) {
    EXPECT_EQ(FormatJsonNumber(c.value), c.text) << c.text;
    // Reading the text back must give the same double, down to the smallest subnormal, 5e-324. -0
    // equals 0 here, so only the text check sees its sign.
    EXPECT_EQ(std::strtod(FormatJsonNumber(c.value).c_str(), nullptr), c.value) << c.text;
  }
}

TEST(JsonTest, StringsEscapeHtmlControlsAndInvalidUtf8) {
  struct Case {
    // A std::string with an explicit length of 9 keeps the NUL inside the third input, where a C
    // string would end.
    std::string in;
    const char* out;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"quote\" back\\ nl\n tab\t cr\r", R"("quote\" back\\ nl\n tab\t cr\r")"},
      {std::string("nul\0bell\x07", 9), R"("nul\u0000bell\u0007")"},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7",
       "\"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7\""},
      {"bad\xFF", R"("bad\ufffd")"},
      {"\xC3", R"("\ufffd")"},                      // truncated sequence
      {"\xC0\xAF", R"("\ufffd\ufffd")"},            // overlong form
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xE2\x80\xA8", R"("\u2028")"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonTest, WriterKeepsKeyOrderAndWritesAbsentListsAsNull) {
  JsonWriter w;
  std::vector<std::string> tags = {"x", "y"};
  w.BeginObject()
      .Key("zeta")
      .Int(-3)
      .Key("alpha")
      .Strings(&tags)
      .Key("none")
      .Strings(nullptr)
      .Key("nested")
      .BeginArray()
      .Bool(true)
      .Null()
      .BeginObject()
      .EndObject()
      .EndArray()
      .Key("n")
      .Number(0.25)
      .EndObject();
  // Finish is callable only on an rvalue, hence the move; the writer is spent afterwards.
  auto text = std::move(w).Finish();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"zeta":-3,"alpha":["x","y"],"none":null,"nested":[true,null,{}],"n":0.25})");
}

TEST(JsonTest, NonFiniteNumberFailsTheDocument) {
  JsonWriter w;
  // The writer accepts the number and goes on; the failure shows only in Finish.
  w.BeginArray().Number(std::numeric_limits<double>::quiet_NaN()).EndArray();
  auto text = std::move(w).Finish();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "json: unsupported value: NaN");
}

TEST(JsonTest, EncodeJsonUsesTheWriterRules) {
  JsonValue v = JsonValue::object();
  v["paths"] = {"/a<b>", "/c"};
  v["count"] = 2;
  // The library's own dump would write 1e-07 here, so this value shows that the writer's number
  // form is used.
  v["ratio"] = 1e-7;
  auto text = EncodeJson(v);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"paths":["/a\u003cb\u003e","/c"],"count":2,"ratio":1e-7})");
  // A default JsonValue is null.
  EXPECT_EQ(*EncodeJson(JsonValue()), "null");
  EXPECT_FALSE(ParseJson("{} x"));
  EXPECT_EQ(ParseJson(*text)->at("count"), 2);
}

}  // namespace
}  // namespace vellora
