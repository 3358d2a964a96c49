// velloractl: the console companion of the desktop program. Prints the
// library statistics or the categories as JSON, finds photos, writes XMP
// sidecars or restores a catalog snapshot; see control.h.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/velloractl/control.h"
#include "internal/vision/encoder.h"
#include "internal/vision/pack.h"

namespace {

// The ONNX Runtime library: beside the tool in a build, or the program's in
// an installed tree (bin/velloractl, lib/vellora/runtime).
std::string RuntimePath() {
  std::string beside = vellora::vision::RuntimePath();
  std::error_code ec;
  if (std::filesystem::exists(beside, ec)) return beside;
  auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return beside;
  auto installed = exe.parent_path().parent_path() / "lib/vellora/runtime/libonnxruntime.so.1";
  return std::filesystem::exists(installed, ec) ? installed.string() : beside;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  vellora::control::Options options{
      .model = {.public_key = std::string(vellora::vision::PackPublicKey()),
                .runtime_path = RuntimePath()},
      .notice = [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }};
  // The tests sign their packs with a key of their own, as for the program.
  if (const char* key = std::getenv("VELLORA_TEST_PACK_KEY"); key && *key) {
    options.model.public_key = key;
  }
  auto printed = vellora::control::Run(vellora::Context(), args, options);
  if (!printed) {
    std::fprintf(stderr, "%s\n", printed.error().message().c_str());
    return 1;
  }
  std::fprintf(stdout, "%s\n", printed->c_str());
  return std::fflush(stdout) == 0 ? 0 : 1;
}
