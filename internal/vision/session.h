#pragma once

// One opened ONNX model, as the encoders and the detectors run it. Internal
// to this folder, like onnx_runtime.h.

#include <onnxruntime_c_api.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/vision/onnx_runtime.h"

namespace vellora::vision::ort {

struct SessionOptions {
  // The threads of one run's operators.
  int intra_op_threads = 1;
};

// Session owns a runtime session of one model file, and the description of
// plain memory its tensors are made with. Weights kept outside the model
// (MODEL.onnx.data) are read from beside the file. Every runtime failure is
// returned as an Error with the runtime's message. Run may be called from
// several threads at once (the runtime allows it); Close, moving and
// destroying need the caller's exclusion from runs.
class Session {
 public:
  Session() = default;  // closed
  // Opens the model file with the environment Initialize made.
  static Result<Session> Open(const OrtApi* api, const std::string& path,
                              const SessionOptions& options);

  bool is_open() const { return session_ != nullptr; }
  // Releases the model; Run fails afterwards with "model was unloaded".
  void Close() { session_.reset(); }

  // A tensor of `shape` and `type` over the caller's `bytes` at `data`: the
  // runtime reads inputs from there and writes outputs there, so the memory
  // must outlive the value.
  Result<Owned<OrtValue>> Tensor(void* data, size_t bytes, std::span<const int64_t> shape,
                                 ONNXTensorElementDataType type) const;

  // Runs the model on the named inputs into the named outputs. Outputs that
  // are null on entry are made by the runtime and must be released by the
  // caller. The run stops early when ctx ends, and then fails with ctx's
  // error; a run that should not be interrupted is given Context().
  Status Run(const Context& ctx, std::span<const char* const> input_names,
             std::span<const OrtValue* const> inputs, std::span<const char* const> output_names,
             std::span<OrtValue*> outputs) const;

 private:
  Session(const OrtApi* api, Owned<OrtSession> session, Owned<OrtMemoryInfo> memory)
      : api_(api), session_(std::move(session)), memory_(std::move(memory)) {}

  const OrtApi* api_ = nullptr;
  Owned<OrtSession> session_{nullptr, Releaser{nullptr}};
  Owned<OrtMemoryInfo> memory_{nullptr, Releaser{nullptr}};
};

}  // namespace vellora::vision::ort
