/*
 * Loads the ONNX Runtime library by path and holds the one API table and environment that the
 * encoders of this process share. The first successful set-up in Initialize fills the three
 * pointers below under the mutex; later calls load nothing, whatever path they are given, and just
 * check the version again.
 */
#include "internal/vision/onnx_runtime.h"

#include <dlfcn.h>

#include <mutex>

#include "internal/vision/models.h"

namespace vellora::vision::ort {
namespace {

std::mutex mu;
const OrtApi* api_table = nullptr;
OrtEnv* environment = nullptr;
const OrtApiBase* api_base = nullptr;

void DropLog(void*, OrtLoggingLevel, const char*, const char*, const char*, const char*) {}

}  // namespace

Status Check(const OrtApi* api, OrtStatus* status) {
  if (status == nullptr) return Ok();
  // The text belongs to the status, so it is copied before the status is released.
  std::string message = api->GetErrorMessage(status);
  api->ReleaseStatus(status);
  return Fail(message);
}

Result<const OrtApi*> Initialize(const std::string& library_path) {
  std::lock_guard lock(mu);
  if (!environment) {
    // Kept for the life of the process: sessions of several encoders share it.
    void* library = ::dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) return Fail(std::string(::dlerror()));
    using GetApiBase = const OrtApiBase* (*)();
    auto get = reinterpret_cast<GetApiBase>(::dlsym(library, "OrtGetApiBase"));
    if (!get) return Fail("ONNX Runtime library has no OrtGetApiBase");
    api_base = get();
    // GetApi returns null when the library is too old for the API version this code was built
    // against; the message then names the version found.
    const OrtApi* api = api_base ? api_base->GetApi(ORT_API_VERSION) : nullptr;
    if (!api) {
      return Fail("expected ONNX Runtime " + std::string(kRuntimeVersion) + ", got " +
                  (api_base ? api_base->GetVersionString() : "an unknown version"));
    }
    OrtEnv* env = nullptr;
    if (auto s = Check(api, api->CreateEnvWithCustomLogger(
                                &DropLog, nullptr, ORT_LOGGING_LEVEL_ERROR, "vellora", &env));
        !s) {
      return Fail(s.error());
    }
    // The runtime's usage events stay off in every program that runs a
    // model, the console tool and the desktop's search provider included.
    if (auto s = Check(api, api->DisableTelemetryEvents(env)); !s) {
      api->ReleaseEnv(env);
      return Fail(s.error());
    }
    // Set once the environment is ready, so a failure above leaves it null and the next call
    // starts over.
    api_table = api;
    environment = env;
  }
  std::string version = api_base->GetVersionString();
  if (version != kRuntimeVersion) {
    return Fail("expected ONNX Runtime " + std::string(kRuntimeVersion) + ", got " + version);
  }
  return api_table;
}

OrtEnv* Environment() {
  std::lock_guard lock(mu);
  return environment;
}

}  // namespace vellora::vision::ort
