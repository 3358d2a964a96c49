// Writes signed colour test packs for the page tests, which drive the real
// program: they start it with VELLORA_TEST_PACK_KEY set to the key printed
// here and install the packs through the scripted file dialog.
//
// Usage: vellora_test_pack DIR SPEC...
//   SPEC: "clip" or "siglip2" (the colour pack of that family), either with
//   ":COMMENT" for another pack of it, or "labels:RED,GREEN,BLUE" for a CLIP
//   pack whose colour axes those words name.
// Prints {"key": BASE64, "packs": [PATH, ...]} on standard output.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/vision/testing/colour_pack.h"
#include "internal/vision/testing/label_pack.h"
#include "internal/vision/testing/pack_builder.h"

namespace {

std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vellora::vision::testing;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DIR SPEC...\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  std::filesystem::create_directories(dir);
  KeyPair key;
  std::vector<std::string> packs;
  for (int i = 2; i < argc; ++i) {
    std::string spec = argv[i];
    std::string kind = spec.substr(0, spec.find(':'));
    std::string rest = spec.find(':') == std::string::npos ? "" : spec.substr(spec.find(':') + 1);
    std::string path;
    if (kind == "labels") {
      std::array<std::string, 3> words;
      size_t at = 0;
      for (auto& w : words) {
        size_t comma = rest.find(',', at);
        w = rest.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        at = comma == std::string::npos ? rest.size() : comma + 1;
      }
      if (words[0].empty() || words[1].empty() || words[2].empty()) {
        std::fprintf(stderr, "labels need three words: %s\n", spec.c_str());
        return 2;
      }
      path = WriteLabelPack(dir, key, words, rest);
    } else if (kind == "clip" || kind == "siglip2") {
      path = WriteColourPack(dir, key, kind, "image", rest);
    } else {
      std::fprintf(stderr, "unknown pack: %s\n", spec.c_str());
      return 2;
    }
    if (path.empty() || !std::filesystem::exists(path)) {
      std::fprintf(stderr, "could not write the pack %s\n", spec.c_str());
      return 1;
    }
    packs.push_back(path);
  }
  std::string out = "{\"key\": " + Quoted(key.public_key()) + ", \"packs\": [";
  for (size_t i = 0; i < packs.size(); ++i) out += (i ? ", " : "") + Quoted(packs[i]);
  std::printf("%s]}\n", out.c_str());
  return 0;
}
