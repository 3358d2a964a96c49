#pragma once

// ONNX Runtime, loaded at run time from a library file. Internal to the
// encoders: the process-wide environment, RAII handles and status checks.

#include <onnxruntime_c_api.h>

#include <memory>
#include <string>

#include "internal/base/error.h"

namespace vellora::vision::ort {

// Loads the library (once per process, guarded by a process-wide lock),
// creates the environment with log level "error" (its messages are
// dropped: the program prints nothing), and checks the version on every
// call. Returns the API table.
Result<const OrtApi*> Initialize(const std::string& library_path);

// The environment made by Initialize.
OrtEnv* Environment();

// An error of the runtime, released, as an Error; nullptr is success.
Status Check(const OrtApi* api, OrtStatus* status);

// Owners of runtime objects.
struct Releaser {
  const OrtApi* api;
  void operator()(OrtSession* p) const { api->ReleaseSession(p); }
  void operator()(OrtSessionOptions* p) const { api->ReleaseSessionOptions(p); }
  void operator()(OrtValue* p) const { api->ReleaseValue(p); }
  void operator()(OrtRunOptions* p) const { api->ReleaseRunOptions(p); }
  void operator()(OrtMemoryInfo* p) const { api->ReleaseMemoryInfo(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Releaser>;

}  // namespace vellora::vision::ort
