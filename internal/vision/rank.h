#pragma once

// Embedding arithmetic and ranking: pure functions over 32-bit float
// vectors, safe from any number of threads. Sums and dot products are
// accumulated in double precision in index order.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vellora::vision {

using Vector = std::vector<float>;

// A category or label to compare with: its unit vector and distance limit.
struct Rule {
  std::string id;
  std::string name;
  Vector vector;
  double limit = 0;
};

struct Match {
  std::string id;
  std::string name;
  double distance = 0;

  void Write(JsonWriter& w) const;
};

// The vector divided by its length; "invalid embedding norm" for a zero,
// infinite or undefined one.
Result<Vector> Unit(std::span<const float> v);

// Scales v to length 1 in place, exactly as Unit does (same failure).
Status Normalize(std::span<float> v);

// The normalised mean of equally long vectors; a single vector is returned
// as it is.
Result<Vector> Mix(const std::vector<Vector>& vectors);

// sqrt(2 (1 - q·r)) with the dot product clamped to [-1, 1]; +inf when q is
// empty or the lengths differ.
double Distance(std::span<const float> q, std::span<const float> r);
// The distance of two unit vectors from their dot product, as Distance
// forms it.
double DistanceFromDot(double dot);

// The distance of q to each vector, exactly as Distance gives it, into
// out (as long as vectors); several are computed at once.
void Distances(std::span<const float> q, std::span<const std::span<const float>> vectors,
               std::span<double> out);

// Distance of q to every rule's vector, in rule order (+inf for a vector of
// another length); each one bit for bit what Distance gives, several rules
// at a time.
std::vector<double> Distances(std::span<const float> q, const std::vector<Rule>& rules);

// The rules' vectors laid out for the distances of many queries to all of
// them, as scoring a whole library needs: eight rules side by side, so that
// the processor's vector units take eight products at a time. The results
// are bit for bit those of Distances. The rules must outlive the matrix.
// Vectors kept eight to a block: block b holds, component by component, the
// values of vectors 8b to 8b + 7 side by side (n × 8 floats for vectors of
// n components). dots[8b + j] becomes the dot product of q with vector j of
// block b, for the blocks [from, to): each summed in double in index order,
// so bit for bit the sum Distance makes, eight lanes at once with AVX2 and
// FMA where the processor has them.
inline constexpr size_t kBlockLanes = 8;
void BlockDots(std::span<const float> q, const float* blocks, size_t from, size_t to, double* dots);

class RuleMatrix {
 public:
  explicit RuleMatrix(const std::vector<Rule>& rules);
  // out[i] = the distance of q to rules[i] (+inf for another length).
  void Distances(std::span<const float> q, std::vector<double>& out) const;

 private:
  const std::vector<Rule>& rules_;
  size_t dimension_ = 0;
  std::vector<size_t> usable_;  // rules of the dimension, in order
  std::vector<float> blocks_;   // per 8 usable rules: dimension × 8 values
  bool wide_ = false;           // the processor has AVX2 and FMA
};

// The closest rule strictly within its limit; a tie goes to the earlier rule.
struct WinnerResult {
  Match match;
  bool found = false;
};
WinnerResult Winner(std::span<const float> q, const std::vector<Rule>& rules);

// Every rule of finite distance, by distance, equal distances in rule order.
std::vector<Match> Rank(std::span<const float> q, const std::vector<Rule>& rules);

// How many of the ascending distances to keep: those below the limit, and
// with `adaptive` at least 10 of them, only up to the first unusually large
// gap (never fewer than 5).
size_t Cutoff(std::span<const double> distances, bool adaptive, double limit);

// The stored form of an embedding ("raw-f32-v1"): little-endian binary32
// values, 4 bytes each, nothing else.
std::string EncodeEmbedding(std::span<const float> v);
// Reads a stored embedding of exactly `dimension` values; any other length
// is "invalid embedding size".
Result<Vector> DecodeEmbedding(std::string_view bytes, size_t dimension);
// The same into out, whose size is the dimension.
Status DecodeEmbedding(std::string_view bytes, std::span<float> out);

}  // namespace vellora::vision
