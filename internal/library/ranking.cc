#include "internal/library/ranking.h"

#include <algorithm>

#include "internal/vision/rank.h"

namespace vellora::library {
namespace {

// Up to this many more ranks are chosen in one pass with a bounded heap;
// more are partitioned out of all the rest.
constexpr size_t kHeapRanks = 4096;
// The prefix is ordered at least this far at once: a page and some.
constexpr size_t kLeastOrdered = 256;

// The memory of rankings let go of, for the next ones: as many as a search
// kept and the one replacing it need.
constexpr size_t kSpareBuffers = 2;
std::mutex spare_mu;
std::vector<std::vector<double>> spare;  // guarded by spare_mu

}  // namespace

std::vector<double> Ranking::Buffer(size_t n) {
  std::vector<double> out;
  {
    std::lock_guard lock(spare_mu);
    // The largest spare, which is the likeliest to be large enough.
    auto best = std::max_element(spare.begin(), spare.end(), [](const auto& a, const auto& b) {
      return a.capacity() < b.capacity();
    });
    if (best != spare.end() && best->capacity() >= n) {
      out = std::move(*best);
      spare.erase(best);
    }
  }
  // What it held before is left: whoever takes it writes every value.
  out.resize(n);
  return out;
}

std::string_view RowIds::id(size_t row) const {
  const size_t from = row == 0 ? 0 : (*ends)[row - 1];
  return std::string_view(*bytes).substr(from, (*ends)[row] - from);
}

Ranking::Ranking() : mu_(std::make_unique<std::mutex>()) {}

Ranking::Ranking(std::vector<double> distances, RowIds ids)
    : distances_(std::move(distances)), ids_(std::move(ids)), mu_(std::make_unique<std::mutex>()) {
  for (size_t row = 0; row < ids_.rows; ++row) size_ += distances_[row] < kUnranked ? 1 : 0;
}

Ranking::Ranking(Ranking&&) noexcept = default;
Ranking& Ranking::operator=(Ranking&&) noexcept = default;
Ranking::~Ranking() {
  if (distances_.capacity() == 0) return;
  std::lock_guard lock(spare_mu);
  if (spare.size() < kSpareBuffers) spare.push_back(std::move(distances_));
}

bool Ranking::before(uint32_t a, uint32_t b) const {
  const double da = distances_[a], db = distances_[b];
  if (da != db) return da < db;
  return ids_.id(a) < ids_.id(b);
}

void Ranking::order(size_t count) const {
  const size_t have = prefix_.size();
  if (count <= have || have == size_) return;
  size_t want = std::max({count, have + have / 2, have + kLeastOrdered});
  want = std::min(want, size_);
  const size_t more = want - have;
  // The rows after the ordered prefix: every ranked row when there is none.
  const bool all = have == 0;
  const uint32_t last = all ? 0 : prefix_.back();
  const double last_distance = all ? 0 : distances_[last];
  auto after = [&](uint32_t row) {
    const double d = distances_[row];
    if (!(d < kUnranked)) return false;
    if (all || d > last_distance) return true;
    return d == last_distance && ids_.id(last) < ids_.id(row);
  };
  std::vector<uint32_t> chosen;
  auto by_rank = [&](uint32_t a, uint32_t b) { return before(a, b); };
  if (more <= kHeapRanks && more < size_ - have) {
    // A max-heap of the nearest `more` seen so far.
    chosen.reserve(more);
    for (uint32_t row = 0; row < ids_.rows; ++row) {
      if (!after(row)) continue;
      if (chosen.size() < more) {
        chosen.push_back(row);
        std::push_heap(chosen.begin(), chosen.end(), by_rank);
      } else if (before(row, chosen.front())) {
        std::pop_heap(chosen.begin(), chosen.end(), by_rank);
        chosen.back() = row;
        std::push_heap(chosen.begin(), chosen.end(), by_rank);
      }
    }
    std::sort_heap(chosen.begin(), chosen.end(), by_rank);
  } else {
    chosen.reserve(size_ - have);
    for (uint32_t row = 0; row < ids_.rows; ++row) {
      if (after(row)) chosen.push_back(row);
    }
    if (more < chosen.size()) {
      std::nth_element(chosen.begin(), chosen.begin() + ptrdiff_t(more), chosen.end(), by_rank);
      chosen.resize(more);
    }
    std::sort(chosen.begin(), chosen.end(), by_rank);
  }
  prefix_.insert(prefix_.end(), chosen.begin(), chosen.end());
  for (uint32_t row : chosen) {
    // -0 is given as 0, which it equals.
    prefix_distances_.push_back(distances_[row] == 0 ? 0.0 : distances_[row]);
  }
}

double Ranking::distance(size_t i) const {
  std::lock_guard lock(*mu_);
  order(i + 1);
  return prefix_distances_[i];
}

std::string_view Ranking::id(size_t i) const {
  std::lock_guard lock(*mu_);
  order(i + 1);
  return ids_.id(prefix_[i]);
}

size_t Ranking::Cutoff(bool adaptive, double limit) const {
  std::lock_guard lock(*mu_);
  size_t within = 0;
  if (!prefix_distances_.empty() && !(prefix_distances_.back() < limit)) {
    within = size_t(std::lower_bound(prefix_distances_.begin(), prefix_distances_.end(), limit) -
                    prefix_distances_.begin());
  } else {
    for (size_t row = 0; row < ids_.rows; ++row) within += distances_[row] < limit ? 1 : 0;
  }
  if (!adaptive || within < 10) return within;
  // The adaptive cut looks at every gap within the limit, in order.
  order(within);
  return vision::Cutoff(std::span<const double>(prefix_distances_).first(within), adaptive, limit);
}

}  // namespace vellora::library
