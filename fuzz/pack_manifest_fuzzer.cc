// Fuzz target: a model pack's manifest, read for a listing and verified
// against a signature. The input is the manifest, then a NUL byte and the
// signature text (base64), as the pack's two documents.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/vision/pack.h"

namespace {
// Any well-formed key: verification is expected to fail, its parsing not to crash.
constexpr std::string_view kPublicKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellora::vision;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string_view manifest_json = input.substr(0, nul);
  std::string_view signature = nul == std::string_view::npos ? "" : input.substr(nul + 1);
  if (auto parsed = ParseManifest(manifest_json)) (void)identityDocument(*parsed);
  if (auto pack = manifest(manifest_json, signature, kPublicKey)) {
    (void)identityDocument(pack->manifest);
  }
  return 0;
}
