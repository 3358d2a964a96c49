// Benchmark: Rank of one query over 100,000 stored 768-dimension unit
// vectors, beside a loop that only reads the same bytes once (the memory
// bandwidth bound).
//
//   rank_bench [--vectors N] [--dimension D]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "internal/vision/rank.h"

using namespace vellora::vision;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  size_t count = 100000, dimension = 768;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--vectors") count = size_t(std::atol(argv[++i]));
    if (a == "--dimension") dimension = size_t(std::atol(argv[++i]));
  }
  std::mt19937 rng(1);
  std::normal_distribution<float> normal;
  auto random_unit = [&] {
    Vector v(dimension);
    for (float& x : v) x = normal(rng);
    return *Unit(v);
  };
  std::vector<Rule> rules(count);
  for (size_t i = 0; i < count; ++i) rules[i] = {std::to_string(i), "", random_unit(), 1.35};
  Vector q = random_unit();

  auto best = [](auto&& fn) {
    double fastest = 1e30;
    for (int run = 0; run < 5; ++run) {
      auto start = Clock::now();
      fn();
      fastest = std::min(fastest, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return fastest * 1e3;
  };
  volatile double sink = 0;
  // Integer sums vectorise freely, so this loop runs at the memory's pace.
  double read = best([&] {
    uint32_t s = 0;
    for (const Rule& r : rules) {
      const uint32_t* words = reinterpret_cast<const uint32_t*>(r.vector.data());
      for (size_t i = 0; i < r.vector.size(); ++i) s += words[i];
    }
    sink = s;
  });
  double rank = best([&] { sink = Rank(q, rules).front().distance; });
  double winner = best([&] { sink = Winner(q, rules).match.distance; });
  std::printf("%zu vectors of %zu floats (%.0f MB)\n", count, dimension,
              double(count * dimension * 4) / 1e6);
  std::printf("  read once:  %.1f ms\n", read);
  std::printf("  Rank:       %.1f ms (%.2fx the read)\n", rank, rank / read);
  std::printf("  Winner:     %.1f ms (%.2fx the read)\n", winner, winner / read);
  return 0;
}
