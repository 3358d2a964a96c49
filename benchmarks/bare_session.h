#pragma once

// The yardstick of the benchmarks that time the program's model pipelines:
// one model's session run bare on one prepared input, with the thread
// setting the encoder gives its sessions. Any runtime error stops the
// benchmark. One thread at a time.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/processors.h"
#include "internal/vision/onnx_runtime.h"

namespace vellora::bench {

class BareSession {
 public:
  // `data` (bytes long, of `shape` and `type`) feeds the input named
  // `input`; the output "embedding" has `dimension` floats.
  BareSession(const OrtApi* api, const std::string& model, const char* input, void* data,
              size_t bytes, std::vector<int64_t> shape, ONNXTensorElementDataType type,
              int dimension)
      : api_(api), input_(input), output_(size_t(dimension), 0.f) {
    Must(api_->CreateSessionOptions(&options_));
    // As the encoder does.
    Must(api_->SetIntraOpNumThreads(options_, int(std::min<size_t>(UsableProcessors(), 4))));
    Must(api_->CreateSession(vision::ort::Environment(), model.c_str(), options_, &session_));
    Must(api_->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory_));
    Must(api_->CreateTensorWithDataAsOrtValue(memory_, data, bytes, shape.data(), shape.size(),
                                              type, &in_));
    int64_t out_shape[2] = {1, dimension};
    Must(api_->CreateTensorWithDataAsOrtValue(memory_, output_.data(), output_.size() * 4,
                                              out_shape, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                                              &out_));
  }
  BareSession(const BareSession&) = delete;
  BareSession& operator=(const BareSession&) = delete;
  ~BareSession() {
    api_->ReleaseValue(out_);
    api_->ReleaseValue(in_);
    api_->ReleaseMemoryInfo(memory_);
    api_->ReleaseSession(session_);
    api_->ReleaseSessionOptions(options_);
  }

  // One run; `options` as the caller made them, or none.
  void Run(OrtRunOptions* options = nullptr) {
    const char* output_name = "embedding";
    const OrtValue* inputs[1] = {in_};
    OrtValue* outputs[1] = {out_};
    Must(api_->Run(session_, options, &input_, inputs, 1, &output_name, 1, outputs));
  }

  // Stops the benchmark when the runtime reports an error.
  void Must(OrtStatus* status) const {
    if (auto s = vision::ort::Check(api_, status); !s) {
      std::fprintf(stderr, "%s\n", s.error().message().c_str());
      std::exit(1);
    }
  }

 private:
  const OrtApi* api_;
  const char* input_;
  std::vector<float> output_;
  OrtSessionOptions* options_ = nullptr;
  OrtSession* session_ = nullptr;
  OrtMemoryInfo* memory_ = nullptr;
  OrtValue* in_ = nullptr;
  OrtValue* out_ = nullptr;
};

}  // namespace vellora::bench
