#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace vellora {

// A parsed or built JSON document that keeps its keys in insertion order.
using JsonValue = nlohmann::ordered_json;

// How deeply arrays and objects may nest in a document that comes from
// outside the process (the page, messages of another launch, packs,
// archives, stored settings). Copying, comparing and encoding a JsonValue
// recurse once per level, so an unbounded document could exhaust the
// stack; none of our own formats nests more than a handful of levels.
inline constexpr size_t kJsonDepthLimit = 256;
inline constexpr std::string_view kJsonTooDeep = "JSON is nested too deeply";

// Encodes a document with JsonWriter's rules (compact, escapes, shortest numbers).
Result<std::string> EncodeJson(const JsonValue& value);

// Parses exactly one JSON value; anything after it but white space fails.
// A document nested deeper than kJsonDepthLimit fails with kJsonTooDeep.
Result<JsonValue> ParseJson(std::string_view text);

// True when the arrays and objects of text nest deeper than kJsonDepthLimit.
// Exact for valid JSON; for a parser of its own to check first.
bool NestedTooDeeply(std::string_view text);

}  // namespace vellora
