#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "internal/catalog/sqlite.h"

namespace vellora::catalog {

// The photo filter of every photo list (JSON keys: category, album, name,
// tags, allTags, sort, offset, limit, runId, outcome, runCategory).
struct Filter {
  std::string category = {};  // a category ID, or "uncategorized"
  std::string album = {};
  std::string name = {};
  std::vector<std::string> tags = {};
  bool all_tags = false;
  std::string sort = {};
  int64_t offset = 0;
  int64_t limit = 0;
  std::string run_id = {};
  std::string outcome = {};
  std::string run_category = {};
};

// A condition on photos (alias p) with its arguments, which refer to
// storage the condition owns.
struct SqlCondition {
  std::string text;  // " WHERE 1 AND ..."
  std::deque<std::string> storage;
  std::vector<Arg> args;
};

// The tag names the filter asks for: its first 32 entries, without empty
// ones and repeats, in their order.
std::vector<std::string> TagNames(const Filter& filter);

// The condition of the filter's category, album, name, run and tag fields
// (sort, offset and limit are the callers').
SqlCondition filterSQL(const Filter& filter);

}  // namespace vellora::catalog
