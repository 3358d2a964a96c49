// A stand-in ONNX Runtime library of another version, for the version check.
#include <onnxruntime_c_api.h>

namespace {
const OrtApi* GetApi(uint32_t) noexcept { return nullptr; }
const char* GetVersionString() noexcept { return "1.2.3"; }
const OrtApiBase base = {&GetApi, &GetVersionString};
}  // namespace

extern "C" const OrtApiBase* OrtGetApiBase() noexcept { return &base; }
