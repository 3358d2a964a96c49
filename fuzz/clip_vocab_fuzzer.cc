// Fuzz target: the CLIP tokenizer's files (vocab.json and merges.txt of a
// pack), the input holding both split at its first NUL byte, and the
// tokenizer they make run on a few texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/vision/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellora::vision;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  if (nul == std::string_view::npos) return 0;
  auto tokenizer = newCLIP(input.substr(0, nul), input.substr(nul + 1));
  if (!tokenizer) return 0;
  for (std::string_view text :
       {"a red car", "", "  Two  Dogs\ton the beach ", "caf\xC3\xA9 \xF0\x9F\x90\x88",
        "it's 42 o'clock", "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"}) {
    (void)(*tokenizer)(text);
  }
  return 0;
}
