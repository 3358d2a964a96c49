#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vellora {

// StringSet answers many membership tests on a set of strings made once (the
// photo IDs a rescan asks about for each unchanged photo): the texts lie in
// one block and an open-addressed table holds their places, so a test costs
// a hash and about one comparison instead of a binary search's many, each
// reaching for a string of its own. Read-only once made; any thread may ask.
class StringSet {
 public:
  StringSet() = default;
  explicit StringSet(const std::vector<std::string>& strings);

  bool contains(std::string_view s) const;
  size_t size() const { return starts_.empty() ? 0 : starts_.size() - 1; }

 private:
  std::string_view at(size_t i) const {
    return std::string_view(text_).substr(starts_[i], starts_[i + 1] - starts_[i]);
  }

  std::string text_;
  std::vector<size_t> starts_;  // each string's start in text_, then the end
  std::vector<size_t> slots_;   // 0 when empty, else the string's index + 1
};

}  // namespace vellora
