#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/catalog/store.h"

namespace vellora::catalog {

// One search of the history: its text and when it was last used (Unix ms).
struct Query {
  std::string id = {};
  std::string text = {};
  int64_t at = 0;
};

// The page's form: {id, text, at}.
void WriteQuery(JsonWriter& w, const Query& query);

// How many searches the history keeps.
inline constexpr int64_t kHistoryLength = 20;

// The 20 most recent searches, newest first.
Result<std::vector<Query>> History(Store& store);

// Records a search now; the same text (exactly) is moved to the top rather
// than stored twice, and searches beyond the 20 newest are dropped.
Status Remember(Store& store, std::string_view text);

// Deletes one search, or the whole history for an empty ID.
Status DeleteHistory(Store& store, std::string_view id);

}  // namespace vellora::catalog
