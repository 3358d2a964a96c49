#include "internal/library/duplicates.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <numeric>
#include <thread>

#include "internal/base/worker_pool.h"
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

// The fast pass works in single precision: eight independent sums per
// pair, four rows against two columns at a time. For unit vectors of up to
// a few thousand values its error stays far below kMargin, so a pair whose
// fast cosine lies below the threshold's cosine by more than the margin is
// certainly not linked; every other pair is decided by the exact distance.
constexpr size_t kLanes = 8;
constexpr size_t kRows = 4;
constexpr size_t kColumns = 2;
constexpr size_t kTile = 96;
constexpr double kMargin = 1e-4;

typedef float Lanes __attribute__((vector_size(kLanes * sizeof(float))));

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__)
#define VELLORA_CLONES __attribute__((target_clones("arch=haswell", "default")))
#else
#define VELLORA_CLONES
#endif

// Single-precision dot products of rows r..r+3 with columns c and c+1 of
// the packed vectors (rows of `stride` floats, a multiple of kLanes).
VELLORA_CLONES
void fastDots(const float* packed, size_t stride, size_t r, size_t c, float out[kRows][kColumns]) {
  const float* r0 = packed + r * stride;
  const float* c0 = packed + c * stride;
  // Named sums, so that all eight stay in registers.
  Lanes s00 = {}, s01 = {}, s10 = {}, s11 = {}, s20 = {}, s21 = {}, s30 = {}, s31 = {};
  for (size_t i = 0; i < stride; i += kLanes) {
    // memcpy: the rows are only float-aligned; it compiles to plain loads.
    Lanes x, y, a0, a1, a2, a3;
    std::memcpy(&x, c0 + i, sizeof x);
    std::memcpy(&y, c0 + stride + i, sizeof y);
    std::memcpy(&a0, r0 + i, sizeof a0);
    std::memcpy(&a1, r0 + stride + i, sizeof a1);
    std::memcpy(&a2, r0 + 2 * stride + i, sizeof a2);
    std::memcpy(&a3, r0 + 3 * stride + i, sizeof a3);
    s00 += a0 * x, s01 += a0 * y, s10 += a1 * x, s11 += a1 * y;
    s20 += a2 * x, s21 += a2 * y, s30 += a3 * x, s31 += a3 * y;
  }
  const Lanes* sums[kRows][kColumns] = {{&s00, &s01}, {&s10, &s11}, {&s20, &s21}, {&s30, &s31}};
  for (size_t k = 0; k < kRows; ++k) {
    for (size_t m = 0; m < kColumns; ++m) {
      float sum = 0;
      for (size_t l = 0; l < kLanes; ++l) sum += (*sums[k][m])[l];
      out[k][m] = sum;
    }
  }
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
  // zero rows so that every block of rows and columns is complete.
  const size_t stride = (dimension + kLanes - 1) / kLanes * kLanes;
  const size_t rows = n + kRows + kColumns;
  std::vector<float> packed(rows * stride, 0.0f);
  for (size_t i = 0; i < n; ++i)
    std::copy(units[i].begin(), units[i].end(), packed.begin() + i * stride);

  // Row tiles go to the workers in turn; each links pairs in a forest of
  // its own, and the forests are merged at the end. Pairs already in one
  // set need no exact distance.
  const double linked_cosine = 1 - threshold * threshold / 2;
  const size_t tiles = (n + kTile - 1) / kTile;
  const int workers =
      int(std::clamp<size_t>(std::min<size_t>(std::thread::hardware_concurrency(), tiles), 1, 4));
  std::vector<Sets> forests(size_t(workers), Sets{n});
  std::atomic<size_t> next_tile{0};
  auto link = [&](int worker) {
    Sets& sets = forests[size_t(worker)];
    for (size_t tile; (tile = next_tile.fetch_add(1)) < tiles;) {
      const size_t ti = tile * kTile, ti_end = std::min(n, ti + kTile);
      for (size_t tj = ti; tj < n; tj += kTile) {
        if (ctx.Done()) return;
        const size_t tj_end = std::min(n, tj + kTile);
        for (size_t i = ti; i < ti_end; i += kRows) {
          // Columns from the first row's diagonal on; pairs at or below the
          // diagonal of later rows are skipped.
          for (size_t j = std::max(tj, i + 1); j < tj_end; j += kColumns) {
            float dots[kRows][kColumns];
            fastDots(packed.data(), stride, i, j, dots);
            for (size_t k = 0; k < kRows; ++k) {
              for (size_t m = 0; m < kColumns; ++m) {
                const size_t a = i + k, b = j + m;
                if (a >= b || a >= ti_end || b >= tj_end || dots[k][m] < linked_cosine - kMargin)
                  continue;
                if (sets.Find(a) == sets.Find(b)) continue;
                if (vision::Distance(units[a], units[b]) < threshold) sets.Merge(a, b);
              }
            }
          }
        }
      }
    }
  };
  if (workers == 1) {
    link(0);
  } else {
    WorkerPool pool(workers, link);
    pool.Wait();
  }
  if (auto s = ctx.Err(); !s) return Fail(s.error());
  Sets& sets = forests[0];
  for (size_t w = 1; w < forests.size(); ++w) {
    for (size_t i = 0; i < n; ++i) sets.Merge(i, forests[w].Find(i));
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
