#pragma once

// Measures the heap that a fuzz target uses: the live bytes allocated
// through malloc and new, counted by the address sanitizer's allocation
// hooks, so the figure is what the code asked for, not the sanitizer's own
// shadow and quarantine. Without the sanitizer nothing is counted and every
// peak reads 0. The count is process-wide, and a new meter starts a new peak
// (the driver's meter then reads the peak since the target's began).
#include <cstddef>
#include <string_view>

namespace vellora::fuzz {

class HeapMeter {
 public:
  // With a limit, the first allocation that takes the live bytes more than
  // limit above the count at construction aborts the process there, so an
  // input that makes the code allocate without end fails at once instead
  // of running into the fuzzer's time limit.
  explicit HeapMeter(size_t limit = 0);
  ~HeapMeter();
  HeapMeter(const HeapMeter&) = delete;
  HeapMeter& operator=(const HeapMeter&) = delete;
  // The most live bytes above the count at construction, so far.
  size_t Peak() const;

 private:
  size_t base_;
};

// The limit of a bound: `per_byte` times input_size plus `constant` bytes.
inline size_t HeapBound(size_t input_size, size_t per_byte, size_t constant) {
  return per_byte * input_size + constant;
}

// Aborts, naming what and the figures, when the peak of meter exceeds the
// bound: an over-use is a finding like a crash.
void CheckHeapBound(const HeapMeter& meter, std::string_view what, size_t input_size,
                    size_t per_byte, size_t constant);

}  // namespace vellora::fuzz
