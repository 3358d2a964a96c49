#pragma once

// For tests of the bridge records: the golden examples in desktop/contract/
// and the JSON a record encodes to, both as values that compare with their
// keys in order.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "desktop/bridge.h"
#include "internal/base/json.h"
#include "internal/base/json_value.h"

namespace vellora::desktop {

// A file of the source tree, by its path from the tree's root.
inline std::string SourceFile(const std::string& relative) {
  std::ifstream in(std::string(VELLORA_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline JsonValue Golden(const std::string& name) {
  auto json = ParseJson(SourceFile("desktop/contract/" + name));
  EXPECT_TRUE(json) << name << ": " << (json ? "" : json.error().message());
  return json ? *json : JsonValue();
}

template <typename T>
JsonValue Encoded(const T& value) {
  using bridge::ToJson;
  JsonWriter w;
  ToJson(w, value);
  return ParseJson(std::move(w).Finish().value()).value();
}

}  // namespace vellora::desktop
