// Benchmark: the Cluster scene end to end over a library of 768-dimensional
// embeddings in a few categories (1,000 representatives laid out by t-SNE,
// every other photo placed by its nearest representative), and the t-SNE
// gradient descent alone, per iteration. Run it on the cores it should be
// judged on, e.g. `taskset -c 0,1 cluster_bench`.
//
//   cluster_bench [--photos N] [--dimension D] [--runs R]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/library/scenes.h"
#include "internal/vision/rank.h"

using namespace vellora;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  int photos = 20000, dimension = 768, runs = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--photos") photos = std::atoi(argv[++i]);
    if (a == "--dimension") dimension = std::atoi(argv[++i]);
    if (a == "--runs") runs = std::atoi(argv[++i]);
  }
  // Eight categories of photos scattered around their own centre, and one
  // in ten without a category.
  library::Pcg64Dxsm random(1, 2);
  std::vector<std::vector<float>> centres(8, std::vector<float>(size_t(dimension)));
  for (auto& c : centres) {
    for (float& v : c) v = float(random.Normal());
  }
  std::vector<catalog::Embedding> embeddings;
  embeddings.reserve(size_t(photos));
  std::vector<float> v(static_cast<size_t>(dimension));
  for (int i = 0; i < photos; ++i) {
    const auto& c = centres[size_t(i) % centres.size()];
    for (int k = 0; k < dimension; ++k) v[size_t(k)] = c[size_t(k)] + 1.5f * float(random.Normal());
    embeddings.push_back({.id = "p" + std::to_string(i),
                          .name = std::to_string(i) + ".jpg",
                          .category = i % 10 ? "c" + std::to_string(i % 8) : "",
                          .data = vision::EncodeEmbedding(v),
                          .digest = {}});
  }

  double best = 1e30;
  size_t points = 0, edges = 0;
  for (int run = 0; run < runs; ++run) {
    auto start = Clock::now();
    auto scene = library::Cluster(Context(), embeddings, dimension);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (!scene) {
      std::fprintf(stderr, "cluster: %s\n", scene.error().message().c_str());
      return 1;
    }
    points = scene->points.size(), edges = scene->edges.size();
    best = std::min(best, s);
  }
  std::printf(
      "Cluster, %d photos of %d dimensions: %.3f s end to end (best of %d; %zu points, %zu "
      "edges)\n",
      photos, dimension, best, runs, points, edges);

  // The gradient descent alone, over 1,000 points with affinities of the
  // same form (symmetric, summing to 1).
  const size_t n = std::min<size_t>(size_t(photos), 1000);
  std::vector<double> p(n * n, 0);
  double total = 0;
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      const double affinity = std::exp(-8 * random.Uniform());
      p[i * n + j] = p[j * n + i] = affinity;
      total += 2 * affinity;
    }
  }
  for (double& affinity : p) affinity /= total;
  double layout = 1e30;
  for (int run = 0; run < runs; ++run) {
    library::Pcg64Dxsm seeded(23, 58);
    auto start = Clock::now();
    auto y = library::TsneLayout(Context(), p, n, seeded);
    layout = std::min(layout, std::chrono::duration<double>(Clock::now() - start).count());
    if (!y) return 1;
  }
  std::printf(
      "t-SNE gradient descent, %zu points: %.3f s for 250 iterations, %.2f ms per iteration\n", n,
      layout, layout / 250 * 1000);
  return 0;
}
