// Runs a fuzz target once on the file named by the first argument, or on
// standard input: the driver for AFL++'s classic instrumentation, which
// forks a fresh process per input. Also replays a saved finding. With
// VELLORA_FUZZ_HEAP set it prints the run's heap peak and the input's size
// ("heap PEAK INPUT"), which scripts/fuzz gathers over a target's queue.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/heap_meter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  FILE* in = argc > 1 ? std::fopen(argv[1], "rb") : stdin;
  if (in == nullptr) return 2;
  std::vector<uint8_t> input;
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0)
    input.insert(input.end(), buffer, buffer + n);
  if (in != stdin) std::fclose(in);
  vellora::fuzz::HeapMeter meter;
  int status = LLVMFuzzerTestOneInput(input.data(), input.size());
  if (std::getenv("VELLORA_FUZZ_HEAP")) std::printf("heap %zu %zu\n", meter.Peak(), input.size());
  return status;
}
