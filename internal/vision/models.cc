/*
 * Keeps the supported model families in one constant table that serves both listing and lookup, so
 * pointers and spans into it stay valid for the whole process.
 */
#include "internal/vision/models.h"

namespace vellora::vision {
namespace {
constexpr Descriptor kModels[] = {
    {"clip", "CLIP ViT-L/14 DataComp.XL", 768, 224, 76, 1.35},
    {"siglip2", "SigLIP 2 SO400M/14", 1152, 384, 64, 1.404},
};
}  // namespace

std::span<const Descriptor> Models() { return kModels; }

// IDs must match exactly, case included: "CLIP" gives nullptr.
const Descriptor* FindModel(std::string_view id) {
  for (const Descriptor& d : kModels) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

void Descriptor::Write(JsonWriter& w) const {
  w.BeginObject()
      .Key("id")
      .String(id)
      .Key("name")
      .String(name)
      .Key("dimension")
      .Int(dimension)
      .Key("pixels")
      .Int(pixels)
      .Key("tokens")
      .Int(tokens)
      .Key("cutoff")
      .Number(cutoff)
      .EndObject();
}

}  // namespace vellora::vision
