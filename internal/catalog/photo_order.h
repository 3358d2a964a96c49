#pragma once

#include <cstdint>
#include <mutex>
#include <span>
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
//
// A page filtered by tags is the order's list with only the photos that
// have the tags: each tag's photos are kept as a set of row IDs, read from
// the tag name index on first use and dropped when tag_version (every tag
// added, changed or removed) or photo_order_version moves.
class PhotoOrders {
 public:
  // `category` is "" for every photo, "uncategorized" for those without
  // one, else a category ID.
  Result<OrderSlice> Slice(Executor& db, PhotoSort sort, std::string_view category, int64_t offset,
                           int64_t limit);
  // The same for the photos with any of the tags (all of them when
  // `all_tags`); `tags` holds distinct names and at least one.
  Result<OrderSlice> TaggedSlice(Executor& db, PhotoSort sort, std::string_view category,
                                 std::span<const std::string> tags, bool all_tags, int64_t offset,
                                 int64_t limit);
  // For each category with photos that have any of the tags (all of them
  // when `all_tags`): those photos' row IDs, newest first as the recent
  // order has them.
  Result<std::unordered_map<std::string, std::vector<int64_t>>> TaggedByCategory(
      Executor& db, std::span<const std::string> tags, bool all_tags);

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
  // Drops what the catalog's counters say has changed; then the order's
  // list of the category (guarded by mu_, valid until the next call).
  Status refresh(Executor& db);
  Result<const std::vector<int64_t>*> list(Executor& db, PhotoSort sort, std::string_view category);
  // The tag's photos: bit r of the set is row ID r.
  using RowSet = std::vector<uint64_t>;
  Result<const RowSet*> tagged(Executor& db, const std::string& tag);
  // The photos with any (or all) of the tags.
  Result<RowSet> passing(Executor& db, std::span<const std::string> tags, bool all_tags);

  std::mutex mu_;
  int64_t version_ = -1;
  int64_t tag_version_ = -1;
  Order orders_[3];
  std::unordered_map<std::string, RowSet> tags_;
};

}  // namespace vellora::catalog
