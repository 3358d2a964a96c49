// velloractl: the console companion of the desktop program. Prints the
// library statistics or the categories as JSON, or restores a catalog
// snapshot; see control.h.

#include <cstdio>
#include <string>
#include <vector>

#include "cmd/velloractl/control.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto printed = vellora::control::Run(vellora::Context(), args);
  if (!printed) {
    std::fprintf(stderr, "%s\n", printed.error().message().c_str());
    return 1;
  }
  std::fprintf(stdout, "%s\n", printed->c_str());
  return std::fflush(stdout) == 0 ? 0 : 1;
}
