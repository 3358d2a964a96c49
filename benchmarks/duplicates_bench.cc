// Benchmark: Duplicates over N random 768-dimension unit vectors (with a
// few planted near-copies), every pair compared.
//
//   duplicates_bench [--vectors N] [--dimension D]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "internal/library/duplicates.h"
#include "internal/vision/rank.h"

using namespace vellora;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  size_t count = 20000, dimension = 768;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--vectors") count = size_t(std::atol(argv[++i]));
    if (a == "--dimension") dimension = size_t(std::atol(argv[++i]));
  }
  std::mt19937 rng(1);
  std::normal_distribution<float> normal;
  std::vector<catalog::Embedding> embeddings(count);
  vision::Vector previous;
  for (size_t i = 0; i < count; ++i) {
    vision::Vector v(dimension);
    for (float& x : v) x = normal(rng);
    // Every hundredth photo is a slightly disturbed copy of the one before.
    if (i % 100 == 1) {
      for (size_t k = 0; k < dimension; ++k) v[k] = previous[k] + 0.001f * v[k];
    }
    previous = v;
    embeddings[i] = {.id = std::to_string(100000 + i),
                     .name = "",
                     .category = "",
                     .data = vision::EncodeEmbedding(v),
                     .digest = "d"};
  }
  auto start = Clock::now();
  auto groups = library::Duplicates(Context(), embeddings, dimension, 0.08);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!groups) {
    std::fprintf(stderr, "%s\n", groups.error().message().c_str());
    return 1;
  }
  std::printf("Duplicates: %zu vectors of %zu: %.3f s, %zu groups\n", count, dimension, seconds,
              groups->size());
  return 0;
}
