// Benchmark: Duplicates over N random 768-dimension unit vectors (with a
// few planted near-copies), every pair compared. Where OpenBLAS was found
// at configure time, the same run also times its ssyrk over the same unit
// vectors (every pairwise dot product, the arithmetic the scan does) on as
// many threads as the scan may use, as the yardstick.
//
//   duplicates_bench [--vectors N] [--dimension D] [--repeat R]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "benchmarks/bench_support.h"
#include "internal/base/processors.h"
#include "internal/library/duplicates.h"
#include "internal/vision/rank.h"

#ifdef VELLORA_BENCH_OPENBLAS
#include <cblas.h>
#endif

using namespace vellora;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  size_t count = 20000, dimension = 768;
  int repeat = 3;
  float shared = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--vectors") count = size_t(std::atol(argv[++i]));
    if (a == "--dimension") dimension = size_t(std::atol(argv[++i]));
    if (a == "--repeat") repeat = std::max(1, std::atoi(argv[++i]));
    if (a == "--shared") shared = std::strtof(argv[++i], nullptr);
  }
  std::mt19937 rng(1);
  std::normal_distribution<float> normal;
  std::vector<catalog::Embedding> embeddings(count);
  std::vector<float> matrix;  // the unit vectors, one row each
  matrix.reserve(count * dimension);
  vision::Vector previous, common(dimension);
  for (float& x : common) x = normal(rng);
  for (size_t i = 0; i < count; ++i) {
    vision::Vector v(dimension);
    for (size_t k = 0; k < dimension; ++k) v[k] = normal(rng) + shared * common[k];
    // Every hundredth photo is a slightly disturbed copy of the one before.
    if (i % 100 == 1) {
      for (size_t k = 0; k < dimension; ++k) v[k] = previous[k] + 0.001f * v[k];
    }
    previous = v;
    auto unit = vision::Unit(v).value();
    matrix.insert(matrix.end(), unit.begin(), unit.end());
    embeddings[i] = {.id = std::to_string(100000 + i),
                     .name = "",
                     .category = "",
                     .data = vision::EncodeEmbedding(v),
                     .digest = "d"};
  }
  const int threads = int(UsableProcessors());
  std::printf("%zu vectors of %zu values (shared %.2f), %d processors usable\n", count, dimension,
              double(shared), threads);

  double best = 1e300;
  size_t found = 0;
  for (int r = 0; r < repeat; ++r) {
    auto start = Clock::now();
    auto groups = library::Duplicates(Context(), embeddings, dimension, 0.08);
    const double seconds = bench::SecondsSince(start);
    if (!groups) {
      std::fprintf(stderr, "%s\n", groups.error().message().c_str());
      return 1;
    }
    found = groups->size();
    best = std::min(best, seconds);
    std::printf("Duplicates: %.3f s, %zu groups\n", seconds, found);
  }
  std::printf("Duplicates best of %d: %.3f s (%.1f G pair-products/s)\n", repeat, best,
              double(count) * double(count - 1) / 2 * double(dimension) / best / 1e9);

#ifdef VELLORA_BENCH_OPENBLAS
  openblas_set_num_threads(threads);
  // Touched before timing, so that its first page faults are not counted.
  std::vector<float> products(count * count, 0.0f);
  double blas = 1e300;
  for (int r = 0; r < repeat; ++r) {
    auto start = Clock::now();
    cblas_ssyrk(CblasRowMajor, CblasUpper, CblasNoTrans, int(count), int(dimension), 1.0f,
                matrix.data(), int(dimension), 0.0f, products.data(), int(count));
    const double seconds = bench::SecondsSince(start);
    blas = std::min(blas, seconds);
    std::printf("OpenBLAS ssyrk: %.3f s\n", seconds);
  }
  std::printf("OpenBLAS ssyrk best of %d: %.3f s; Duplicates / ssyrk = %.2f\n", repeat, blas,
              best / blas);
#else
  std::printf("OpenBLAS was not found when configuring: no ssyrk comparison\n");
#endif
  return 0;
}
