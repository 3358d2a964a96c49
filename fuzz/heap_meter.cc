#include "fuzz/heap_meter.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer's allocator interface (sanitizer/allocator_interface.h,
// which GCC does not install).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* ptr);
#endif

namespace vellora::fuzz {
namespace {

std::atomic<size_t> live{0};
std::atomic<size_t> peak{0};
// The live bytes past which an allocation aborts; 0: no limit.
std::atomic<size_t> ceiling{0};

#if defined(__SANITIZE_ADDRESS__)
void OnMalloc(const volatile void*, size_t size) {
  size_t now = live.fetch_add(size, std::memory_order_relaxed) + size;
  size_t high = peak.load(std::memory_order_relaxed);
  while (now > high && !peak.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
  }
  size_t limit = ceiling.load(std::memory_order_relaxed);
  if (limit != 0 && now > limit) {
    // No formatted output here: it could allocate again.
    static constexpr char kText[] = "heap limit of the fuzz target exceeded\n";
    (void)!::write(2, kText, sizeof kText - 1);
    std::abort();
  }
}

void OnFree(const volatile void* ptr) {
  // The hook runs before the block is released, so its size is still known.
  size_t size = __sanitizer_get_allocated_size(ptr);
  live.fetch_sub(size, std::memory_order_relaxed);
}

[[maybe_unused]] const bool installed =
    __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
#endif

}  // namespace

HeapMeter::HeapMeter(size_t limit) : base_(live.load()) {
  peak.store(base_);
  if (limit != 0) ceiling.store(base_ + limit);
}

HeapMeter::~HeapMeter() { ceiling.store(0); }

size_t HeapMeter::Peak() const {
  size_t high = peak.load();
  return high > base_ ? high - base_ : 0;
}

void CheckHeapBound(const HeapMeter& meter, std::string_view what, size_t input_size,
                    size_t per_byte, size_t constant) {
  size_t used = meter.Peak();
  if (used <= HeapBound(input_size, per_byte, constant)) return;
  std::fprintf(stderr,
               "%.*s used %zu heap bytes at its peak for %zu input bytes (bound %zu x + %zu)\n",
               int(what.size()), what.data(), used, input_size, per_byte, constant);
  std::abort();
}

}  // namespace vellora::fuzz
