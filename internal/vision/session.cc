/*
 * Opens a model file through the ONNX Runtime C API and runs it on memory of the caller's. Open
 * makes the session options, then the memory description, then the session, and hands each raw
 * pointer to an Owned before the next call that can fail, so an early return releases what exists
 * so far. Tensor wraps a buffer using that memory description, and Run takes such values paired
 * with names.
 */
#include "internal/vision/session.h"

namespace vellora::vision::ort {

Result<Session> Session::Open(const OrtApi* api, const std::string& path,
                              const SessionOptions& options) {
  OrtSessionOptions* raw_options = nullptr;
  if (auto s = Check(api, api->CreateSessionOptions(&raw_options)); !s) return Fail(s.error());
  Owned<OrtSessionOptions> owned_options(raw_options, Releaser{api});
  if (auto s = Check(api, api->SetIntraOpNumThreads(raw_options, options.intra_op_threads)); !s)
    return Fail(s.error());
  // The operators' threads wait for work spinning only while some run is
  // under way: spinning on after the last run returns would take the cores
  // from whatever the program does next (a rescan's walk after encoding the
  // categories' descriptions), for nothing until the next run.
  if (auto s =
          Check(api, api->AddSessionConfigEntry(raw_options, "session.force_spinning_stop", "1"));
      !s) {
    return Fail(s.error());
  }
  OrtMemoryInfo* raw_memory = nullptr;
  if (auto s =
          Check(api, api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &raw_memory));
      !s) {
    return Fail(s.error());
  }
  Owned<OrtMemoryInfo> memory(raw_memory, Releaser{api});
  OrtSession* raw_session = nullptr;
  if (auto s =
          Check(api, api->CreateSession(Environment(), path.c_str(), raw_options, &raw_session));
      !s) {
    return Fail(s.error());
  }
  return Session(api, Owned<OrtSession>(raw_session, Releaser{api}), std::move(memory));
}

Result<Owned<OrtValue>> Session::Tensor(void* data, size_t bytes, std::span<const int64_t> shape,
                                        ONNXTensorElementDataType type) const {
  // A default-constructed session has no memory description. Close resets session_ alone, so
  // tensors can still be made after it and Run is what then fails.
  if (!memory_) return Fail("model was unloaded");
  OrtValue* raw = nullptr;
  if (auto s = Check(api_, api_->CreateTensorWithDataAsOrtValue(
                               memory_.get(), data, bytes, shape.data(), shape.size(), type, &raw));
      !s) {
    return Fail(s.error());
  }
  return Owned<OrtValue>(raw, Releaser{api_});
}

Status Session::Run(const Context& ctx, std::span<const char* const> input_names,
                    std::span<const OrtValue* const> inputs,
                    std::span<const char* const> output_names, std::span<OrtValue*> outputs) const {
  if (auto s = ctx.Err(); !s) return s;
  if (!session_) return Fail("model was unloaded");
  // The runtime gets one count for each pair of arrays, so a shorter partner would be read past
  // its end.
  if (input_names.size() != inputs.size() || output_names.size() != outputs.size())
    return Fail(Error::Internal("session run with unmatched names and values"));
  OrtRunOptions* raw_options = nullptr;
  if (auto s = Check(api_, api_->CreateRunOptions(&raw_options)); !s) return s;
  Owned<OrtRunOptions> options(raw_options, Releaser{api_});
  const OrtApi* api = api_;
  // The callback holds copies of the two pointers and not `this`; the status it gets back is its
  // own to release.
  CancelHook hook = ctx.OnCancel([api, raw_options] {
    OrtStatus* status = api->RunOptionsSetTerminate(raw_options);
    if (status) api->ReleaseStatus(status);
  });
  Status ran = Check(
      api_, api_->Run(session_.get(), raw_options, input_names.data(), inputs.data(), inputs.size(),
                      output_names.data(), output_names.size(), outputs.data()));
  // The callback uses raw_options, which `options` frees on return, so it has to be finished by
  // then.
  hook.Withdraw();  // waits for a terminate request that is under way
  // A terminated run reports the runtime's own failure, so ctx's error goes first. It also
  // replaces the success of a run that finished just as ctx ended.
  if (auto s = ctx.Err(); !s) return s;
  return ran;
}

}  // namespace vellora::vision::ort
