/*
 * Reads the wall clock for Unix timestamps and the steady clock for measuring intervals, the
 * latter through one shared Clock object.
 */
#include "internal/base/clock.h"

namespace vellora {

int64_t UnixMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {
class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Monotonic() const override {
    return std::chrono::steady_clock::now();
  }
};
}  // namespace

const Clock& Clock::System() {
  // Built on the first call; C++ makes this initialisation thread-safe.
  static const SystemClock clock;
  return clock;
}

}  // namespace vellora
