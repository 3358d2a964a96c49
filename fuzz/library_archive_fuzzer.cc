// Fuzz target: a library archive restored into a new catalog whose parent
// folder holds the photos the seed archive names, with the heap the restore
// takes held to three times the archive's size plus a constant.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fixtures.h"
#include "fuzz/heap_meter.h"
#include "internal/catalog/photos.h"
#include "internal/catalog/store.h"
#include "internal/catalog/transfer.h"
#include "internal/library/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellora;
  fuzz::ScratchDir scratch;
  auto parent = scratch.path() / "photos";
  for (const auto& photo : fuzz::kArchivePhotos)
    fuzz::WriteFile(parent / photo.relative, photo.bytes);
  auto store = catalog::Open((scratch.path() / "catalog").string());
  auto root = catalog::RecognizePath(parent.string());
  if (!store || !root) return 0;
  std::string_view archive(reinterpret_cast<const char*>(data), size);
  fuzz::HeapMeter meter(fuzz::HeapBound(size, 3, 32 << 20));
  (void)library::RestoreArchive(Context(), *store, archive, *root);
  fuzz::CheckHeapBound(meter, "library archive restore", size, 3, 32 << 20);
  return 0;
}
