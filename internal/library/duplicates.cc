#include "internal/library/duplicates.h"

#include <algorithm>
#include <numeric>

#include "internal/vision/rank.h"

namespace vellora::library {
namespace {

std::string groupedDigits(size_t n) {
  std::string digits = std::to_string(n), grouped;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}

// A disjoint-set forest over input positions; merging keeps the smaller
// root so that a set's root is its first member.
class Sets {
 public:
  explicit Sets(size_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), size_t(0)); }
  size_t Find(size_t x) {
    while (parent_[x] != x) {
      parent_[x] = parent_[parent_[x]];
      x = parent_[x];
    }
    return x;
  }
  void Merge(size_t a, size_t b) {
    a = Find(a), b = Find(b);
    if (a == b) return;
    if (b < a) std::swap(a, b);
    parent_[b] = a;
  }

 private:
  std::vector<size_t> parent_;
};

// The fast pass works in single precision, eight independent sums per row,
// four rows against one column at a time. For unit vectors of up to a few
// thousand values its error stays far below kMargin, so a pair whose fast
// cosine lies below the threshold's cosine by more than the margin is
// certainly not linked; every other pair is decided by the exact distance.
constexpr size_t kLanes = 8;
constexpr size_t kTile = 96;
constexpr double kMargin = 1e-4;

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__)
#define VELLORA_CLONES __attribute__((target_clones("arch=haswell", "default")))
#else
#define VELLORA_CLONES
#endif

// Single-precision dot products of four rows with one column; n is a
// multiple of kLanes (the vectors are padded with zeros).
VELLORA_CLONES
void fastDots(const float* r0, const float* r1, const float* r2, const float* r3, const float* c,
              size_t n, float out[4]) {
  float s0[kLanes] = {}, s1[kLanes] = {}, s2[kLanes] = {}, s3[kLanes] = {};
  for (size_t i = 0; i < n; i += kLanes) {
    for (size_t l = 0; l < kLanes; ++l) {
      const float x = c[i + l];
      s0[l] += r0[i + l] * x;
      s1[l] += r1[i + l] * x;
      s2[l] += r2[i + l] * x;
      s3[l] += r3[i + l] * x;
    }
  }
  float t[4] = {};
  for (size_t l = 0; l < kLanes; ++l) t[0] += s0[l], t[1] += s1[l], t[2] += s2[l], t[3] += s3[l];
  std::copy(t, t + 4, out);
}

}  // namespace

Result<std::vector<DuplicateGroup>> Duplicates(const Context& ctx,
                                               const std::vector<catalog::Embedding>& embeddings,
                                               size_t dimension, double threshold,
                                               const DuplicateOptions& options) {
  if (std::find(std::begin(kDuplicatePresets), std::end(kDuplicatePresets), threshold) ==
      std::end(kDuplicatePresets)) {
    return Fail("choose one of the duplicate distance presets");
  }
  if (embeddings.size() > options.limit) {
    return Fail("narrow the selection to at most " + groupedDigits(options.limit) +
                " indexed photos for exact comparison");
  }
  if (auto s = ctx.Err(); !s) return Fail(s.error());
  const size_t n = embeddings.size();
  std::vector<vision::Vector> units;
  units.reserve(n);
  for (const auto& embedding : embeddings) {
    auto decoded = vision::DecodeEmbedding(embedding.data, dimension);
    if (!decoded) return Fail(decoded.error());
    auto unit = vision::Unit(*decoded);
    if (!unit) return Fail(unit.error());
    units.push_back(std::move(*unit));
  }

  // The padded copy the fast pass reads: rows of `stride` floats, plus
  // zero rows so that every group of four rows is complete.
  const size_t stride = (dimension + kLanes - 1) / kLanes * kLanes;
  const size_t rows = (n + 3) / 4 * 4;
  std::vector<float> packed(rows * stride, 0.0f);
  for (size_t i = 0; i < n; ++i)
    std::copy(units[i].begin(), units[i].end(), packed.begin() + i * stride);
  auto row = [&](size_t i) { return packed.data() + i * stride; };

  const double linked_cosine = 1 - threshold * threshold / 2;
  Sets sets(n);
  auto consider = [&](size_t i, size_t j, float fast) {
    if (fast < linked_cosine - kMargin) return;
    if (vision::Distance(units[i], units[j]) < threshold) sets.Merge(i, j);
  };
  for (size_t ti = 0; ti < n; ti += kTile) {
    const size_t ti_end = std::min(n, ti + kTile);
    for (size_t tj = ti; tj < n; tj += kTile) {
      if (auto s = ctx.Err(); !s) return Fail(s.error());
      const size_t tj_end = std::min(n, tj + kTile);
      for (size_t i = ti; i < ti_end; i += 4) {
        // Columns beyond the first row's diagonal; pairs with j <= i of the
        // later rows are skipped below.
        for (size_t j = std::max(tj, i + 1); j < tj_end; ++j) {
          float dots[4];
          fastDots(row(i), row(i + 1), row(i + 2), row(i + 3), row(j), stride, dots);
          for (size_t k = 0; k < 4; ++k) {
            if (i + k < j && i + k < n) consider(i + k, j, dots[k]);
          }
        }
      }
    }
  }

  std::vector<std::vector<size_t>> members(n);
  for (size_t i = 0; i < n; ++i) members[sets.Find(i)].push_back(i);
  std::vector<DuplicateGroup> groups;
  for (const auto& set : members) {
    if (set.size() < 2) continue;
    DuplicateGroup group;
    std::vector<catalog::DuplicateMember> keyed;
    for (size_t a = 0; a < set.size(); ++a) {
      if (auto s = ctx.Err(); !s) return Fail(s.error());
      const auto& embedding = embeddings[set[a]];
      group.photos.push_back(embedding.id);
      keyed.push_back({embedding.id, embedding.digest});
      for (size_t b = a + 1; b < set.size(); ++b) {
        group.span = std::max(group.span, vision::Distance(units[set[a]], units[set[b]]));
      }
    }
    group.key = catalog::DuplicateKey(std::move(keyed));
    groups.push_back(std::move(group));
  }
  return groups;
}

}  // namespace vellora::library
