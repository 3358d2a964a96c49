// The Vellora desktop program. Until the window arrives, starting opens the
// catalog of the data directory, prepares the job runner and reports where
// the catalog lives.
#include <cstdio>
#include <string_view>

#include "internal/base/fatal.h"
#include "internal/catalog/store.h"
#include "internal/library/runner.h"

int main(int argc, char** argv) {
  using namespace vellora;
  if (argc == 2 && std::string_view(argv[1]) == "--desktop-search-service") {
    FatalExit("desktop search service is available on Linux");
  }
  auto dir = catalog::DataDir();
  if (!dir) FatalExit(dir.error().message());
  auto store = catalog::Open(*dir);
  if (!store) FatalExit(store.error().message());
  auto runner = library::Runner::New(*store);
  if (!runner) FatalExit(runner.error().message());
  std::printf("Vellora catalog open at %s\n", dir->c_str());
  (*runner)->Close();
  if (auto s = store->Close(); !s) FatalExit(s.error().message());
  return 0;
}
