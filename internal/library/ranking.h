#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellora::library {

// The photo IDs of an index's rows, shared with the rankings made from it:
// the index copies them before it changes them while a ranking holds them,
// so a ranking's IDs never move under it.
struct RowIds {
  std::shared_ptr<const std::string> bytes;           // each row's ID one after another
  std::shared_ptr<const std::vector<uint32_t>> ends;  // where each row's ID ends
  size_t rows = 0;
  std::string_view id(size_t row) const;
};

// A ranking of photos, nearest first (equal distances by photo ID), held as
// each index row's distance and put in order only as far as it is read: a
// search keeps one of the whole library and most searches read a page or
// two of it. Reading it from several threads is safe; what is read never
// changes.
class Ranking {
 public:
  Ranking();
  // distances[row] is the row's distance, +inf for a row not ranked; at
  // least ids.rows long (the rest is ignored).
  Ranking(std::vector<double> distances, RowIds ids);
  Ranking(Ranking&&) noexcept;
  Ranking& operator=(Ranking&&) noexcept;
  ~Ranking();

  // A buffer of n distances for the next ranking, of no particular values:
  // the memory of a ranking let go of before when there is one, which
  // spares a search the cost of fresh memory.
  static std::vector<double> Buffer(size_t n);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The i-th nearest (i < size()).
  double distance(size_t i) const;
  std::string_view id(size_t i) const;
  // vision::Cutoff over the ascending distances: how many of the nearest
  // are taken for the limit.
  size_t Cutoff(bool adaptive, double limit) const;
  // Every ranked distance once, in no particular order.
  template <typename F>
  void ForEachDistance(F&& f) const {
    for (size_t row = 0; row < ids_.rows; ++row) {
      if (distances_[row] < kUnranked) f(distances_[row] == 0 ? 0.0 : distances_[row]);
    }
  }

 private:
  static constexpr double kUnranked = std::numeric_limits<double>::infinity();
  // Puts the nearest `count` in order (at least: the ordered prefix grows by
  // half of itself or more, so reading rank after rank stays linear). With
  // mu_ held.
  void order(size_t count) const;
  bool before(uint32_t a, uint32_t b) const;

  std::vector<double> distances_;
  RowIds ids_;
  size_t size_ = 0;
  // The rows of the nearest prefix_.size() in order, and their distances;
  // guarded by mu_, which is held only while the prefix grows.
  mutable std::unique_ptr<std::mutex> mu_;
  mutable std::vector<uint32_t> prefix_;
  mutable std::vector<double> prefix_distances_;
};

}  // namespace vellora::library
