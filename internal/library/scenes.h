#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/catalog/embeddings.h"
#include "internal/catalog/tags.h"

// The 3-D explore scenes: photos laid out by visual similarity (exact t-SNE
// over up to 1,000 representatives) and tags laid out by how often they
// meet on one photo. Deterministic: fixed seeds give the same scene for the
// same input. Pure functions; any thread.
namespace vellora::library {

// GCC's 128-bit integer, named without a pedantic warning.
__extension__ typedef unsigned __int128 Uint128;

// PCG with 128-bit state and DXSM output, seeded with (state, sequence).
class Pcg64Dxsm {
 public:
  Pcg64Dxsm(uint64_t seed, uint64_t sequence);
  uint64_t Next();
  // Uniform in [0, 1): the low 53 bits of the next output times 2^-53.
  double Uniform();
  // A standard normal deviate (Box–Muller over two uniforms, both values used).
  double Normal();

 private:
  Uint128 state_ = 0, increment_ = 0;
  bool has_spare_ = false;
  double spare_ = 0;
};

struct ScenePoint {
  std::string id = {}, label = {}, group = {};
  std::array<double, 3> xyz = {0, 0, 0};
  double weight = 1;
};
struct SceneEdge {
  int64_t a = 0, b = 0, weight = 1;
};
struct Scene {
  std::vector<ScenePoint> points;
  std::vector<SceneEdge> edges;
};

// The t-SNE layout of n points from their symmetric affinities (n × n, row
// by row): start positions drawn from `random`, then 250 iterations of
// gradient descent. The middle of Cluster, on its own for benchmarks.
Result<std::vector<std::array<double, 3>>> TsneLayout(const Context& ctx,
                                                      const std::vector<double>& p, size_t n,
                                                      Pcg64Dxsm& random);

// The photos laid out by their embeddings of the given dimension (unit
// vectors where given, else the stored bytes), in input order; photos of one category linked to
// their nearest neighbour.
Result<Scene> Cluster(const Context& ctx, const std::vector<catalog::Embedding>& embeddings,
                      int dimension);

// The frequent tags (at most 150) laid out by co-occurrence, with the 200
// heaviest pairs as edges.
Result<Scene> Nebula(const Context& ctx,
                     const std::map<std::string, std::vector<catalog::TagSummary>>& tags,
                     int64_t min_tag, int64_t min_pair);

}  // namespace vellora::library
