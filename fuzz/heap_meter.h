#pragma once

// Measures the heap that a fuzz target uses: the live bytes allocated
// through malloc and new, counted by the address sanitizer's allocation
// hooks, so the figure is what the code asked for, not the sanitizer's own
// shadow and quarantine. Without the sanitizer nothing is counted and every
// peak reads 0. One meter at a time; the count is process-wide.
#include <cstddef>
#include <string_view>

namespace vellora::fuzz {

class HeapMeter {
 public:
  HeapMeter();
  // The most live bytes above the count at construction, so far.
  size_t Peak() const;

 private:
  size_t base_;
};

// Aborts, naming what and the figures, when the peak of meter exceeds
// `per_byte` times input_size plus `constant` bytes: an over-use is a
// finding like a crash.
void CheckHeapBound(const HeapMeter& meter, std::string_view what, size_t input_size,
                    size_t per_byte, size_t constant);

}  // namespace vellora::fuzz
