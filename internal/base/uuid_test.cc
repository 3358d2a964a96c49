/*
 * Generates 1000 UUIDs and checks their form, version, variant and uniqueness.
 */
#include "internal/base/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace vellora {
namespace {

TEST(UuidTest, NewUUIDIsCanonicalVersion4AndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewUUID();
    ASSERT_TRUE(IsCanonicalUUID(id)) << id;
    EXPECT_EQ(id[14], '4');
    // The variant's top bits are 10, which leaves 8, 9, a or b here.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace vellora
