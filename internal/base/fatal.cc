/*
 * Ends the process through std::exit after one stamped line, so static destructors still run.
 */
#include "internal/base/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace vellora {

void FatalExit(std::string_view message) {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  // The precision bounds the read, since a string_view need not end in a null.
  std::fprintf(stderr, "%s %.*s\n", stamp, int(message.size()), message.data());
  std::exit(1);
}

}  // namespace vellora
