/*
 * Fills the table in the constructor and probes it in contains. Both start at the masked hash and
 * step one slot at a time until an empty one, so the two loops must stay alike.
 */
#include "internal/base/string_set.h"

#include <algorithm>
#include <bit>
#include <functional>

namespace vellora {

StringSet::StringSet(const std::vector<std::string>& strings) {
  // At most half the slots in use keeps the runs of the probes short.
  slots_.assign(std::bit_ceil(std::max<size_t>(2 * strings.size(), 16)), 0);
  const size_t mask = slots_.size() - 1;
  size_t bytes = 0;
  for (const auto& s : strings) bytes += s.size();
  text_.reserve(bytes);
  starts_.reserve(strings.size() + 1);
  starts_.push_back(0);
  for (const auto& s : strings) {
    size_t slot = std::hash<std::string_view>{}(s)&mask;
    bool present = false;
    for (; slots_[slot] != 0; slot = (slot + 1) & mask) {
      if (at(slots_[slot] - 1) == s) {
        present = true;
        break;
      }
    }
    if (present) continue;
    text_.append(s);
    starts_.push_back(text_.size());
    // starts_ already holds the new end, so this is the index + 1: 1 for the first string, leaving
    // 0 to mean empty.
    slots_[slot] = starts_.size() - 1;
  }
}

bool StringSet::contains(std::string_view s) const {
  // A default-made set has no slots; the mask would wrap and the loop read outside the table.
  if (slots_.empty()) return false;
  const size_t mask = slots_.size() - 1;
  for (size_t slot = std::hash<std::string_view>{}(s)&mask; slots_[slot] != 0;
       slot = (slot + 1) & mask) {
    if (at(slots_[slot] - 1) == s) return true;
  }
  return false;
}

}  // namespace vellora
