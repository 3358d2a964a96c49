// Fuzz target: a SentencePiece model (tokenizer.model of a SigLIP 2 pack)
// read through the protocol buffer reader, and the tokenizer it makes run
// on a few texts, spaces, capitals, emoji and unknown letters included.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/vision/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellora::vision;
  std::string_view model(reinterpret_cast<const char*>(data), size);
  (void)protoFields(model, [](const ProtoField&) {});
  auto tokenizer = newSigLIP(model);
  if (!tokenizer) return 0;
  for (std::string_view text :
       {"a red car", "", "  Two  Dogs\ton the beach ", "caf\xC3\xA9 \xF0\x9F\x90\x88",
        "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"}) {
    (void)(*tokenizer)(text);
  }
  return 0;
}
