// Fuzz target: the XMP readers on arbitrary bytes, taken as a photo (the
// embedded packet), as a sidecar, and as an existing sidecar to merge the
// program's keywords into. What a merge writes must read back with exactly
// the keywords it was given, after those of the other programs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/media/xmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellora::media;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto embedded = EmbeddedXmp(bytes); !embedded.empty()) (void)ParseXmpKeywords(embedded);
  auto others = ParseXmpKeywords(bytes);
  const KeywordUpdate update{.subjects = {"Beach & <sea>", "snow"},
                             .hierarchical = {"Vellora|Category|Beach & <sea>"},
                             .previous = {"snow"}};
  auto merged = MergeSidecar(bytes, update);
  if (!others || !merged) return 0;
  auto back = ParseXmpKeywords(merged->packet);
  if (!back) std::abort();
  for (const auto& s : update.subjects) {
    if (std::find(back->subjects.begin(), back->subjects.end(), s) == back->subjects.end()) {
      std::abort();
    }
  }
  for (const auto& s : others->subjects) {
    if (s == "snow") continue;  // the program's own from before
    if (std::find(back->subjects.begin(), back->subjects.end(), s) == back->subjects.end()) {
      std::abort();
    }
  }
  return 0;
}
