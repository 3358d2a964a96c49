#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/base/json.h"

namespace vellora::vision {

// One supported model family: its ID, display name, embedding dimension,
// square input side, token sequence length and default distance limit.
struct Descriptor {
  std::string_view id;
  std::string_view name;
  int dimension;
  int pixels;
  int tokens;
  double cutoff;

  void Write(JsonWriter& w) const;
};

// The built-in table, in its order: clip, then siglip2.
std::span<const Descriptor> Models();
// The row of the model ID, or nullptr.
const Descriptor* FindModel(std::string_view id);

// The ONNX Runtime version this build loads, as the pack identity names it.
inline constexpr std::string_view kRuntimeVersion = "1.31.1";

}  // namespace vellora::vision
