/*
 * Compares the set's answers with known members and non-members, first on small lists with
 * prefixes, an empty string and duplicates, then on 20000 generated strings with std::set as the
 * reference.
 */
#include "internal/base/string_set.h"

#include <gtest/gtest.h>

#include <set>

namespace vellora {
namespace {

TEST(StringSetTest, HoldsExactlyItsStrings) {
  struct Case {
    std::vector<std::string> strings;
    std::vector<std::string> members, others;
    size_t size;
  } cases[] = {
      {{}, {}, {"", "a"}, 0},
      {{"a"}, {"a"}, {"", "b", "aa", "A"}, 1},
      {{"abc", "ab", "abcd"}, {"ab", "abc", "abcd"}, {"a", "abd", "abcde", "bc"}, 3},
      {{"", "x"}, {"", "x"}, {"y", "xx"}, 2},
      {{"same", "same", "other", "same"}, {"same", "other"}, {"sam", "samee"}, 2},
  };
  for (const Case& c : cases) {
    StringSet set(c.strings);
    EXPECT_EQ(set.size(), c.size) << c.strings.size();
    for (const auto& s : c.members) EXPECT_TRUE(set.contains(s)) << s;
    for (const auto& s : c.others) EXPECT_FALSE(set.contains(s)) << s;
  }
  // A default-made set has no slots at all, unlike one built from an empty list, which gets 16.
  EXPECT_FALSE(StringSet().contains(""));
}

// Enough strings that many share a slot's neighbourhood: every one is
// found and none of their near misses.
TEST(StringSetTest, ManyStringsAndTheirNearMisses) {
  std::vector<std::string> strings;
  for (int i = 0; i < 20000; ++i) strings.push_back("photo-" + std::to_string(i * 3));
  StringSet set(strings);
  EXPECT_EQ(set.size(), strings.size());
  std::set<std::string> held(strings.begin(), strings.end());
  // Numbers 0 to 59999 cover each stored multiple of 3 (up to 59997) and the two absent numbers
  // after it: photo-3 is held, photo-4 and photo-5 are not.
  for (int i = 0; i < 60000; ++i) {
    std::string s = "photo-" + std::to_string(i);
    EXPECT_EQ(set.contains(s), held.contains(s)) << s;
  }
}

}  // namespace
}  // namespace vellora
