/*
 * Turns a photo filter into a WHERE clause on photos (alias p). filterSQL starts from a condition
 * that holds for every row and adds an AND part for each field that is set. Values are bound as
 * arguments, pushed in the order of the question marks, and do not enter the text.
 */
#include "internal/catalog/filter.h"

#include <algorithm>

namespace vellora::catalog {
namespace {
constexpr size_t kMaxTags = 32;
}

std::vector<std::string> TagNames(const Filter& f) {
  std::vector<std::string> names;
  // The cap counts raw entries, before blanks and repeats are dropped: after 32 empty entries a
  // 33rd name is ignored.
  for (size_t i = 0; i < f.tags.size() && i < kMaxTags; ++i) {
    const std::string& t = f.tags[i];
    if (!t.empty() && std::find(names.begin(), names.end(), t) == names.end()) names.push_back(t);
  }
  return names;
}

SqlCondition filterSQL(const Filter& f) {
  SqlCondition c;
  c.text = " WHERE 1";
  // A deque leaves its strings in place as it grows, so the views in args stay valid.
  auto arg = [&](const std::string& value) {
    c.storage.push_back(value);
    c.args.emplace_back(std::string_view(c.storage.back()));
  };
  if (f.category == "uncategorized") {
    c.text += " AND p.category_id IS NULL";
  } else if (!f.category.empty()) {
    c.text += " AND p.category_id = ?";
    arg(f.category);
  }
  if (!f.album.empty()) {
    c.text +=
        " AND EXISTS (SELECT 1 FROM album_photos ap WHERE ap.photo_id = p.id AND ap.album_id = ?)";
    arg(f.album);
  }
  if (!f.name.empty()) {
    c.text += " AND instr(lower(p.name), lower(?)) > 0";
    arg(f.name);
  }
  if (!f.run_id.empty()) {
    // Every run condition applies to one and the same item.
    c.text +=
        " AND EXISTS (SELECT 1 FROM categorize_items ci WHERE ci.job_id = ? AND "
        "ci.photo_id IS NOT NULL AND ci.photo_id = p.id";
    arg(f.run_id);
    if (f.outcome == "exportable") {
      c.text += " AND ci.state IN ('categorized', 'unmatched', 'manual')";
    } else if (!f.outcome.empty()) {
      c.text += " AND ci.state = ?";
      arg(f.outcome);
    }
    if (!f.run_category.empty()) {
      c.text += " AND ci.category_id = ?";
      arg(f.run_category);
    }
    c.text += ")";
  } else if (!f.outcome.empty() || !f.run_category.empty()) {
    // Outcome and run category have a meaning only within a run, so without one no photo matches.
    c.text += " AND 0";
  }
  const std::vector<std::string> names = TagNames(f);
  if (!names.empty()) {
    std::string marks;
    for (size_t i = 0; i < names.size(); ++i) marks += i ? ", ?" : "?";
    // For the tags a, b, a the names are a and b: with all_tags a photo needs a count of 2,
    // otherwise 1. DISTINCT keeps a name held in two tag rows from counting twice.
    c.text +=
        " AND (SELECT count(DISTINCT t.name) FROM tags t WHERE t.photo_id = p.id AND t.name IN (" +
        marks + ")) >= ?";
    for (const std::string& n : names) arg(n);
    c.args.emplace_back(f.all_tags ? int64_t(names.size()) : int64_t(1));
  }
  return c;
}

}  // namespace vellora::catalog
