/*
 * Measures how far a query embedding lies from stored vectors, and from those distances picks the
 * best rule, orders the rules or finds where a result list should end. One route gathers vectors
 * eight at a time per call; RuleMatrix instead interleaves its rules once and runs the block
 * kernels over them. Both sum in double and in index order, so they agree to the bit. The distance
 * formula holds for unit-length vectors, which Normalize and Unit produce. Vectors that cannot be
 * compared with the query get +inf, and Winner and Rank leave them out.
 */
#include "internal/vision/rank.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vellora::vision {
namespace {

// Cannot be mistaken for a real result, since DistanceFromDot never exceeds 2.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Dot products of q with eight vectors at once. Each product of two floats
// is exact in double, and each of the eight sums runs in index order, so
// every result is bit for bit the one-at-a-time sum; the independent chains
// keep the processor's adders busy.
constexpr size_t kLanes = 8;

// r holds eight pointers, each to at least n floats; DistancesOf ensures this by passing only
// vectors of the query's length.
void DotLanes(const float* q, const float* const* r, size_t n, double out[kLanes]) {
  const float *r0 = r[0], *r1 = r[1], *r2 = r[2], *r3 = r[3], *r4 = r[4], *r5 = r[5], *r6 = r[6],
              *r7 = r[7];
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0, s7 = 0;
  for (size_t i = 0; i < n; ++i) {
    const double x = q[i];
    s0 += x * r0[i], s1 += x * r1[i], s2 += x * r2[i], s3 += x * r3[i];
    s4 += x * r4[i], s5 += x * r5[i], s6 += x * r6[i], s7 += x * r7[i];
  }
  out[0] = s0, out[1] = s1, out[2] = s2, out[3] = s3;
  out[4] = s4, out[5] = s5, out[6] = s6, out[7] = s7;
}

// The reference sum that the faster kernels reproduce. Widening before the multiplication keeps
// each product exact.
double Dot(const float* q, const float* r, size_t n) {
  double s = 0;
  for (size_t i = 0; i < n; ++i) s += double(q[i]) * r[i];
  return s;
}

// The distance of q to every vector, in order: kLanes at a time of those of
// the query's length, +inf for the others.
void DistancesOf(std::span<const float> q, size_t count,
                 const std::function<std::span<const float>(size_t)>& vector,
                 std::span<double> out) {
  // Filling first means that skipped vectors, or all of them for an empty query, need no further
  // handling.
  std::fill(out.begin(), out.end(), kInfinity);
  if (q.empty()) return;
  const size_t n = q.size();
  // Keeps original indexes, so results of a packed group return to their own places: if vector 1
  // has another length, lane 1 carries vector 2 and its result goes to out[2].
  std::vector<size_t> usable;
  usable.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    if (vector(i).size() == n) usable.push_back(i);
  }
  size_t k = 0;
  for (; k + kLanes <= usable.size(); k += kLanes) {
    const float* r[kLanes];
    for (size_t j = 0; j < kLanes; ++j) r[j] = vector(usable[k + j]).data();
    double dots[kLanes];
    DotLanes(q.data(), r, n, dots);
    for (size_t j = 0; j < kLanes; ++j) out[usable[k + j]] = DistanceFromDot(dots[j]);
  }
  // The remaining 0 to 7 go singly: 19 usable vectors make two groups of eight and 3 here.
  for (; k < usable.size(); ++k) {
    out[usable[k]] = DistanceFromDot(Dot(q.data(), vector(usable[k]).data(), n));
  }
}

}  // namespace

std::vector<double> Distances(std::span<const float> q, const std::vector<Rule>& rules) {
  std::vector<double> out(rules.size());
  DistancesOf(
      q, rules.size(), [&](size_t i) { return std::span<const float>(rules[i].vector); }, out);
  return out;
}

namespace {

#if defined(__x86_64__)
// Dot products of q with the rules of `count` (1 to 4) consecutive blocks,
// each lane summing its products in index order. A product of two floats
// is exact in double, so the fused multiply-add rounds exactly where the
// scalar sum does: the results equal Dot's bit for bit. Several blocks at
// once keep the adders busy instead of waiting on one sum.
template <int count>
__attribute__((target("avx2,fma"))) void DotBlocks(const float* q, const float* blocks, size_t n,
                                                   double* out) {
  // A register holds four doubles, so each block needs two: lo for lanes 0 to 3, hi for lanes 4 to
  // 7.
  __m256d lo[count], hi[count];
  for (int b = 0; b < count; ++b) lo[b] = hi[b] = _mm256_setzero_pd();
  for (size_t i = 0; i < n; ++i) {
    const __m256d x = _mm256_set1_pd(double(q[i]));
    for (int b = 0; b < count; ++b) {
      // A block stores component i of its eight rules side by side. With n = 512, component 3 of
      // block 1 starts at (512 + 3) · 8 = 4120.
      const __m256 r = _mm256_loadu_ps(blocks + (size_t(b) * n + i) * 8);
      lo[b] = _mm256_fmadd_pd(x, _mm256_cvtps_pd(_mm256_castps256_ps128(r)), lo[b]);
      hi[b] = _mm256_fmadd_pd(x, _mm256_cvtps_pd(_mm256_extractf128_ps(r, 1)), hi[b]);
    }
  }
  for (int b = 0; b < count; ++b) {
    _mm256_storeu_pd(out + b * 8, lo[b]);
    _mm256_storeu_pd(out + b * 8 + 4, hi[b]);
  }
}
#endif

// The same sums one lane at a time, where the processor lacks AVX2.
void DotBlockScalar(const float* q, const float* block, size_t n, double* out) {
  for (size_t lane = 0; lane < 8; ++lane) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += double(q[i]) * block[i * 8 + lane];
    out[lane] = sum;
  }
}

// Both features are required because DotBlocks is compiled for both; on a processor without either
// one it would hit an illegal instruction.
bool Wide() {
#if defined(__x86_64__)
  static const bool wide = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return wide;
#else
  return false;
#endif
}

}  // namespace

// Both blocks and dots are addressed from block 0, whatever `from` is, so calls over disjoint
// ranges can fill one shared dots array.
void BlockDots(std::span<const float> q, const float* blocks, size_t from, size_t to,
               double* dots) {
  const size_t n = q.size();
  const bool wide = Wide();
  for (size_t b = from; b < to;) {
    const float* at = blocks + b * n * kBlockLanes;
    double* out = dots + b * kBlockLanes;
    // Off x86-64 this branch is always taken, so b still advances there.
    if (!wide) {
      DotBlockScalar(q.data(), at, n, out), b += 1;
      continue;
    }
#if defined(__x86_64__)
    // Seven blocks go as four, then three.
    switch (std::min<size_t>(to - b, 4)) {
      case 4: DotBlocks<4>(q.data(), at, n, out), b += 4; break;
      case 3: DotBlocks<3>(q.data(), at, n, out), b += 3; break;
      case 2: DotBlocks<2>(q.data(), at, n, out), b += 2; break;
      default: DotBlocks<1>(q.data(), at, n, out), b += 1; break;
    }
#endif
  }
}

// The first rule sets the dimension; rules of another length stay out of usable_ and so out of the
// blocks.
RuleMatrix::RuleMatrix(const std::vector<Rule>& rules) : rules_(rules) {
  if (rules.empty()) return;
  dimension_ = rules.front().vector.size();
  for (size_t i = 0; i < rules.size(); ++i) {
    if (rules[i].vector.size() == dimension_) usable_.push_back(i);
  }
#if defined(__x86_64__)
  // A zero dimension must not take the wide route, because Distances divides by it.
  wide_ = dimension_ > 0 && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#endif
  if (!wide_) return;
  // Rounds up: 19 usable rules need (19 + 7) / 8 = 3 blocks. Unused lanes of the last block stay
  // zero and their dots are never read.
  const size_t count = (usable_.size() + 7) / 8;
  blocks_.assign(count * dimension_ * 8, 0.0f);
  for (size_t k = 0; k < usable_.size(); ++k) {
    const Vector& v = rules[usable_[k]].vector;
    float* block = blocks_.data() + (k / 8) * dimension_ * 8;
    // Usable rule 10 lands in block 1, lane 2, with component i at i · 8 + 2.
    for (size_t i = 0; i < dimension_; ++i) block[i * 8 + k % 8] = v[i];
  }
}

void RuleMatrix::Distances(std::span<const float> q, std::vector<double>& out) const {
  // A query of another length may still match rules that the blocks left out, so it goes through
  // the plain comparison.
  if (!wide_ || q.size() != dimension_) {
    // The qualifier is needed because the member function hides the free one of the same name.
    out = vision::Distances(q, rules_);
    return;
  }
  out.assign(rules_.size(), kInfinity);
  const size_t count = blocks_.size() / (dimension_ * kBlockLanes);
  std::vector<double> dots(count * kBlockLanes);
  BlockDots(q, blocks_.data(), 0, count, dots.data());
  // Dot k belongs to usable_[k], the order in which the constructor packed the lanes.
  for (size_t k = 0; k < usable_.size(); ++k) out[usable_[k]] = DistanceFromDot(dots[k]);
}

void Match::Write(JsonWriter& w) const {
  w.BeginObject()
      .Key("id")
      .String(id)
      .Key("name")
      .String(name)
      .Key("distance")
      .Number(distance)
      .EndObject();
}

// Leaves the input untouched and fails where Normalize does.
Result<Vector> Unit(std::span<const float> v) {
  Vector out(v.begin(), v.end());
  if (auto s = Normalize(out); !s) return Fail(s.error());
  return out;
}

// Scales in place: (3, 4) has s = 25 and length 5, giving (0.6, 0.8).
Status Normalize(std::span<float> v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  // Written as !(s > 0) so that NaN is rejected along with zero and empty vectors. Failing before
  // the first write leaves v unchanged.
  if (!(s > 0) || std::isinf(s)) return Fail("invalid embedding norm");
  const double length = std::sqrt(s);
  for (float& x : v) x = float(x / length);
  return Ok();
}

// Averages the vectors and scales the mean back to unit length. Opposite vectors such as (1, 0)
// and (-1, 0) cancel to zero, so Unit fails.
Result<Vector> Mix(const std::vector<Vector>& vectors) {
  if (vectors.empty()) return Fail("no inputs to embed");
  // A single vector is returned as it is, without being normalised again.
  if (vectors.size() == 1) return vectors.front();
  const size_t n = vectors.front().size();
  for (const Vector& v : vectors) {
    if (v.size() != n) return Fail("incompatible embeddings");
  }
  // Component by component, each sum in vector order.
  std::vector<double> sum(n, 0.0);
  for (const Vector& v : vectors) {
    for (size_t i = 0; i < n; ++i) sum[i] += v[i];
  }
  Vector mean(n);
  const double count = double(vectors.size());
  for (size_t i = 0; i < n; ++i) mean[i] = float(sum[i] / count);
  return Unit(mean);
}

// For unit vectors the squared distance is 2 - 2c, so c = 1, 0 and -1 give 0, about 1.414 and 2.
double DistanceFromDot(double c) {
  // Rounding can push the dot of two equal unit vectors just above 1, and the root of a negative
  // number would be NaN.
  c = std::clamp(c, -1.0, 1.0);
  return std::sqrt(2 * (1 - c));
}

double Distance(std::span<const float> q, std::span<const float> r) {
  if (q.empty() || q.size() != r.size()) return kInfinity;
  return DistanceFromDot(Dot(q.data(), r.data(), q.size()));
}

// out needs room for at least vectors.size() results.
void Distances(std::span<const float> q, std::span<const std::span<const float>> vectors,
               std::span<double> out) {
  DistancesOf(
      q, vectors.size(), [&](size_t i) { return vectors[i]; }, out);
}

// Each rule is held to its own limit, so the nearest may lose: 0.7 against a limit of 0.6 is
// passed over for 0.9 against 1.0. If none qualifies, the distance stays +inf.
WinnerResult Winner(std::span<const float> q, const std::vector<Rule>& rules) {
  std::vector<double> distances = Distances(q, rules);
  WinnerResult result;
  result.match.distance = kInfinity;
  for (size_t i = 0; i < rules.size(); ++i) {
    double d = distances[i];
    // Both comparisons are strict: a distance equal to the limit does not match, and a tie keeps
    // the earlier rule.
    if (d < rules[i].limit && d < result.match.distance) {
      result.match = {rules[i].id, rules[i].name, d};
      result.found = true;
    }
  }
  return result;
}

// Unlike Winner, ignores the rules' limits and returns every comparable rule, nearest first.
std::vector<Match> Rank(std::span<const float> q, const std::vector<Rule>& rules) {
  std::vector<double> distances = Distances(q, rules);
  // Sorting (distance, index) pairs keeps equal distances in rule order, as a
  // stable sort would, and reads them from one contiguous array.
  std::vector<std::pair<double, size_t>> order;
  order.reserve(rules.size());
  for (size_t i = 0; i < rules.size(); ++i) {
    if (!std::isinf(distances[i])) order.emplace_back(distances[i], i);
  }
  std::sort(order.begin(), order.end());
  std::vector<Match> out;
  out.reserve(order.size());
  for (const auto& [distance, i] : order) out.push_back({rules[i].id, rules[i].name, distance});
  return out;
}

// Returns how many leading entries to keep. distances must be ascending for the binary search; an
// entry equal to limit is already outside.
size_t Cutoff(std::span<const double> distances, bool adaptive, double limit) {
  const size_t n =
      size_t(std::lower_bound(distances.begin(), distances.end(), limit) - distances.begin());
  if (!adaptive || n < 10) return n;
  double mean = 0;
  for (size_t j = 1; j < n; ++j) mean += distances[j] - distances[j - 1];
  mean /= double(n - 1);
  double variance = 0;
  for (size_t j = 1; j < n; ++j) {
    double g = distances[j] - distances[j - 1] - mean;
    variance += g * g;
  }
  const double sigma = std::sqrt(variance / double(n - 1));
  // Cuts before the first unusually wide gap, keeping at least five entries. With ten distances,
  // eight gaps of 0.01 and one of 0.20 before index 6, the mean is about 0.031 and sigma 0.060;
  // 0.20 exceeds the threshold of about 0.151, so 6 is returned.
  for (size_t j = 5; j < n; ++j) {
    if (distances[j] - distances[j - 1] > mean + 2 * sigma) return j;
  }
  return n;
}

// Writes the low byte first on any machine: 1.0f, bits 0x3F800000, becomes 00 00 80 3F.
std::string EncodeEmbedding(std::span<const float> v) {
  std::string out(v.size() * 4, '\0');
  for (size_t i = 0; i < v.size(); ++i) {
    uint32_t bits = std::bit_cast<uint32_t>(v[i]);
    for (int k = 0; k < 4; ++k) out[i * 4 + k] = char(bits >> (8 * k));
  }
  return out;
}

Result<Vector> DecodeEmbedding(std::string_view bytes, size_t dimension) {
  // Checked here as well as in the overload below, so a wrong size fails before the output is
  // allocated.
  if (bytes.size() != dimension * 4) return Fail("invalid embedding size");
  Vector out(dimension);
  if (auto s = DecodeEmbedding(bytes, out); !s) return Fail(s.error());
  return out;
}

Status DecodeEmbedding(std::string_view bytes, std::span<float> out) {
  if (bytes.size() != out.size() * 4) return Fail("invalid embedding size");
  if constexpr (std::endian::native == std::endian::little) {
    // The stored order equals the memory order here, so one copy does it.
    std::memcpy(out.data(), bytes.data(), bytes.size());
  } else {
    for (size_t i = 0; i < out.size(); ++i) {
      uint32_t bits = 0;
      // Going through uint8_t stops a byte of 0x80 or more from being sign-extended over the
      // higher bits.
      for (int k = 0; k < 4; ++k) bits |= uint32_t(uint8_t(bytes[i * 4 + k])) << (8 * k);
      out[i] = std::bit_cast<float>(bits);
    }
  }
  return Ok();
}

}  // namespace vellora::vision
