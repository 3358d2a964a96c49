// Fuzz target: category definitions in YAML, as imported by the user, read
// for either model family (the first byte picks), with the heap they take
// held to a bound: aliases must not let a small file expand without limit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/heap_meter.h"
#include "internal/catalog/definitions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view yaml(reinterpret_cast<const char*>(data + 1), size - 1);
  vellora::fuzz::HeapMeter meter(vellora::fuzz::HeapBound(yaml.size(), 32, 16 << 20));
  (void)vellora::catalog::parseDefinitions(yaml, data[0] & 1);
  vellora::fuzz::CheckHeapBound(meter, "category YAML", yaml.size(), 32, 16 << 20);
  return 0;
}
