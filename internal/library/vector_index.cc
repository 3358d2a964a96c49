#include "internal/library/vector_index.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <mutex>

#include "internal/base/processors.h"
#include "internal/base/worker_pool.h"
#include "internal/catalog/embeddings.h"
#include "internal/catalog/runs.h"
#include "internal/vision/rank.h"

namespace vellora::library {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr size_t kLanes = vision::kBlockLanes;
constexpr uint8_t kUsable = 0, kBadSize = 1, kBadNorm = 2;
// Below this many rows one thread ranks them all: starting others costs
// more than they save.
constexpr size_t kRowsPerWorker = 32768;
constexpr int kMaxWorkers = 4;

// The processors this process may use, at most kMaxWorkers.
int Workers() { return int(std::min<size_t>(UsableProcessors(), kMaxWorkers)); }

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

std::optional<size_t> VectorIndex::View::FirstProblem() const {
  auto at =
      std::find_if(problems_.begin(), problems_.end(), [](uint8_t p) { return p != kUsable; });
  if (at == problems_.end()) return std::nullopt;
  return size_t(at - problems_.begin());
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

RowIds VectorIndex::View::Ids() const {
  return RowIds{.bytes = *id_bytes_, .ends = *id_ends_, .rows = size()};
}

void VectorIndex::View::Vector(size_t row, std::span<float> out) const {
  const float* block = blocks_->data() + (row / kLanes) * dimension_ * kLanes + row % kLanes;
  for (size_t i = 0; i < dimension_; ++i) out[i] = block[i * kLanes];
}

void VectorIndex::View::Distances(std::span<const float> q, std::span<double> out) const {
  if (q.empty() || q.size() != dimension_ || size() == 0) {
    std::fill(out.begin(), out.end(), kInfinity);
    return;
  }
  const size_t count = (size() + kLanes - 1) / kLanes;
  // The dot products go straight into out when it has room for the
  // padding, and each becomes its distance in place.
  std::vector<double> scratch;
  double* dots = out.data();
  if (out.size() < count * kLanes) {
    scratch.resize(count * kLanes);
    dots = scratch.data();
  }
  const int workers = std::min<int>(Workers(), int(std::max<size_t>(size() / kRowsPerWorker, 1)));
  auto part = [&](int k) {
    const size_t from = count * size_t(k) / size_t(workers);
    const size_t to = count * size_t(k + 1) / size_t(workers);
    vision::BlockDots(q, blocks_->data(), from, to, dots);
  };
  if (workers > 1) {
    WorkerPool others(workers - 1, [&](int k) { part(k + 1); });
    part(0);
    others.Wait();
  } else {
    part(0);
  }
  for (size_t row = 0; row < size(); ++row) {
    out[row] = problems_[row] == kUsable ? vision::DistanceFromDot(dots[row]) : kInfinity;
  }
  std::fill(out.begin() + ptrdiff_t(size()), out.end(), kInfinity);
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
  v.ends_ = *ends_;
  v.ids_ = *ids_;
  v.id_bytes_ = &ids_;
  v.id_ends_ = &ends_;
  v.problems_ = problems_;
  v.slots_ = slots_;
  v.build_ = rebuilds_;
  v.changes_ = changes_;
  return v;
}

size_t VectorIndex::append(std::string_view id) {
  const size_t row = problems_.size();
  if (row % kLanes == 0) blocks_.resize(blocks_.size() + dimension_ * kLanes, 0.0f);
  // A ranking holds the IDs: it keeps those, the index goes on with a copy.
  if (ids_.use_count() > 1) {
    auto copy = std::make_shared<std::string>();
    copy->reserve(ids_->capacity());
    copy->append(*ids_);
    ids_ = std::move(copy);
  }
  if (ends_.use_count() > 1) {
    auto copy = std::make_shared<std::vector<uint32_t>>();
    copy->reserve(ends_->capacity());
    copy->assign(ends_->begin(), ends_->end());
    ends_ = std::move(copy);
  }
  ids_->append(id);
  ends_->push_back(uint32_t(ids_->size()));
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
  ids_ = std::make_shared<std::string>();
  ends_ = std::make_shared<std::vector<uint32_t>>();
  problems_.clear();
  slots_.clear();
  changes_.clear();
  {
    std::lock_guard lock(rebuilding_mu_);
    rebuilding_ = true;
  }
  // Whichever way the rebuild ends, no rebuild is going on after it.
  struct Done {
    VectorIndex& index;
    ~Done() {
      index.filled_ = index.filling_ = 0;
      std::lock_guard lock(index.rebuilding_mu_);
      index.rebuilding_ = false;
      index.rebuilt_.notify_all();
    }
  } done{*this};
  auto version = catalog::ReadSpace(
      store, space, ctx,
      [&](int64_t count) {
        // Also when reading starts over: nothing read so far is kept.
        blocks_.clear();
        ids_->clear();
        ends_->clear();
        problems_.clear();
        filled_ = 0;
        filling_ = count;
        // Room for the rows and some more, so that photos added later seldom
        // move the block.
        const size_t rows = size_t(count) + size_t(count) / 16 + kLanes;
        blocks_.reserve((rows + kLanes - 1) / kLanes * kLanes * dimension);
        ids_->reserve(rows * 36);
        ends_->reserve(rows);
        problems_.reserve(rows);
      },
      [&](std::string_view id, catalog::Blob data) -> Status {
        // Also here: a reading done in one transaction has no steps.
        if ((problems_.size() & 1023) == 0) {
          filled_ = int64_t(problems_.size());
          if (auto s = ctx.Err(); !s) return s;
        }
        set(append(id), std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
        return Ok();
      },
      {.rows = pace_.step_rows, .between = [&](int64_t read) -> Status {
         filled_ = read;
         return pace_.between ? pace_.between(ctx) : Ok();
       }});
  if (!version) {
    blocks_ = {};
    ids_ = std::make_shared<std::string>();
    ends_ = std::make_shared<std::vector<uint32_t>>();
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

Status VectorIndex::Put(const Context& ctx, catalog::Store& store, std::string_view photo_id,
                        std::string_view space, std::string_view data) {
  // A rebuild holds the index for as long as it reads the catalog (seconds
  // in a large library): a writer waits for it where its context can end
  // the wait. Readers and other writers hold the index only briefly.
  std::unique_lock lock(mu_, std::defer_lock);
  while (!lock.try_lock()) {
    CancelHook hook = ctx.OnCancel([this] {
      std::lock_guard wake(rebuilding_mu_);
      rebuilt_.notify_all();
    });
    std::unique_lock wait(rebuilding_mu_);
    if (!rebuilding_) {
      wait.unlock();
      lock.lock();
      break;
    }
    rebuilt_.wait(wait, [&] { return !rebuilding_ || ctx.Done(); });
    if (ctx.Done()) return ctx.Err();
  }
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

void VectorIndex::Record(const catalog::Store& store, std::string_view space,
                         const catalog::EmbeddingStep& step,
                         std::span<const std::pair<std::string_view, std::string_view>> stored) {
  std::unique_lock lock(mu_);
  // Each store moves the counter once; any other move is a write this
  // index does not know of (a removal among them), which only a rebuild
  // takes in.
  if (step.after - step.before != int64_t(stored.size())) return;
  if (!current(store, space, dimension_, step.before)) return;
  for (const auto& [photo_id, data] : stored) {
    const std::optional<size_t> found = view().Find(photo_id);
    const size_t row = found ? *found : append(photo_id);
    set(row, data);
    if (!found) enter(uint32_t(row));
    changes_.push_back(uint32_t(row));
  }
  version_ = step.after;
}

void VectorIndex::SetPace(Pace pace) {
  std::unique_lock lock(mu_);
  pace_ = std::move(pace);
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
