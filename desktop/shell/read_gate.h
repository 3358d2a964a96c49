#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/base/files.h"

namespace vellora::shell {

// ReadGate holds file reads on what a named pipe says, a byte at a time:
// "." lets one read through, "o" opens the gate for every read until a "c"
// closes it again. It starts closed. A test aid, selected with
// VELLORA_TEST_READ_GATE=FIFO, so that a page test can watch an import
// between its photos however fast or slow the machine is. Safe from any
// thread.
class ReadGate {
 public:
  static Result<std::unique_ptr<ReadGate>> Open(const std::string& fifo_path);

  // Returns once the gate lets this read through, or the context's error
  // when it ends first.
  Status Pass(const Context& ctx);

  ReadGate(UniqueFd fifo, UniqueFd opened) : fifo_(std::move(fifo)), opened_(std::move(opened)) {}

 private:
  UniqueFd fifo_;
  // Readable while the gate is open, so that it wakes every waiting read.
  UniqueFd opened_;
  std::atomic<bool> open_{false};
};

}  // namespace vellora::shell
