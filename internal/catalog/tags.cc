#include "internal/catalog/tags.h"

#include "internal/base/json_value.h"

namespace vellora::catalog {
namespace {

// A box as stored: a JSON list of numbers, or null when the tag has none.
Result<std::vector<double>> DecodeBox(std::string_view text) {
  auto json = ParseJson(text);
  if (!json || !(json->is_array() || json->is_null())) return Fail("invalid tag box");
  std::vector<double> box;
  if (json->is_null()) return box;
  for (size_t i = 0; i < json->size(); ++i) {
    if (!(*json)[i].is_number()) return Fail("invalid tag box");
    box.push_back((*json)[i].get<double>());
  }
  return box;
}

}  // namespace

Result<std::vector<Tag>> Tags(Store& store, std::string_view photo_id, const Context& ctx) {
  auto lease = store.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto rows = lease->Query(
      "SELECT name, source, confidence, text, box FROM tags WHERE photo_id = ? "
      "ORDER BY confidence DESC, name",
      {photo_id});
  if (!rows) return Fail(rows.error());
  std::vector<Tag> tags;
  Status decoded = Ok();
  auto read = rows->ForEach([&](const Rows& row) {
    if (!decoded) return;
    auto box = DecodeBox(row.TextView(4));
    if (!box) {
      decoded = Fail(box.error());
      return;
    }
    tags.push_back({.name = row.Text(0), .source = row.Text(1), .confidence = row.Double(2),
                    .text = row.Text(3), .box = std::move(*box)});
  });
  if (!read) return Fail(read.error());
  if (!decoded) return Fail(decoded.error());
  return tags;
}

}  // namespace vellora::catalog
