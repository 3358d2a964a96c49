#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/catalog/sqlite.h"

namespace vellora::catalog {

// The sort orders of photo pages.
enum class PhotoSort { kRecent, kName, kDistance };
PhotoSort SortOf(std::string_view sort);

// A slice of one order: the row IDs of its photos from the offset asked
// for, and how many photos the order holds in all.
struct OrderSlice {
  std::vector<int64_t> rows;
  int64_t total = 0;
};

// PhotoOrders keeps every photo's place in each sort order, over the whole
// library and within each category, so that a page at any offset is read
// by row ID instead of by stepping over every photo before it. An order is
// made on first use from the sort's index and dropped as soon as the
// catalog's photo_order_version moves: its triggers count every change of
// a photo's name, time, distance or category and every photo added or
// removed, so a page never comes from a stale order. One Store holds one;
// the caller holds the connection while it is used.
class PhotoOrders {
 public:
  // `category` is "" for every photo, "uncategorized" for those without
  // one, else a category ID.
  Result<OrderSlice> Slice(Executor& db, PhotoSort sort, std::string_view category, int64_t offset,
                           int64_t limit);

 private:
  // The whole library's order is made first; the per-category lists, which
  // need every photo's category as well, only once a category is asked for.
  struct Order {
    bool made = false;
    std::vector<int64_t> all;
    bool split = false;
    // By category ID; "" holds the uncategorized photos.
    std::unordered_map<std::string, std::vector<int64_t>> by_category;
  };
  static Status split(Executor& db, Order& order);

  std::mutex mu_;
  int64_t version_ = -1;
  Order orders_[3];
};

}  // namespace vellora::catalog
