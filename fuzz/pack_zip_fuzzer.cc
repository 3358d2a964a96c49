// Fuzz target: a model pack ZIP installed into an empty models folder:
// the central directory, the entries' names, kinds and stated sizes, the
// manifest and signature read from it, and each member's decompression and
// check against the manifest. The seeds are packs signed with the fixed
// seed key, so that mutations get past the signature into the members.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fixtures.h"
#include "internal/vision/pack.h"
#include "internal/vision/testing/pack_builder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellora;
  static const vision::testing::KeyPair key(fuzz::kPackSigningKey);
  fuzz::ScratchDir scratch;
  auto zip = scratch.path() / "pack.zip";
  fuzz::WriteFile(zip, std::string_view(reinterpret_cast<const char*>(data), size));
  (void)vision::Install(Context(), zip.string(), (scratch.path() / "models").string(),
                        key.public_key(), "", nullptr);
  return 0;
}
