#pragma once

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace vellora {

// A parsed or built JSON document that keeps its keys in insertion order.
using JsonValue = nlohmann::ordered_json;

// Encodes a document with JsonWriter's rules (compact, escapes, shortest numbers).
Result<std::string> EncodeJson(const JsonValue& value);

// Parses exactly one JSON value; anything after it but white space fails.
Result<JsonValue> ParseJson(std::string_view text);

}  // namespace vellora
