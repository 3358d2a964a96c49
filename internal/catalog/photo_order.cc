/*
 * Answers photo pages from lists of row IDs held in memory. Slice, TaggedSlice and
 * TaggedByCategory each lock mu_, call refresh to drop what the catalog's counters have outdated,
 * and then take their lists from list and their tag sets from passing. The private helpers do not
 * lock, as the mutex is not recursive, and the pointers they return hold only until a later
 * refresh clears the caches. Lists and tag sets are built on first use and reused while the
 * counters stand still.
 */
#include "internal/catalog/photo_order.h"

#include <algorithm>
#include <limits>

namespace vellora::catalog {
namespace {

// Marks row IDs in split's table that no row of the category index has filled.
constexpr uint32_t kNoCategory = std::numeric_limits<uint32_t>::max();

// The photos' row IDs in the sort's order, read from the sort's index.
Result<std::vector<int64_t>> OrderedRows(Executor& db, PhotoSort sort) {
  std::vector<int64_t> rows;
  switch (sort) {
    case PhotoSort::kRecent: {
      // The index runs oldest first with IDs ascending; the order is newest
      // first with IDs still ascending among equal times.
      std::vector<int64_t> times;
      auto query =
          db.Query("SELECT rowid, processed FROM photos INDEXED BY by_date ORDER BY processed, id");
      if (!query) return Fail(query.error());
      auto read = query->ForEach([&](const Rows& row) {
        rows.push_back(row.Int(0));
        times.push_back(row.Int(1));
      });
      if (!read) return Fail(read.error());
      // Reversing the whole list puts the newest first but also turns the IDs around within equal
      // times, so each run of equal times is reversed once more. With a at time 1 and b, c at time
      // 2, the rows a, b, c become c, b, a and then b, c, a. The times are reversed alongside so
      // that they still match their rows.
      std::reverse(rows.begin(), rows.end());
      std::reverse(times.begin(), times.end());
      for (size_t begin = 0; begin < rows.size();) {
        size_t end = begin + 1;
        while (end < rows.size() && times[end] == times[begin]) ++end;
        std::reverse(rows.begin() + ptrdiff_t(begin), rows.begin() + ptrdiff_t(end));
        begin = end;
      }
      return rows;
    }
    case PhotoSort::kName: {
      auto query =
          db.Query("SELECT rowid FROM photos INDEXED BY by_name ORDER BY name COLLATE NOCASE, id");
      if (!query) return Fail(query.error());
      auto read = query->ForEach([&](const Rows& row) { rows.push_back(row.Int(0)); });
      if (!read) return Fail(read.error());
      return rows;
    }
    case PhotoSort::kDistance: {
      // The index puts photos without a distance first; the order puts
      // them last, still by ID.
      size_t without = 0;
      auto query = db.Query(
          "SELECT rowid, distance IS NULL FROM photos INDEXED BY by_distance ORDER BY distance, "
          "id");
      if (!query) return Fail(query.error());
      auto read = query->ForEach([&](const Rows& row) {
        rows.push_back(row.Int(0));
        if (row.Int(1) != 0) ++without;
      });
      if (!read) return Fail(read.error());
      // The count of photos without a distance is also the index of the first one with a distance.
      // For rows n1, n2, x, y and a count of 2 this gives x, y, n1, n2, with both groups in their
      // former order.
      std::rotate(rows.begin(), rows.begin() + ptrdiff_t(without), rows.end());
      return rows;
    }
  }
  return rows;
}

}  // namespace

// Any other string, the empty one included, means the recent order.
PhotoSort SortOf(std::string_view sort) {
  if (sort == "name") return PhotoSort::kName;
  if (sort == "distance") return PhotoSort::kDistance;
  return PhotoSort::kRecent;
}

// Needs order.all to be filled already. On failure by_category may be left partly filled, and list
// clears it.
Status PhotoOrders::split(Executor& db, Order& order) {
  // Each photo's category by row ID, from the category index: row IDs are
  // small and dense, so a flat table serves.
  auto top = db.QueryRow("SELECT ifnull(max(rowid), 0) FROM photos");
  if (!top) return Fail(top.error());
  // Sized by the largest row ID, not by the number of photos: gaps left by removed photos cost
  // four bytes each. An empty table gives one unused entry.
  std::vector<uint32_t> category_of(size_t(top->Int(0)) + 1, kNoCategory);
  std::vector<std::string> categories;
  {
    auto query =
        db.Query("SELECT rowid, ifnull(category_id, '') FROM photos INDEXED BY by_category");
    if (!query) return Fail(query.error());
    bool bad_row = false;
    auto read = query->ForEach([&](const Rows& row) {
      int64_t id = row.Int(0);
      std::string_view category = row.TextView(1);
      // The index yields equal categories next to each other, so comparing with the last name is
      // enough to number them. The view belongs to the current row, and the name is copied into
      // the list.
      if (categories.empty() || categories.back() != category) {
        categories.emplace_back(category);
      }
      if (id < 0 || size_t(id) >= category_of.size()) {
        bad_row = true;
        // This leaves the callback for one row only; the flag carries the failure past the end of
        // the query.
        return;
      }
      category_of[size_t(id)] = uint32_t(categories.size() - 1);
    });
    if (!read) return Fail(read.error());
    if (bad_row) return Fail(Error::Internal("a photo row is beyond the largest row ID"));
  }
  std::vector<std::vector<int64_t>*> lists;
  order.by_category.clear();
  // Pointers to the values of an unordered_map stay valid when it grows, so the lists can be
  // collected while categories are still being added.
  for (const std::string& category : categories) lists.push_back(&order.by_category[category]);
  // Walking the full order once gives every category list the same sort without sorting again.
  for (int64_t id : order.all) {
    uint32_t category = size_t(id) < category_of.size() ? category_of[size_t(id)] : kNoCategory;
    if (category == kNoCategory) return Fail(Error::Internal("a photo is missing from an index"));
    lists[category]->push_back(id);
  }
  order.split = true;
  return Ok();
}

// Both counters start at -1 in memory, so the first call normally takes them over from the
// catalog. A moved photo counter clears the tag sets too, because they hold row IDs of photos; a
// moved tag counter leaves the orders alone.
Status PhotoOrders::refresh(Executor& db) {
  auto version = db.QueryRow(
      "SELECT changes, (SELECT changes FROM tag_version WHERE id = 1) FROM photo_order_version "
      "WHERE id = 1");
  if (!version) return Fail(version.error());
  if (version->Int(0) != version_) {
    for (Order& order : orders_) order = Order();
    tags_.clear();
    version_ = version->Int(0);
  }
  if (version->Int(1) != tag_version_) {
    tags_.clear();
    tag_version_ = version->Int(1);
  }
  return Ok();
}

// Call refresh first, under the same lock, or the list may be out of date. A failed read leaves
// made or split false, so the next call tries again.
Result<const std::vector<int64_t>*> PhotoOrders::list(Executor& db, PhotoSort sort,
                                                      std::string_view category) {
  Order& order = orders_[int(sort)];
  if (!order.made) {
    auto rows = OrderedRows(db, sort);
    if (!rows) return Fail(rows.error());
    order.all = std::move(*rows);
    order.made = true;
  }
  if (!category.empty() && !order.split) {
    if (auto s = split(db, order); !s) {
      order.by_category.clear();
      return Fail(s.error());
    }
  }
  // Static, so the pointer returned for an unknown category stays valid after the call.
  static const std::vector<int64_t> kNone;
  if (category.empty()) return &order.all;
  auto found = order.by_category.find(std::string(category == "uncategorized" ? "" : category));
  return found == order.by_category.end() ? &kNone : &found->second;
}

// A tag without photos is cached as an empty set, so asking for it again costs no query. A photo
// that has the name from several sources just sets the same bit again.
Result<const PhotoOrders::RowSet*> PhotoOrders::tagged(Executor& db, const std::string& tag) {
  if (auto found = tags_.find(tag); found != tags_.end()) return &found->second;
  RowSet set;
  auto query = db.Query(
      "SELECT p.rowid FROM tags t INDEXED BY by_tag_name JOIN photos p ON p.id = t.photo_id "
      "WHERE t.name = ?",
      {tag});
  if (!query) return Fail(query.error());
  auto read = query->ForEach([&](const Rows& row) {
    const int64_t id = row.Int(0);
    if (id < 0) return;
    // Row ID 130 falls in word 2, since 130 / 64 = 2, and there in bit 2. The set grows only as
    // far as its largest row ID needs.
    const size_t word = size_t(id) / 64;
    if (word >= set.size()) set.resize(word + 1);
    set[word] |= uint64_t(1) << (size_t(id) % 64);
  });
  if (!read) return Fail(read.error());
  return &tags_.emplace(tag, std::move(set)).first->second;
}

// Without tags the result is an empty set, which lets no photo through; it does not mean an absent
// filter.
Result<PhotoOrders::RowSet> PhotoOrders::passing(Executor& db, std::span<const std::string> tags,
                                                 bool all_tags) {
  // The tags' sets joined, or met.
  RowSet out;
  for (size_t i = 0; i < tags.size(); ++i) {
    auto set = tagged(db, tags[i]);
    if (!set) return Fail(set.error());
    const RowSet& s = **set;
    if (i == 0) {
      out = s;
    } else if (all_tags) {
      // Words beyond the shorter set count as zero, so an intersection can be cut to the shorter
      // length, while a union below must grow to the longer one.
      out.resize(std::min(out.size(), s.size()));
      for (size_t w = 0; w < out.size(); ++w) out[w] &= s[w];
    } else {
      out.resize(std::max(out.size(), s.size()));
      for (size_t w = 0; w < s.size(); ++w) out[w] |= s[w];
    }
  }
  return out;
}

Result<std::unordered_map<std::string, std::vector<int64_t>>> PhotoOrders::TaggedByCategory(
    Executor& db, std::span<const std::string> tags, bool all_tags) {
  std::lock_guard lock(mu_);
  if (auto s = refresh(db); !s) return Fail(s.error());
  auto pass = passing(db, tags, all_tags);
  if (!pass) return Fail(pass.error());
  // Any category's list makes the recent order's split.
  if (auto made = list(db, PhotoSort::kRecent, "uncategorized"); !made) return Fail(made.error());
  std::unordered_map<std::string, std::vector<int64_t>> out;
  for (const auto& [category, rows] : orders_[int(PhotoSort::kRecent)].by_category) {
    // The empty key holds the uncategorized photos, which have no place in a result by category.
    if (category.empty()) continue;
    std::vector<int64_t> matching;
    for (int64_t id : rows) {
      const size_t word = size_t(id) / 64;
      // A set may be shorter than the row ID needs, so the word is checked against its size before
      // it is read.
      if (word < pass->size() && ((*pass)[word] >> (size_t(id) % 64) & 1)) matching.push_back(id);
    }
    if (!matching.empty()) out.emplace(category, std::move(matching));
  }
  return out;
}

Result<OrderSlice> PhotoOrders::Slice(Executor& db, PhotoSort sort, std::string_view category,
                                      int64_t offset, int64_t limit) {
  std::lock_guard lock(mu_);
  if (auto s = refresh(db); !s) return Fail(s.error());
  auto rows = list(db, sort, category);
  if (!rows) return Fail(rows.error());
  const std::vector<int64_t>& all = **rows;
  OrderSlice slice{.rows = {}, .total = int64_t(all.size())};
  // An offset beyond the end gives an empty slice that still carries the total. With 10 photos,
  // offset 8 and limit 5 give positions 8 and 9; offset 40 is clamped to 10 and gives none.
  int64_t begin = std::clamp<int64_t>(offset, 0, slice.total);
  int64_t end = std::min<int64_t>(slice.total, begin + std::max<int64_t>(limit, 0));
  slice.rows.assign(all.begin() + begin, all.begin() + end);
  return slice;
}

Result<OrderSlice> PhotoOrders::TaggedSlice(Executor& db, PhotoSort sort, std::string_view category,
                                            std::span<const std::string> tags, bool all_tags,
                                            int64_t offset, int64_t limit) {
  std::lock_guard lock(mu_);
  if (auto s = refresh(db); !s) return Fail(s.error());
  auto pass = this->passing(db, tags, all_tags);
  if (!pass) return Fail(pass.error());
  const RowSet& passing = *pass;
  auto rows = list(db, sort, category);
  if (!rows) return Fail(rows.error());
  const int64_t begin = std::max<int64_t>(offset, 0);
  const int64_t end = begin + std::max<int64_t>(limit, 0);
  OrderSlice slice;
  // The loop does not stop when the page is full, because the total needs every match counted.
  // Until then slice.total is the position of the current match: with offset 2 and limit 2, the
  // matches at positions 2 and 3 are taken.
  for (int64_t id : **rows) {
    const size_t word = size_t(id) / 64;
    if (word >= passing.size() || !(passing[word] >> (size_t(id) % 64) & 1)) continue;
    if (slice.total >= begin && slice.total < end) slice.rows.push_back(id);
    ++slice.total;
  }
  return slice;
}

}  // namespace vellora::catalog
