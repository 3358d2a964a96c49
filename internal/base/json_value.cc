/*
 * Encodes a JsonValue by walking it recursively and feeding each node to a JsonWriter, and parses
 * text after a depth scan. The scan works on raw characters without recursion, so deep input costs
 * it no stack.
 */
#include "internal/base/json_value.h"

#include "internal/base/json.h"

namespace vellora {
namespace {

void Write(JsonWriter& w, const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::value_t::null:
    // JSON has no form for discarded or binary values, so both are written as null.
    case JsonValue::value_t::discarded: w.Null(); break;
    case JsonValue::value_t::boolean: w.Bool(v.get<bool>()); break;
    case JsonValue::value_t::number_integer: w.Int(v.get<int64_t>()); break;
    // Values above the int64_t maximum would not survive Int, so the digits are inserted as they
    // are.
    case JsonValue::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      w.Raw(std::to_string(u));
      break;
    }
    case JsonValue::value_t::number_float: w.Number(v.get<double>()); break;
    case JsonValue::value_t::string: w.String(v.get_ref<const std::string&>()); break;
    case JsonValue::value_t::binary: w.Null(); break;
    case JsonValue::value_t::array:
      w.BeginArray();
      for (const JsonValue& item : v) Write(w, item);
      w.EndArray();
      break;
    case JsonValue::value_t::object:
      w.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.Key(it.key());
        Write(w, it.value());
      }
      w.EndObject();
      break;
  }
}

}  // namespace

Result<std::string> EncodeJson(const JsonValue& value) {
  JsonWriter w;
  Write(w, value);
  return std::move(w).Finish();
}

bool NestedTooDeeply(std::string_view text) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > kJsonDepthLimit) return true;
        break;
      case ']':
      case '}':
        // Text not yet checked for syntax may close more than it opened; depth is unsigned and
        // would wrap below zero.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

Result<JsonValue> ParseJson(std::string_view text) {
  // nlohmann's parser itself keeps its own stack, but every later copy of
  // the value would recurse once per level: refuse such documents first.
  if (NestedTooDeeply(text)) return Fail(std::string(kJsonTooDeep));
  // Without exceptions a syntax error comes back as a discarded value, tested below.
  JsonValue value = JsonValue::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Fail("invalid JSON");
  return value;
}

}  // namespace vellora
