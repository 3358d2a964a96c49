#include "internal/library/vector_index.h"

#include <sched.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <mutex>

#include "internal/base/worker_pool.h"
#include "internal/catalog/embeddings.h"
#include "internal/catalog/runs.h"
#include "internal/vision/rank.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vellora::library {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr size_t kLanes = 8;
constexpr uint8_t kUsable = 0, kBadSize = 1, kBadNorm = 2;
// Below this many rows one thread ranks them all: starting others costs
// more than they save.
constexpr size_t kRowsPerWorker = 32768;
constexpr int kMaxWorkers = 4;

#if defined(__x86_64__)
// Dot products of q with the eight rows of each of `count` (1 to 4)
// consecutive blocks, each lane summing its products in index order. A
// product of two floats is exact in double, so the fused multiply-add
// rounds exactly where vision::Distance's scalar sum does: the results equal
// it bit for bit. Several blocks at once keep the adders busy.
template <int count>
__attribute__((target("avx2,fma"))) void DotBlocks(const float* q, const float* blocks, size_t n,
                                                   double* out) {
  __m256d lo[count], hi[count];
  for (int b = 0; b < count; ++b) lo[b] = hi[b] = _mm256_setzero_pd();
  for (size_t i = 0; i < n; ++i) {
    const __m256d x = _mm256_set1_pd(double(q[i]));
    for (int b = 0; b < count; ++b) {
      const __m256 r = _mm256_loadu_ps(blocks + (size_t(b) * n + i) * kLanes);
      lo[b] = _mm256_fmadd_pd(x, _mm256_cvtps_pd(_mm256_castps256_ps128(r)), lo[b]);
      hi[b] = _mm256_fmadd_pd(x, _mm256_cvtps_pd(_mm256_extractf128_ps(r, 1)), hi[b]);
    }
  }
  for (int b = 0; b < count; ++b) {
    _mm256_storeu_pd(out + b * kLanes, lo[b]);
    _mm256_storeu_pd(out + b * kLanes + 4, hi[b]);
  }
}
#endif

// The same sums one lane at a time, where the processor lacks AVX2.
void DotBlockScalar(const float* q, const float* block, size_t n, double* out) {
  for (size_t lane = 0; lane < kLanes; ++lane) {
    double s = 0;
    for (size_t i = 0; i < n; ++i) s += double(q[i]) * block[i * kLanes + lane];
    out[lane] = s;
  }
}

bool Wide() {
#if defined(__x86_64__)
  static const bool wide = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return wide;
#else
  return false;
#endif
}

// The processors this thread may run on, at most kMaxWorkers.
int Workers() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::clamp(CPU_COUNT(&set), 1, kMaxWorkers);
}

// Dot products of q with the rows of blocks [from, to) into dots (8 per
// block).
void DotRange(const float* q, const float* blocks, size_t n, size_t from, size_t to, double* dots) {
  const bool wide = Wide();
  for (size_t b = from; b < to;) {
    const float* at = blocks + b * n * kLanes;
    double* out = dots + b * kLanes;
    if (!wide) {
      DotBlockScalar(q, at, n, out), b += 1;
      continue;
    }
#if defined(__x86_64__)
    switch (std::min<size_t>(to - b, 4)) {
      case 4: DotBlocks<4>(q, at, n, out), b += 4; break;
      case 3: DotBlocks<3>(q, at, n, out), b += 3; break;
      case 2: DotBlocks<2>(q, at, n, out), b += 2; break;
      default: DotBlocks<1>(q, at, n, out), b += 1; break;
    }
#endif
  }
}

}  // namespace

std::string_view VectorIndex::View::id(size_t row) const {
  const size_t from = row == 0 ? 0 : ends_[row - 1];
  return ids_.substr(from, ends_[row] - from);
}

std::string_view VectorIndex::View::problem(size_t row) const {
  switch (problems_[row]) {
    case kBadSize: return "invalid embedding size";
    case kBadNorm: return "invalid embedding norm";
    default: return "";
  }
}

std::optional<size_t> VectorIndex::View::Find(std::string_view id) const {
  if (slots_.empty()) return std::nullopt;
  const size_t mask = slots_.size() - 1;
  for (size_t at = std::hash<std::string_view>()(id) & mask;; at = (at + 1) & mask) {
    const uint32_t slot = slots_[at];
    if (slot == 0) return std::nullopt;
    if (this->id(slot - 1) == id) return slot - 1;
  }
}

void VectorIndex::View::Vector(size_t row, std::span<float> out) const {
  const float* block = blocks_->data() + (row / kLanes) * dimension_ * kLanes + row % kLanes;
  for (size_t i = 0; i < dimension_; ++i) out[i] = block[i * kLanes];
}

void VectorIndex::View::Distances(std::span<const float> q, std::span<double> out) const {
  std::fill(out.begin(), out.end(), kInfinity);
  if (q.empty() || q.size() != dimension_ || size() == 0) return;
  const size_t count = (size() + kLanes - 1) / kLanes;
  std::vector<double> dots(count * kLanes);
  const int workers = std::min<int>(Workers(), int(std::max<size_t>(size() / kRowsPerWorker, 1)));
  auto part = [&](int k) {
    const size_t from = count * size_t(k) / size_t(workers);
    const size_t to = count * size_t(k + 1) / size_t(workers);
    DotRange(q.data(), blocks_->data(), dimension_, from, to, dots.data());
  };
  if (workers > 1) {
    WorkerPool others(workers - 1, [&](int k) { part(k + 1); });
    part(0);
    others.Wait();
  } else {
    part(0);
  }
  for (size_t row = 0; row < size(); ++row) {
    if (problems_[row] == kUsable) out[row] = vision::DistanceFromDot(dots[row]);
  }
}

bool VectorIndex::current(const catalog::Store& store, std::string_view space, size_t dimension,
                          int64_t version) const {
  return version_ >= 0 && version_ == version && store_ == &store && space_ == space &&
         dimension_ == dimension;
}

VectorIndex::View VectorIndex::view() const {
  View v;
  v.dimension_ = dimension_;
  v.blocks_ = &blocks_;
  v.ends_ = ends_;
  v.ids_ = ids_;
  v.problems_ = problems_;
  v.slots_ = slots_;
  v.build_ = rebuilds_;
  v.changes_ = changes_;
  return v;
}

size_t VectorIndex::append(std::string_view id) {
  const size_t row = problems_.size();
  if (row % kLanes == 0) blocks_.resize(blocks_.size() + dimension_ * kLanes, 0.0f);
  ids_.append(id);
  ends_.push_back(uint32_t(ids_.size()));
  problems_.push_back(kUsable);
  return row;
}

void VectorIndex::enter(uint32_t row) {
  if (2 * (size_t(row) + 1) > slots_.size()) {
    // Twice as many slots, with every row so far entered again.
    slots_.assign(std::max<size_t>(std::bit_ceil(4 * (size_t(row) + 1)), 64), 0);
    for (uint32_t r = 0; r < row; ++r) enter(r);
  }
  const View v = view();
  const size_t mask = slots_.size() - 1;
  size_t at = std::hash<std::string_view>()(v.id(row)) & mask;
  while (slots_[at] != 0) at = (at + 1) & mask;
  slots_[at] = row + 1;
}

void VectorIndex::set(size_t row, std::string_view bytes) {
  float* block = blocks_.data() + (row / kLanes) * dimension_ * kLanes + row % kLanes;
  std::vector<float> v(dimension_);
  uint8_t problem = kUsable;
  if (!vision::DecodeEmbedding(bytes, v)) {
    problem = kBadSize;
  } else if (!vision::Normalize(v)) {
    problem = kBadNorm;
  }
  if (problem != kUsable) std::fill(v.begin(), v.end(), 0.0f);
  for (size_t i = 0; i < dimension_; ++i) block[i * kLanes] = v[i];
  problems_[row] = problem;
}

Status VectorIndex::rebuild(const Context& ctx, catalog::Store& store, std::string_view space,
                            size_t dimension) {
  // Whatever happens below, the index is not in step until it is complete.
  version_ = -1;
  store_ = &store;
  space_ = std::string(space);
  dimension_ = dimension;
  blocks_.clear();
  ids_.clear();
  ends_.clear();
  problems_.clear();
  slots_.clear();
  changes_.clear();
  auto version = catalog::ReadSpace(
      store, space, ctx,
      [&](int64_t count) {
        // Room for the rows and some more, so that photos added later seldom
        // move the block.
        const size_t rows = size_t(count) + size_t(count) / 16 + kLanes;
        blocks_.reserve((rows + kLanes - 1) / kLanes * kLanes * dimension);
        ids_.reserve(rows * 36);
        ends_.reserve(rows);
        problems_.reserve(rows);
      },
      [&](std::string_view id, catalog::Blob data) -> Status {
        if ((problems_.size() & 1023) == 0) {
          if (auto s = ctx.Err(); !s) return s;
        }
        set(append(id), std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
        return Ok();
      });
  if (!version) {
    blocks_ = {};
    ids_ = {};
    ends_ = {};
    problems_ = {};
    return Fail(version.error());
  }
  slots_.assign(std::max<size_t>(std::bit_ceil(2 * problems_.size() + 2), 64), 0);
  for (size_t row = 0; row < problems_.size(); ++row) enter(uint32_t(row));
  version_ = *version;
  ++rebuilds_;
  return Ok();
}

Status VectorIndex::Read(const Context& ctx, catalog::Store& store, std::string_view space,
                         size_t dimension, const std::function<Status(const View&)>& read) {
  if (auto s = ctx.Err(); !s) return s;
  {
    auto version = catalog::GetReviewVersion(store);
    if (!version) return Fail(version.error());
    std::shared_lock lock(mu_);
    if (current(store, space, dimension, version->embeddings)) return read(view());
  }
  std::unique_lock lock(mu_);
  auto version = catalog::GetReviewVersion(store);
  if (!version) return Fail(version.error());
  if (!current(store, space, dimension, version->embeddings)) {
    if (auto s = rebuild(ctx, store, space, dimension); !s) return s;
  }
  // The index as built is one snapshot of the catalog; this reader takes it
  // rather than waiting for writes that may go on.
  return read(view());
}

Status VectorIndex::Put(catalog::Store& store, std::string_view photo_id, std::string_view space,
                        std::string_view data) {
  std::unique_lock lock(mu_);
  auto step = catalog::PutEmbeddingStep(store, photo_id, space, data);
  if (!step) return Fail(step.error());
  // Written to another space, the photo's vector of this one is gone: the
  // counter no longer matches and the next reader rebuilds.
  if (!current(store, space, dimension_, step->before)) return Ok();
  const std::optional<size_t> found = view().Find(photo_id);
  const size_t row = found ? *found : append(photo_id);
  set(row, data);
  if (!found) enter(uint32_t(row));
  changes_.push_back(uint32_t(row));
  version_ = step->after;
  return Ok();
}

int64_t VectorIndex::rebuilds() const {
  std::shared_lock lock(mu_);
  return rebuilds_;
}

Result<std::vector<catalog::Embedding>> IndexedEmbeddings(const Context& ctx, catalog::Store& store,
                                                          VectorIndex& index,
                                                          std::string_view space, size_t dimension,
                                                          const catalog::Filter& filter) {
  std::vector<catalog::Embedding> out;
  Status read =
      index.Read(ctx, store, space, dimension, [&](const VectorIndex::View& view) -> Status {
        auto facts = catalog::EmbeddingFacts(store, space, filter);
        if (!facts) return Fail(facts.error());
        out.reserve(facts->size());
        for (size_t i = 0; i < facts->size(); ++i) {
          if ((i & 1023) == 0) {
            if (auto s = ctx.Err(); !s) return s;
          }
          catalog::Embedding& e = (*facts)[i];
          if (auto row = view.Find(e.id); row && view.problem(*row).empty()) {
            e.unit.resize(view.dimension());
            view.Vector(*row, e.unit);
          } else {
            auto data = catalog::GetEmbedding(store, e.id, space);
            // Moved to another space since: no longer one of these photos.
            if (!data && data.error().IsNotFound()) continue;
            if (!data) return Fail(data.error());
            e.data = std::move(*data);
          }
          out.push_back(std::move(e));
        }
        return Ok();
      });
  if (!read) return Fail(read.error());
  return out;
}

}  // namespace vellora::library
