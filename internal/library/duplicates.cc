#include "internal/library/duplicates.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>
#include <optional>
#include <thread>

#include "internal/base/processors.h"
#include "internal/base/text.h"
#include "internal/base/worker_pool.h"
#include "internal/vision/rank.h"

namespace vellora::library {
namespace {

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

// The fast pass works in single precision, as a blocked product of the
// unit vectors with themselves: a tile of six rows against sixteen columns
// keeps its 96 sums in twelve eight-lane registers, fed by one broadcast
// row value and two column vectors per step, so it runs at the speed of
// the multiply-add units rather than of the loads. Rows and columns are
// packed value by value for the tile (rows six at a time, columns sixteen
// at a time). A block of kBlock columns stays in the second-level cache
// while every row panel above the diagonal passes over it.
//
// Each sum adds `dimension` products in order; for unit vectors its error
// stays below dimension × 2⁻²⁴ (plus the rounding of the inputs), so a pair
// whose fast cosine lies below the threshold's cosine by more than
// margin() is certainly not linked; every other pair is decided by the
// exact distance.
//
// Most pairs are far apart, and a tile need not finish to show that: after
// every kStep values, the partial sum plus the product of the two vectors'
// norms over the values still to come (Cauchy-Schwarz) bounds the cosine
// from above. When that bound stays below the screen for all 96 pairs, the
// tile ends there. The remaining norms are rounded up, and the partial sums
// carry less error than the full ones, so the bound never drops below what
// the full sum would have shown.
constexpr size_t kLanes = 8;
constexpr size_t kRows = 6;
constexpr size_t kColumns = 2 * kLanes;
constexpr size_t kBlock = 6 * kColumns;
static_assert(kBlock % kRows == 0 && kBlock % kColumns == 0, "blocks hold whole panels");
constexpr size_t kStep = 128;
// The most workers one scan uses.
constexpr size_t kMaxWorkers = 8;

double margin(size_t dimension) { return 1e-4 + double(dimension) * 0x1p-22; }

// The places after which a tile checks its bound: kStep, 2 kStep, … before
// the end of the vectors.
size_t checkpoints(size_t dimension) { return dimension == 0 ? 0 : (dimension - 1) / kStep; }

typedef float Lanes __attribute__((vector_size(kLanes * sizeof(float))));

// One tile's packed inputs: six rows and sixteen columns, `dimension` steps
// of each, and the norms of their remaining values at every checkpoint.
struct Tile {
  const float* rows;
  const float* columns;
  const float* row_rest;
  const float* column_rest;
};

// By reference: vector values would pass by a different convention in the
// portable and the 256-bit code.
inline void load(Lanes& v, const float* p) {
  std::memcpy(&v, p, sizeof v);  // packed data is only float-aligned
}

inline float largest(const Lanes& v) {
  float best = v[0];
  for (size_t l = 1; l < kLanes; ++l) best = std::max(best, v[l]);
  return best;
}

// The dot products of the tile's rows and columns into out, when any of
// them reaches `screen`; false, with out untouched, when none does or
// when a bound shows early that none can.
inline __attribute__((always_inline)) bool tileDotsBody(const Tile& t, size_t dimension,
                                                        float screen, float out[kRows][kColumns]) {
  // Named sums, so that all twelve stay in registers.
  Lanes s00 = {}, s01 = {}, s10 = {}, s11 = {}, s20 = {}, s21 = {};
  Lanes s30 = {}, s31 = {}, s40 = {}, s41 = {}, s50 = {}, s51 = {};
  for (size_t k = 0, check = 0;; ++check) {
    const size_t end = std::min(dimension, k + kStep);
#pragma GCC unroll 4
    for (; k < end; ++k) {
      Lanes x, y;
      load(x, t.columns + k * kColumns);
      load(y, t.columns + k * kColumns + kLanes);
      const float* r = t.rows + k * kRows;
      s00 += x * r[0], s01 += y * r[0], s10 += x * r[1], s11 += y * r[1];
      s20 += x * r[2], s21 += y * r[2], s30 += x * r[3], s31 += y * r[3];
      s40 += x * r[4], s41 += y * r[4], s50 += x * r[5], s51 += y * r[5];
    }
    if (k == dimension) break;
    Lanes x, y;
    load(x, t.column_rest + check * kColumns);
    load(y, t.column_rest + check * kColumns + kLanes);
    const float* r = t.row_rest + check * kRows;
    Lanes top = s00 + x * r[0];
    for (const Lanes& bound : {s01 + y * r[0], s10 + x * r[1], s11 + y * r[1], s20 + x * r[2],
                               s21 + y * r[2], s30 + x * r[3], s31 + y * r[3], s40 + x * r[4],
                               s41 + y * r[4], s50 + x * r[5], s51 + y * r[5]}) {
      top = top > bound ? top : bound;
    }
    if (!(largest(top) >= screen)) return false;
  }
  Lanes top = s00;
  for (const Lanes& s : {s01, s10, s11, s20, s21, s30, s31, s40, s41, s50, s51}) {
    top = top > s ? top : s;
  }
  if (!(largest(top) >= screen)) return false;
  const Lanes* sums[kRows][2] = {{&s00, &s01}, {&s10, &s11}, {&s20, &s21},
                                 {&s30, &s31}, {&s40, &s41}, {&s50, &s51}};
  for (size_t k = 0; k < kRows; ++k) {
    std::memcpy(out[k], sums[k][0], sizeof(Lanes));
    std::memcpy(out[k] + kLanes, sums[k][1], sizeof(Lanes));
  }
  return true;
}

bool tileDotsPortable(const Tile& t, size_t dimension, float screen, float out[kRows][kColumns]) {
  return tileDotsBody(t, dimension, screen, out);
}

using TileDots = bool (*)(const Tile&, size_t, float, float[kRows][kColumns]);

// The same tile with 256-bit vectors and fused multiply-adds, chosen by
// what the processor reports rather than by its model name, which would
// leave every processor but the one named on the portable code.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2,fma"))) bool tileDotsAvx2(const Tile& t, size_t dimension, float screen,
                                                      float out[kRows][kColumns]) {
  return tileDotsBody(t, dimension, screen, out);
}

TileDots chooseTileDots() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return tileDotsAvx2;
  return tileDotsPortable;
}
#else
TileDots chooseTileDots() { return tileDotsPortable; }
#endif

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
    return Fail("narrow the selection to at most " + GroupedDigits(options.limit) +
                " indexed photos for exact comparison");
  }
  if (auto s = ctx.Err(); !s) return Fail(s.error());
  const size_t n = embeddings.size();
  const size_t blocks = (n + kBlock - 1) / kBlock;
  const size_t workers = std::clamp<size_t>(std::min(UsableProcessors(), blocks), 1, kMaxWorkers);
  auto inParallel = [&](const std::function<void(int)>& body) {
    if (workers == 1) {
      body(0);
    } else {
      WorkerPool pool(int(workers), body);
      pool.Wait();
    }
  };

  // Every vector scaled to unit length, and the packed copies the fast
  // pass reads, padded with zero vectors (whose products never reach the
  // screen) to whole panels of rows and columns. Prepared in chunks of
  // whole panels by the workers; the first bad vector in input order is
  // the scan's error.
  std::vector<vision::Vector> units(n);
  const size_t row_panels = (n + kRows - 1) / kRows;
  const size_t column_panels = (n + kColumns - 1) / kColumns;
  std::vector<float> rows(row_panels * kRows * dimension, 0.0f);
  // Lanes-typed storage, so that column vectors start on their alignment.
  std::vector<Lanes> column_storage(column_panels * 2 * dimension, Lanes{});
  float* columns = reinterpret_cast<float*>(column_storage.data());
  // The norms of what follows each checkpoint, packed like the values; a
  // padding vector's are zero.
  const size_t checks = checkpoints(dimension);
  std::vector<float> row_rest(row_panels * kRows * checks, 0.0f);
  std::vector<float> column_rest(column_panels * kColumns * checks, 0.0f);
  const size_t chunks = blocks;
  std::vector<std::optional<Error>> failures(chunks);
  std::atomic<size_t> next_chunk{0};
  inParallel([&](int) {
    for (size_t chunk; (chunk = next_chunk.fetch_add(1)) < chunks;) {
      const size_t begin = chunk * kBlock, end = std::min(n, begin + kBlock);
      for (size_t i = begin; i < end; ++i) {
        if (embeddings[i].unit.size() == dimension) {
          units[i] = embeddings[i].unit;
        } else {
          auto decoded = vision::DecodeEmbedding(embeddings[i].data, dimension);
          auto unit =
              decoded ? vision::Unit(*decoded) : Result<vision::Vector>(Fail(decoded.error()));
          if (!unit) {
            failures[chunk] = unit.error();
            break;
          }
          units[i] = std::move(*unit);
        }
        double rest = 0;
        size_t check = checks;
        for (size_t k = dimension; k-- > 0;) {
          rest += double(units[i][k]) * units[i][k];
          if (check > 0 && k == check * kStep) {
            --check;
            float norm = float(std::sqrt(rest));
            if (double(norm) < std::sqrt(rest)) norm = std::nextafter(norm, 2.0f);
            row_rest[(i / kRows) * kRows * checks + check * kRows + i % kRows] = norm;
            column_rest[(i / kColumns) * kColumns * checks + check * kColumns + i % kColumns] =
                norm;
          }
        }
      }
      if (failures[chunk]) continue;
      for (size_t i = begin; i < end; i += kRows) {
        float* panel = rows.data() + i * dimension;
        for (size_t k = 0; k < dimension; ++k) {
          for (size_t r = 0; r < kRows && i + r < end; ++r) panel[k * kRows + r] = units[i + r][k];
        }
      }
      for (size_t i = begin; i < end; i += kColumns) {
        float* panel = columns + i * dimension;
        for (size_t k = 0; k < dimension; ++k) {
          for (size_t c = 0; c < kColumns && i + c < end; ++c) {
            panel[k * kColumns + c] = units[i + c][k];
          }
        }
      }
    }
  });
  for (auto& failure : failures) {
    if (failure) return Fail(std::move(*failure));
  }

  // Column blocks go to the workers, the longest first (a block pairs
  // with every row above its last column); each worker links pairs in a
  // forest of its own, and the forests are merged at the end. Pairs
  // already in one set need no exact distance.
  const float screen = float(1 - threshold * threshold / 2 - margin(dimension));
  std::vector<Sets> forests(workers, Sets{n});
  std::atomic<size_t> taken{0};
  static const TileDots tileDots = chooseTileDots();
  auto link = [&](int worker) {
    Sets& sets = forests[size_t(worker)];
    float dots[kRows][kColumns];
    for (size_t t; (t = taken.fetch_add(1)) < blocks;) {
      const size_t block = blocks - 1 - t;
      const size_t c_begin = block * kBlock, c_end = std::min(n, c_begin + kBlock);
      for (size_t panel = 0; panel * kRows + 1 < c_end; ++panel) {
        if (ctx.Done()) return;
        const size_t r_begin = panel * kRows;
        Tile tile{.rows = rows.data() + panel * kRows * dimension,
                  .columns = nullptr,
                  .row_rest = row_rest.data() + panel * kRows * checks,
                  .column_rest = nullptr};
        for (size_t c = c_begin; c < c_end; c += kColumns) {
          // Tiles wholly at or below the diagonal hold no pair.
          if (r_begin + 1 >= std::min(c_end, c + kColumns)) continue;
          tile.columns = columns + (c / kColumns) * kColumns * dimension;
          tile.column_rest = column_rest.data() + (c / kColumns) * kColumns * checks;
          if (!tileDots(tile, dimension, screen, dots)) continue;
          for (size_t k = 0; k < kRows; ++k) {
            for (size_t m = 0; m < kColumns; ++m) {
              const size_t i = r_begin + k, j = c + m;
              if (i >= j || j >= c_end || !(dots[k][m] >= screen)) continue;
              if (sets.Find(i) == sets.Find(j)) continue;
              if (vision::Distance(units[i], units[j]) < threshold) sets.Merge(i, j);
            }
          }
        }
      }
    }
  };
  inParallel(link);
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
