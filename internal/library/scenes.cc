/*
 * Lays out photos or tags as points in space joined by edges. Cluster picks up to 1,000
 * representatives across the categories, passes their squared distances through Affinities and
 * TsneLayout, and sets the other photos beside their nearest representative. Nebula counts tags
 * and pairs of tags and moves them by simulated forces. The heavy loops of Cluster run through
 * InParts with kernels chosen once at start-up, while random draws and the final sums stay on one
 * thread in a fixed order, so equal input gives an equal scene.
 */
#include "internal/library/scenes.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <thread>

#include "internal/base/processors.h"
#include "internal/vision/rank.h"

namespace vellora::library {
namespace {

// Multiplies both the 128-bit state and the output mix of Pcg64Dxsm; another value would change
// every seeded layout.
constexpr uint64_t kCheapMultiplier = 0xda942042e4dd58b5ULL;
// kRepresentatives bounds the n × n matrices: at 1000, each holds a million doubles, 8 MB.
// kEdgeSources is how many photos of a category, from its front, may start an edge.
constexpr size_t kMaxPhotos = 100000, kRepresentatives = 1000, kEdgeSources = 20;
constexpr int kIterations = 250, kEarlyIterations = 100;
// The farthest representative ends at kRadius from the origin. kJitter is a full width: a photo is
// moved by at most 0.02 either way on each axis.
constexpr double kPerplexity = 30, kLearningRate = 200, kRadius = 8, kJitter = 0.04;
constexpr size_t kMaxTags = 150, kMaxEdges = 200;
constexpr int kNebulaIterations = 100;

double Squared(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  double d = 0;
  for (int k = 0; k < 3; ++k) d += (a[k] - b[k]) * (a[k] - b[k]);
  return d;
}

// The heavy loops run on the processors this process may use (at most 8).
// Their results never depend on how many there are: every value is computed
// by one thread in a fixed order.
size_t Workers() { return std::min<size_t>(UsableProcessors(), 8); }

// Calls fn(begin, end) on contiguous parts of [0, count), in parallel; the
// calling thread takes the first part.
template <typename Fn>
void InParts(size_t count, size_t parts, const Fn& fn) {
  // No more parts than items, so no thread starts on an empty range, and at least one, so a count
  // of 0 calls fn(0, 0) once.
  parts = std::max<size_t>(1, std::min(parts, count));
  std::vector<std::thread> threads;
  for (size_t t = 1; t < parts; ++t) {
    // Neighbouring parts share a bound, so nothing is skipped or done twice: 10 items in 4 parts
    // split at 0, 2, 5, 7 and 10.
    threads.emplace_back(
        [&fn, count, parts, t] { fn(count * t / parts, count * (t + 1) / parts); });
  }
  fn(0, count / parts);
  // The threads hold fn by reference, so they must end before this returns.
  for (auto& thread : threads) thread.join();
}

// Four doubles, as the processor's vector registers hold them.
typedef double Lanes __attribute__((vector_size(32)));
// Both kernels read a row of a block as two Lanes, members 0-3 and 4-7, so this cannot change
// without them.
constexpr size_t kBlock = 8;    // representatives per block of the dot kernel
constexpr size_t kQueries = 6;  // vectors compared with them at once

// The same, read from any double's address.
typedef double UnalignedLanes __attribute__((vector_size(32), aligned(8), may_alias));
// The type's alignment of 8 allows loads from addresses that are not multiples of 32, and
// may_alias lets it read memory that holds plain doubles.
#define LANES_AT(address) (*reinterpret_cast<const UnalignedLanes*>(address))

// The representatives' vectors in blocks of kBlock, each block stored
// dimension by dimension (value k of member m at k * kBlock + m), in double;
// missing members of the last block are zero.
std::vector<double> BlockedVectors(const std::vector<vision::Vector>& vectors,
                                   const std::vector<size_t>& reps, size_t dimension) {
  const size_t blocks = (reps.size() + kBlock - 1) / kBlock;
  std::vector<double> out(blocks * dimension * kBlock, 0);
  for (size_t j = 0; j < reps.size(); ++j) {
    // Representative 10 goes to block 1 as member 2, so its value k lands at k * 8 + 2 of that
    // block.
    double* block = &out[(j / kBlock) * dimension * kBlock];
    const auto& v = vectors[reps[j]];
    for (size_t k = 0; k < dimension; ++k) block[k * kBlock + j % kBlock] = v[k];
  }
  return out;
}

// The dot products of kQueries vectors with every blocked representative:
// out[q * blocks * kBlock + j]. Each product of two floats is exact in
// double and each sum runs in index order from zero, so every value is bit
// for bit the dot product vision::Distance forms; a fused multiply-add gives
// the same sums, as the products it fuses are exact.
using DotsKernel = void (*)(const double* const* queries, const double* blocked, size_t dimension,
                            size_t blocks, double* out);

// Finishes one block before the next, keeping two Lanes of running sums for each query, so eight
// representatives advance together by one dimension at a time.
void DotsPortable(const double* const* queries, const double* blocked, size_t dimension,
                  size_t blocks, double* out) {
  const size_t stride = blocks * kBlock;
  for (size_t b = 0; b < blocks; ++b) {
    const double* block = blocked + b * dimension * kBlock;
    Lanes sums[kQueries][2] = {};
    for (size_t k = 0; k < dimension; ++k) {
      const Lanes r0 = LANES_AT(block + k * kBlock), r1 = LANES_AT(block + k * kBlock + 4);
      for (size_t q = 0; q < kQueries; ++q) {
        // Adding a scalar to a zero vector copies it into all four lanes.
        const Lanes x = Lanes{} + queries[q][k];
        sums[q][0] += x * r0, sums[q][1] += x * r1;
      }
    }
    for (size_t q = 0; q < kQueries; ++q) {
      // Each query has a row of stride values, and block b fills eight of them: with 3 blocks,
      // block 1 of query 2 starts at 2 * 24 + 8 = 56.
      std::memcpy(out + q * stride + b * kBlock, &sums[q][0], sizeof(Lanes));
      std::memcpy(out + q * stride + b * kBlock + 4, &sums[q][1], sizeof(Lanes));
    }
  }
}

#if defined(__x86_64__)
// Fills out in the same layout as DotsPortable. It holds AVX2 and FMA instructions, which a
// processor without them cannot execute, so it must be reached through ChooseDots.
[[gnu::target("avx2,fma")]] void DotsFused(const double* const* queries, const double* blocked,
                                           size_t dimension, size_t blocks, double* out) {
  // The queries are written out by hand, a to f. Twelve sums, two loaded rows and one broadcast
  // value take 15 of the 16 vector registers, so the sums can stay out of memory.
  static_assert(kQueries == 6);
  const size_t stride = blocks * kBlock;
  for (size_t b = 0; b < blocks; ++b) {
    const double* block = blocked + b * dimension * kBlock;
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, b0 = a0, b1 = a0, c0 = a0, c1 = a0, d0 = a0, d1 = a0,
            e0 = a0, e1 = a0, f0 = a0, f1 = a0;
    for (size_t k = 0; k < dimension; ++k) {
      const __m256d r0 = _mm256_loadu_pd(block + k * kBlock);
      const __m256d r1 = _mm256_loadu_pd(block + k * kBlock + 4);
      __m256d x = _mm256_broadcast_sd(queries[0] + k);
      a0 = _mm256_fmadd_pd(x, r0, a0), a1 = _mm256_fmadd_pd(x, r1, a1);
      x = _mm256_broadcast_sd(queries[1] + k);
      b0 = _mm256_fmadd_pd(x, r0, b0), b1 = _mm256_fmadd_pd(x, r1, b1);
      x = _mm256_broadcast_sd(queries[2] + k);
      c0 = _mm256_fmadd_pd(x, r0, c0), c1 = _mm256_fmadd_pd(x, r1, c1);
      x = _mm256_broadcast_sd(queries[3] + k);
      d0 = _mm256_fmadd_pd(x, r0, d0), d1 = _mm256_fmadd_pd(x, r1, d1);
      x = _mm256_broadcast_sd(queries[4] + k);
      e0 = _mm256_fmadd_pd(x, r0, e0), e1 = _mm256_fmadd_pd(x, r1, e1);
      x = _mm256_broadcast_sd(queries[5] + k);
      f0 = _mm256_fmadd_pd(x, r0, f0), f1 = _mm256_fmadd_pd(x, r1, f1);
    }
    double* o = out + b * kBlock;
    _mm256_storeu_pd(o, a0), _mm256_storeu_pd(o + 4, a1);
    _mm256_storeu_pd(o + stride, b0), _mm256_storeu_pd(o + stride + 4, b1);
    _mm256_storeu_pd(o + 2 * stride, c0), _mm256_storeu_pd(o + 2 * stride + 4, c1);
    _mm256_storeu_pd(o + 3 * stride, d0), _mm256_storeu_pd(o + 3 * stride + 4, d1);
    _mm256_storeu_pd(o + 4 * stride, e0), _mm256_storeu_pd(o + 4 * stride + 4, e1);
    _mm256_storeu_pd(o + 5 * stride, f0), _mm256_storeu_pd(o + 5 * stride + 4, f1);
  }
}

#endif

DotsKernel ChooseDots() {
#if defined(__x86_64__)
  // Chosen while static objects are made, before the processor's features
  // would otherwise be read.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return DotsFused;
#endif
  return DotsPortable;
}
// Set during static initialisation and constant afterwards, so threads read it without a lock. A
// static object in another source file must not reach it from its constructor, when it may still
// be null.
const DotsKernel DotsWithBlocks = ChooseDots();

// Calls fn(index, dots) for every vector of `which` (by position), with
// its dot products against all blocked representatives, kQueries at a
// time, in parallel parts. False when the context ended first.
template <typename Fn>
bool ForEachDots(const Context& ctx, const std::vector<vision::Vector>& vectors,
                 const std::vector<size_t>& which, const std::vector<double>& blocked,
                 size_t dimension, const Fn& fn) {
  const size_t blocks = blocked.size() / (dimension * kBlock);
  // Rounds up, so 8 positions make 2 groups. An empty `which` makes none, and the loop that takes
  // which.size() - 1 is not entered.
  const size_t groups = (which.size() + kQueries - 1) / kQueries;
  // Any part may set this and the others stop at their next group. fn may have run for some
  // positions by then, so after a false return the caller's output is incomplete.
  std::atomic<bool> ended = false;
  InParts(groups, Workers(), [&](size_t begin, size_t end) {
    // Each part has its own buffers and reuses them for its groups. The dots given to fn are
    // therefore valid only during the call, and fn, called from several threads at once, may write
    // only to places that belong to its index.
    std::vector<double> queries(kQueries * dimension), dots(kQueries * blocks * kBlock);
    for (size_t g = begin; g < end && !ended; ++g) {
      if (ctx.Done()) {
        ended = true;
        return;
      }
      const double* rows[kQueries];
      for (size_t q = 0; q < kQueries; ++q) {
        // A short last group repeats its last vector.
        const auto& v = vectors[which[std::min(g * kQueries + q, which.size() - 1)]];
        for (size_t k = 0; k < dimension; ++k) queries[q * dimension + k] = v[k];
        rows[q] = &queries[q * dimension];
      }
      DotsWithBlocks(rows, blocked.data(), dimension, blocks, dots.data());
      // Repeated vectors are computed but not reported: with 8 positions, the second group calls
      // fn for 6 and 7 only.
      for (size_t q = 0; q < kQueries && g * kQueries + q < which.size(); ++q) {
        fn(g * kQueries + q, &dots[q * blocks * kBlock]);
      }
    }
  });
  return !ended;
}

// The affinities of the representatives, calibrated to the perplexity and
// symmetrised, as one n × n matrix. Rows are calibrated in parallel.
Result<std::vector<double>> Affinities(const Context& ctx, const std::vector<double>& d, size_t n) {
  std::vector<double> p(n * n, 0);
  // The entropy below is in natural logarithms, so the target is the logarithm of the perplexity.
  // A point has n - 1 neighbours, which caps the perplexity below 31 points; one or two points
  // give log 1 = 0.
  const double target = std::log(std::max(1.0, std::min(double(n) - 1, kPerplexity)));
  std::atomic<bool> ended = false;
  InParts(n, Workers(), [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      if (ended || ctx.Done()) {
        ended = true;
        return;
      }
      // beta is found by bisection between lower and upper. A larger beta narrows the row and
      // lowers its entropy. While upper is infinite beta doubles, 1, 2, 4, and then it takes the
      // middle of the bracket. If 40 attempts do not get close enough, the last row stands.
      double beta = 1, lower = 0, upper = std::numeric_limits<double>::infinity();
      double* row = &p[i * n];
      const double* distances = &d[i * n];
      for (int attempt = 0; attempt < 40; ++attempt) {
        double sum = 0, weighted = 0;
        for (size_t j = 0; j < n; ++j) {
          row[j] = j == i ? 0 : std::exp(-beta * distances[j]);
          sum += row[j];
          weighted += distances[j] * row[j];
        }
        // Happens for a single point, or when every exponential underflows to 0; the row stays
        // zero instead of being divided by zero.
        if (sum == 0) break;
        for (size_t j = 0; j < n; ++j) row[j] /= sum;
        // Entropy of the normalised row, from the sums taken before the division. Two neighbours
        // at distance 1 with beta 1 give sum = weighted = 0.7358, so 1 + log 0.7358 = 0.693, which
        // is log 2, as two equal neighbours should.
        const double entropy = beta * weighted / sum + std::log(sum);
        const double gap = entropy - target;
        if (std::abs(gap) < 0.00001) break;
        if (gap > 0) {
          lower = beta;
          beta = std::isinf(upper) ? beta * 2 : (beta + upper) / 2;
        } else {
          upper = beta;
          beta = (beta + lower) / 2;
        }
      }
    }
  });
  if (ended) {
    if (auto s = ctx.Err(); !s) return Fail(s.error());
  }
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      // Both entries are read before either is overwritten, and each pair is visited once. As a
      // calibrated row sums to 1, dividing by 2n makes the whole matrix sum to 1.
      const double v = (p[i * n + j] + p[j * n + i]) / (2 * double(n));
      p[i * n + j] = p[j * n + i] = v;
    }
  }
  return p;
}

// One row of the gradient: over every j of the n points (x, y, z one array
// each), the sum of q = 1 / (1 + |y_i - y_j|²), of P_ij q (y_i - y_j) and of
// q² (y_i - y_j). Four j at a time; the point itself adds 1 to the first.
struct GradientRow {
  double z = 0;
  std::array<double, 3> attract = {0, 0, 0}, repel = {0, 0, 0};
};
// Inlined by force into both wrappers below, so that the one body is compiled for the target of
// each.
[[gnu::always_inline]] inline GradientRow RowSumsOf(const double* x, const double* y,
                                                    const double* z, const double* p, size_t n,
                                                    size_t i) {
  const Lanes xi = Lanes{} + x[i], yi = Lanes{} + y[i], zi = Lanes{} + z[i];
  const Lanes one = Lanes{} + 1.0;
  Lanes qs = {}, ax = {}, ay = {}, az = {}, rx = {}, ry = {}, rz = {};
  size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const Lanes dx = xi - LANES_AT(x + j), dy = yi - LANES_AT(y + j), dz = zi - LANES_AT(z + j);
    const Lanes q = one / (one + dx * dx + dy * dy + dz * dz);
    const Lanes pq = LANES_AT(p + j) * q, qq = q * q;
    qs += q;
    ax += pq * dx, ay += pq * dy, az += pq * dz;
    rx += qq * dx, ry += qq * dy, rz += qq * dz;
  }
  GradientRow row;
  // The lanes are folded from 0 to 3 before the remaining points are added. Floating-point sums
  // depend on their order, so another order could change the layout.
  for (int l = 0; l < 4; ++l) {
    row.z += qs[l];
    row.attract[0] += ax[l], row.attract[1] += ay[l], row.attract[2] += az[l];
    row.repel[0] += rx[l], row.repel[1] += ry[l], row.repel[2] += rz[l];
  }
  // The last n % 4 points: with n = 10, the lanes took 0 to 7 and this takes 8 and 9.
  for (; j < n; ++j) {
    const double dx = x[i] - x[j], dy = y[i] - y[j], dz = z[i] - z[j];
    const double q = 1 / (1 + dx * dx + dy * dy + dz * dz);
    const double pq = p[j] * q, qq = q * q;
    row.z += q;
    row.attract[0] += pq * dx, row.attract[1] += pq * dy, row.attract[2] += pq * dz;
    row.repel[0] += qq * dx, row.repel[1] += qq * dy, row.repel[2] += qq * dz;
  }
  row.z -= 1;
  return row;
}

// The row sums compiled for the processor at hand: the same operations in
// the same order either way (no fused multiply-adds), so every processor
// lays out the same scene.
using RowsKernel = GradientRow (*)(const double* x, const double* y, const double* z,
                                   const double* p, size_t n, size_t i);
GradientRow RowSumsPortable(const double* x, const double* y, const double* z, const double* p,
                            size_t n, size_t i) {
  return RowSumsOf(x, y, z, p, n, i);
}
#if defined(__x86_64__)
[[gnu::target("avx2")]] GradientRow RowSumsWide(const double* x, const double* y, const double* z,
                                                const double* p, size_t n, size_t i) {
  return RowSumsOf(x, y, z, p, n, i);
}
#endif

RowsKernel ChooseRows() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return RowSumsWide;
#endif
  return RowSumsPortable;
}
const RowsKernel RowSums = ChooseRows();

}  // namespace

// The shift and the low bit make the increment odd, which a full period needs: sequence 58 becomes
// 117. The seed is added between two steps, so it has been multiplied through the state before the
// first number is drawn.
Pcg64Dxsm::Pcg64Dxsm(uint64_t seed, uint64_t sequence) {
  increment_ = (static_cast<Uint128>(sequence) << 1) | 1;
  (void)Next();
  state_ += seed;
  (void)Next();
}

// The output is mixed from the state as it was before the step. The low half is made odd because
// multiplying by an odd number modulo 2^64 loses no information about the high half.
uint64_t Pcg64Dxsm::Next() {
  const Uint128 old = state_;
  state_ = state_ * kCheapMultiplier + increment_;
  uint64_t hi = uint64_t(old >> 64);
  const uint64_t lo = uint64_t(old) | 1;
  hi ^= hi >> 32;
  hi *= kCheapMultiplier;
  hi ^= hi >> 48;
  hi *= lo;
  return hi;
}

// Keeps the low 53 bits and scales them by 2^-53, so the result is an exact double from 0 up to
// but not including 1.
double Pcg64Dxsm::Uniform() { return double(Next() & ((uint64_t(1) << 53) - 1)) * 0x1p-53; }

// Turns two uniform draws into two normal ones by the Box-Muller transform. The cosine value is
// returned and the sine value kept, so every second call draws nothing from Next.
double Pcg64Dxsm::Normal() {
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  // Zero is drawn again because its logarithm is minus infinity.
  double u = 0;
  while (u == 0) u = Uniform();
  const double v = Uniform();
  const double r = std::sqrt(-2 * std::log(u));
  spare_ = r * std::sin(2 * M_PI * v);
  has_spare_ = true;
  return r * std::cos(2 * M_PI * v);
}

// Gradient descent with momentum from a tiny random cloud. p must be the symmetric n × n matrix
// that Affinities returns, stored row by row, and random advances by the draws for 3n normal
// values.
Result<std::vector<std::array<double, 3>>> TsneLayout(const Context& ctx,
                                                      const std::vector<double>& p, size_t n,
                                                      Pcg64Dxsm& random) {
  std::vector<std::array<double, 3>> y(n), velocity(n, {0, 0, 0});
  for (auto& point : y) {
    for (double& c : point) c = 0.0001 * random.Normal();
  }
  // The positions one axis per array, so a row of the gradient reads them
  // four at a time; the rows are summed in parallel.
  std::vector<double> xs(n), ys(n), zs(n);
  std::vector<GradientRow> rows(n);
  const size_t workers = Workers();
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    if (auto s = ctx.Err(); !s) return Fail(s.error());
    for (size_t i = 0; i < n; ++i) xs[i] = y[i][0], ys[i] = y[i][1], zs[i] = y[i][2];
    // Each part writes only its own rows, and the positions move after all parts have joined, so
    // every row is computed from the same iteration.
    InParts(n, workers, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        rows[i] = RowSums(xs.data(), ys.data(), zs.data(), &p[i * n], n, i);
      }
    });
    // Z is the sum of q over all ordered pairs.
    double z = 0;
    // Added on one thread in index order, so the rounding does not depend on the number of
    // workers.
    for (const auto& row : rows) z += row.z;
    // A single point has only its own q, which RowSumsOf takes off again, so Z is 0 and the loop
    // ends before dividing by it.
    if (z == 0) break;
    // For the first 100 iterations attraction counts four times and momentum is lower, which draws
    // neighbours into groups early; the remaining 150 settle the layout with the true affinities.
    const double exaggeration = iteration < kEarlyIterations ? 4 : 1;
    const double momentum = iteration < kEarlyIterations ? 0.5 : 0.8;
    std::array<double, 3> mean = {0, 0, 0};
    for (size_t i = 0; i < n; ++i) {
      for (int k = 0; k < 3; ++k) {
        // Σ_j (y_i - y_j) 4 q (exaggeration P - q / Z), from the row's sums.
        const double gradient = 4 * (exaggeration * rows[i].attract[k] - rows[i].repel[k] / z);
        velocity[i][k] = momentum * velocity[i][k] - kLearningRate * gradient;
        y[i][k] += velocity[i][k];
        mean[k] += y[i][k];
      }
    }
    // Moves the centre back to the origin, from where Cluster measures the radius.
    for (auto& point : y) {
      for (int k = 0; k < 3; ++k) point[k] -= mean[k] / double(n);
    }
  }
  return y;
}

// Points keep the order of the embeddings, so one index means the same photo in vectors,
// scene.points, the groups and the edges.
Result<Scene> Cluster(const Context& ctx, const std::vector<catalog::Embedding>& embeddings,
                      int dimension) {
  Scene scene;
  if (embeddings.empty()) return scene;
  if (embeddings.size() > kMaxPhotos) {
    return Fail("select a category or album to project a collection over 100,000 images");
  }
  std::vector<vision::Vector> vectors;
  std::vector<std::string> group_order;
  std::map<std::string, std::vector<size_t>> groups;
  for (size_t i = 0; i < embeddings.size(); ++i) {
    const auto& e = embeddings[i];
    // A unit vector of the right length is used as it is; otherwise the stored bytes are decoded
    // and normalised, and one that cannot be fails the whole scene.
    if (e.unit.size() == size_t(dimension)) {
      vectors.push_back(e.unit);
    } else {
      auto decoded = vision::DecodeEmbedding(e.data, size_t(dimension));
      if (!decoded) return Fail(decoded.error());
      auto unit = vision::Unit(*decoded);
      if (!unit) return Fail(unit.error());
      vectors.push_back(std::move(*unit));
    }
    scene.points.push_back({.id = e.id, .label = e.name, .group = e.category});
    auto [it, added] = groups.try_emplace(e.category);
    // Records categories as they first appear, as the map would give them in name order; the picks
    // and the edges follow this list.
    if (added) group_order.push_back(e.category);
    it->second.push_back(i);
  }

  const size_t n = std::min(embeddings.size(), kRepresentatives);
  std::vector<size_t> reps;
  std::vector<bool> picked(embeddings.size(), false);
  // Each round takes one photo from every category that still has one, so small categories are not
  // crowded out: sizes 2 and 3000 give 2 and 998 picks. The loop ends because n is at most the
  // number of photos.
  for (size_t round = 0; reps.size() < n; ++round) {
    for (const auto& g : group_order) {
      const auto& members = groups[g];
      if (round < members.size() && reps.size() < n) {
        reps.push_back(members[round]);
        picked[members[round]] = true;
      }
    }
  }

  // Squared distances of every pair of representatives.
  const size_t dim = size_t(dimension);
  const std::vector<double> blocked = BlockedVectors(vectors, reps, dim);
  std::vector<double> d(n * n, 0);
  // Each call fills row i alone, so the threads share d without a lock.
  if (!ForEachDots(ctx, vectors, reps, blocked, dim, [&](size_t i, const double* dots) {
        for (size_t j = 0; j < n; ++j) {
          const double dist = vision::DistanceFromDot(dots[j]);
          d[i * n + j] = dist * dist;
        }
      })) {
    return Fail(ctx.Err().error());
  }
  auto p = Affinities(ctx, d, n);
  if (!p) return Fail(p.error());

  // Constant seeds make the layout repeatable. The jitter below continues the same generator, so a
  // change in how many numbers TsneLayout draws also moves the other photos.
  Pcg64Dxsm random(23, 58);
  auto y = TsneLayout(ctx, *p, n, random);
  if (!y) return Fail(y.error());
  // Scales by the largest distance from the origin; the floor of 1e-9 avoids dividing by zero when
  // every point lies there.
  double r = 0;
  for (const auto& point : *y) r = std::max(r, std::sqrt(Squared(point, {0, 0, 0})));
  for (size_t i = 0; i < n; ++i) {
    for (int k = 0; k < 3; ++k)
      scene.points[reps[i]].xyz[k] = (*y)[i][k] * kRadius / std::max(r, 1e-9);
  }

  // Every other photo goes to its nearest representative (the first in pick
  // order on ties), found in parallel; the jitter is drawn in photo order.
  std::vector<size_t> others;
  for (size_t i = 0; i < embeddings.size(); ++i) {
    if (!picked[i]) others.push_back(i);
  }
  std::vector<size_t> anchor_of(others.size(), 0);
  if (!ForEachDots(ctx, vectors, others, blocked, dim, [&](size_t o, const double* dots) {
        size_t best = 0;
        double best_distance = std::numeric_limits<double>::infinity();
        for (size_t j = 0; j < n; ++j) {
          const double dist = vision::DistanceFromDot(dots[j]);
          if (dist < best_distance) best_distance = dist, best = j;
        }
        anchor_of[o] = best;
      })) {
    return Fail(ctx.Err().error());
  }
  // Reads representatives and writes only other photos, so no photo is placed from one that was
  // already jittered.
  for (size_t o = 0; o < others.size(); ++o) {
    const auto& anchor = scene.points[reps[anchor_of[o]]].xyz;
    for (int k = 0; k < 3; ++k)
      scene.points[others[o]].xyz[k] = anchor[k] + kJitter * (random.Uniform() - 0.5);
  }

  for (const auto& g : group_order) {
    const auto& members = groups[g];
    // Each source looks only at later members, so no pair is joined twice and the last member
    // starts no edge: three photos give at most two edges.
    for (size_t m = 0; m < std::min(members.size(), kEdgeSources); ++m) {
      int64_t nearest = -1;
      // This is a squared distance, so a neighbour 3 or more units away gets no edge.
      double nearest_distance = 9;
      for (size_t later = m + 1; later < members.size(); ++later) {
        const double dist = Squared(scene.points[members[m]].xyz, scene.points[members[later]].xyz);
        if (dist < nearest_distance) nearest_distance = dist, nearest = int64_t(members[later]);
      }
      if (nearest >= 0)
        scene.edges.push_back({.a = int64_t(members[m]), .b = nearest, .weight = 1});
    }
  }
  return scene;
}

Result<Scene> Nebula(const Context& ctx,
                     const std::map<std::string, std::vector<catalog::TagSummary>>& tags,
                     int64_t min_tag, int64_t min_pair) {
  std::map<std::string, int64_t> counts;
  std::map<std::string, std::string> sources;
  for (const auto& [photo, list] : tags) {
    // A set, so a tag listed twice for one photo counts once.
    std::set<std::string> names;
    for (const auto& tag : list) {
      names.insert(tag.name);
      auto [it, added] = sources.try_emplace(tag.name, tag.source);
      // The smallest source wins, so a tag's group does not depend on the order of the lists.
      if (!added && tag.source < it->second) it->second = tag.source;
    }
    for (const auto& name : names) ++counts[name];
  }
  Scene scene;
  for (const auto& [name, count] : counts) {
    if (count >= min_tag)
      scene.points.push_back({.label = name, .group = sources[name], .weight = double(count)});
  }
  // Labels are unique, so the order is total and the unstable sort gives one result. Heaviest
  // first also means that the resize drops the rarest tags.
  std::sort(scene.points.begin(), scene.points.end(), [](const ScenePoint& a, const ScenePoint& b) {
    return a.weight != b.weight ? a.weight > b.weight : a.label < b.label;
  });
  if (scene.points.size() > kMaxTags) scene.points.resize(kMaxTags);
  Pcg64Dxsm random(41, 7);
  for (auto& point : scene.points) {
    // Starts within a cube from -4 to 4, drawn after the sort so that a tag's rank decides which
    // numbers it gets.
    for (double& c : point.xyz) c = (random.Uniform() - 0.5) * 8;
  }
  std::map<std::string, size_t> position;
  for (size_t i = 0; i < scene.points.size(); ++i) position[scene.points[i].label] = i;
  std::map<std::pair<size_t, size_t>, int64_t> pairs;
  for (const auto& [photo, list] : tags) {
    if (auto s = ctx.Err(); !s) return Fail(s.error());
    // Positions come out sorted and unique, so a pair has one key, the lower position first, and
    // counts once per photo: tags at 2, 0 and 5 give (0,2), (0,5) and (2,5).
    std::set<size_t> present;
    for (const auto& tag : list) {
      if (auto it = position.find(tag.name); it != position.end()) present.insert(it->second);
    }
    for (auto i = present.begin(); i != present.end(); ++i) {
      for (auto j = std::next(i); j != present.end(); ++j) ++pairs[{*i, *j}];
    }
  }
  for (const auto& [pair, count] : pairs) {
    if (count >= min_pair)
      scene.edges.push_back({.a = int64_t(pair.first), .b = int64_t(pair.second), .weight = count});
  }
  std::sort(scene.edges.begin(), scene.edges.end(), [](const SceneEdge& x, const SceneEdge& y) {
    if (x.weight != y.weight) return x.weight > y.weight;
    return x.a != y.a ? x.a < y.a : x.b < y.b;
  });

  const size_t count = scene.points.size();
  for (int t = 0; t < kNebulaIterations; ++t) {
    if (auto s = ctx.Err(); !s) return Fail(s.error());
    // Collects the forces of the whole round before any point moves, so the pairs all see the same
    // positions.
    std::vector<std::array<double, 3>> force(count, {0, 0, 0});
    for (size_t j = 0; j < count; ++j) {
      for (size_t k = j + 1; k < count; ++k) {
        std::array<double, 3> delta;
        for (int c = 0; c < 3; ++c) delta[c] = scene.points[j].xyz[c] - scene.points[k].xyz[c];
        const double d2 = Squared(scene.points[j].xyz, scene.points[k].xyz);
        for (int c = 0; c < 3; ++c) {
          // Dividing the difference by the squared distance gives a push of 1.4 / distance: 0.7 at
          // distance 2. The floor of 0.03 keeps very close points from being thrown apart, and
          // coincident ones get no push.
          const double push = delta[c] * 1.4 / std::max(d2, 0.03);
          force[j][c] += push;
          force[k][c] -= push;
        }
      }
    }
    for (const auto& edge : scene.edges) {
      auto& a = scene.points[size_t(edge.a)].xyz;
      auto& b = scene.points[size_t(edge.b)].xyz;
      const double length = std::sqrt(Squared(a, b));
      // Negative, so it draws the ends together. It is multiplied by the difference again below,
      // so the force grows with the square of the length: weight 3 at length 2 gives -0.12 and a
      // force of 0.24.
      const double pull = -0.03 * length * std::log2(double(edge.weight) + 1);
      for (int c = 0; c < 3; ++c) {
        force[size_t(edge.a)][c] += (a[c] - b[c]) * pull;
        force[size_t(edge.b)][c] -= (a[c] - b[c]) * pull;
      }
    }
    // The longest step allowed shrinks from 0.3 to 0.003 in the last round. The 100 here matches
    // kNebulaIterations; with more rounds than that the limit would turn negative.
    const double limit = 0.3 * (1 - t / 100.0);
    for (size_t i = 0; i < count; ++i) {
      const double magnitude = std::sqrt(Squared(force[i], {0, 0, 0}));
      // Shortens a force to the limit and leaves a smaller one as it is: in round 0 a force of 2
      // gets step 0.15 and moves 0.3. The floor avoids dividing by zero.
      const double step = std::min(limit, magnitude) / std::max(magnitude, 0.001);
      auto& p = scene.points[i].xyz;
      // Taking off a hundredth of the position each round holds tags without edges near the
      // origin.
      for (int c = 0; c < 3; ++c) p[c] = p[c] + force[i][c] * step - 0.01 * p[c];
    }
  }
  // Cut only after the simulation, so weaker edges have pulled too; the sort above leaves the
  // heaviest 200.
  if (scene.edges.size() > kMaxEdges) scene.edges.resize(kMaxEdges);
  return scene;
}

}  // namespace vellora::library
