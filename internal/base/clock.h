#pragma once

#include <chrono>
#include <cstdint>

namespace vellora {

// The current time in Unix milliseconds.
int64_t UnixMillis();

// Clock is the time source of code whose timing tests must control (progress
// throttles, retries). The system clock is safe from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point Monotonic() const = 0;
  static const Clock& System();
};

}  // namespace vellora
