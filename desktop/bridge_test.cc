/*
 * Checks the command table from the page's side: JSON text goes in, and the encoded result or
 * exact error message is compared. The fixture binds small commands with different signatures and
 * results, such as a leading context, a record, void, a bare Status and a thrown exception.
 * Sample's own FromJson and ToJson let a record type take part through argument-dependent lookup.
 */
#include "desktop/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace vellora::bridge {

// A record with JSON keys, as command Parts define them.
struct Sample {
  std::string name;
  int64_t limit = 60;
  std::optional<std::vector<std::string>> tags;
};
Status FromJson(const JsonValue& json, Sample& out) {
  if (auto s = ExpectRecord(json); !s) return s;
  if (json.is_null()) return Ok();
  // Field looks up just the key it is given, so other keys pass unnoticed; RecordReader::Finish
  // would refuse them.
  if (auto s = Field(json, "name", out.name); !s) return s;
  if (auto s = Field(json, "limit", out.limit); !s) return s;
  return Field(json, "tags", out.tags);
}
void ToJson(JsonWriter& w, const Sample& s) {
  // A null pointer stands for absent tags, and the record test expects JSON null for it; an empty
  // list still passes a real pointer.
  w.BeginObject().Key("name").String(s.name).Key("limit").Int(s.limit).Key("tags").Strings(
      s.tags ? &*s.tags : nullptr);
  w.EndObject();
}

namespace {

using ::testing::HasSubstr;

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each parameter type picks a different FromJson overload. int(x) cuts the fraction, so 2.0
    // prints as "2".
    commands.Add("Echo",
                 [](std::string text, int64_t n, bool flag, double x) -> Result<std::string> {
                   return text + ":" + std::to_string(n) + ":" + (flag ? "y" : "n") + ":" +
                          std::to_string(int(x));
                 });
    commands.Add("Tags",
                 [](const Context& ctx,
                    std::optional<std::vector<std::string>> tags) -> Result<std::string> {
                   if (ctx.Done()) return Fail("cancelled before it ran");
                   return tags ? "list of " + std::to_string(tags->size()) : std::string("absent");
                 });
    commands.Add("Record", [](Sample s) -> Result<Sample> { return s; });
    commands.Add("Nothing", [] {});
    // An error returned as a Status reaches the page with its text unchanged, while a thrown one
    // gains the "failed:" prefix in Commands::Call.
    commands.Add("Refuse",
                 []() -> Status { return Fail("finish or cancel the current job first"); });
    commands.Add("Throws", []() -> Result<int> { throw std::runtime_error("boom"); });
    commands.Add("Text", [] { return std::string("<b>"); });
  }
  Result<std::string> Call(std::string_view name, std::string_view args,
                           const Context& ctx = Context()) {
    return commands.Call(ctx, name, JsonValue::parse(args));
  }
  std::string Message(std::string_view name, std::string_view args) {
    auto r = Call(name, args);
    // The "ok: " prefix keeps an unexpected success from being mistaken for an error text.
    return r ? "ok: " + *r : r.error().message();
  }
  Commands commands;
};

TEST_F(CommandsTest, DecodesArgumentsByTypeAndEncodesResults) {
  EXPECT_EQ(Call("Echo", R"(["a", 3, true, 2.0])").value(), R"("a:3:y:2")");
  // Pages send whole numbers as doubles.
  EXPECT_EQ(Call("Echo", R"(["a", 3.0, false, 2])").value(), R"("a:3:n:2")");
  EXPECT_EQ(Call("Nothing", "[]").value(), "null");
  EXPECT_EQ(Call("Text", "[]").value(), R"("\u003cb\u003e")");
  // The "extra" key is dropped, and the missing limit comes back as its default of 60.
  EXPECT_EQ(Call("Record", R"([{"name": "x", "tags": ["a"], "extra": 1}])").value(),
            R"({"name":"x","limit":60,"tags":["a"]})");
  EXPECT_EQ(Call("Record", "[null]").value(), R"({"name":"","limit":60,"tags":null})");
}

TEST_F(CommandsTest, NullListIsAbsentAndEmptyListIsEmpty) {
  // null stops at the optional decoder, while [] goes on to the vector decoder and yields a
  // present list of size 0.
  EXPECT_EQ(Call("Tags", "[null]").value(), R"("absent")");
  EXPECT_EQ(Call("Tags", "[[]]").value(), R"("list of 0")");
  EXPECT_EQ(Call("Tags", R"([["a","b"]])").value(), R"("list of 2")");
}

TEST_F(CommandsTest, CancellationIsInjectedNotSent) {
  CancelScope scope;
  scope.Cancel();
  // The argument itself decodes, so the expected failure comes from the command's own ctx.Done()
  // check.
  auto r = Call("Tags", "[null]", scope.context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cancelled before it ran");
  EXPECT_EQ(Message("Tags", "[null, null]"), "Tags takes 1 argument, not 2");
}

TEST_F(CommandsTest, BadCallsFailWithClearMessages) {
  struct Case {
    std::string_view name, args, message;
  } cases[] = {
      {"Missing", "[]", "unknown command Missing"},
      {"Echo", R"(["a"])", "Echo takes 4 arguments, not 1"},
      {"Nothing", "[1]", "Nothing takes 0 arguments, not 1"},
      {"Echo", R"([1, 3, true, 2])", "Echo: argument 1: expected a text"},
      {"Echo", R"(["a", 1.5, true, 2])", "Echo: argument 2: expected a whole number"},
      {"Echo", R"(["a", 18446744073709551615, true, 2])",
       "Echo: argument 2: expected a whole number"},
      {"Echo", R"(["a", 1, "yes", 2])", "Echo: argument 3: expected true or false"},
      {"Echo", R"(["a", 1, true, null])", "Echo: argument 4: expected a number"},
      {"Tags", R"(["a"])", "Tags: argument 1: expected a list"},
      {"Tags", R"([["a", 2]])", "Tags: argument 1: item 2: expected a text"},
      {"Record", R"([{"limit": "60"}])", "Record: argument 1: limit: expected a whole number"},
      {"Record", R"([[1]])", "Record: argument 1: expected a record"},
      {"Refuse", "[]", "finish or cancel the current job first"},
      {"Throws", "[]", "Throws failed: boom"},
  };
  // Argument and item numbers in the messages count from one, so the 2 in ["a", 2] is item 2.
  for (const auto& c : cases) {
    EXPECT_EQ(Message(c.name, c.args), c.message) << c.name << " " << c.args;
  }
  // Nothing takes no arguments and an empty object has size 0, so the list check alone refuses
  // this call.
  auto r = commands.Call(Context(), "Nothing", JsonValue::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Nothing: arguments must be a list");
}

}  // namespace
}  // namespace vellora::bridge
