/*
 * Checks that the search history stays at twenty entries, orders them by last use, and deletes one
 * or all of them. Most steps call the history functions on the fixture's store and read the result
 * back through Texts. Where order matters, rows get small fixed times through SQL, since searches
 * saved in quick succession can share a millisecond.
 */
#include "internal/catalog/history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/catalog/test_store.h"

namespace vellora::catalog {
namespace {

class HistoryTest : public CatalogTest {
 protected:
  std::vector<std::string> Texts() {
    auto history = History(*store_);
    EXPECT_TRUE(history) << history.error().message();
    std::vector<std::string> texts;
    for (const Query& q : *history) texts.push_back(q.text);
    return texts;
  }
};

TEST_F(HistoryTest, KeepsTheTwentyNewestAndMovesARepeatToTheTop) {
  // Twenty searches from the past, the oldest first, then a new one.
  for (int i = 1; i <= 20; ++i) {
    // Times 1 to 20 lie far in the past, so a search saved now sorts above them.
    Exec("INSERT INTO history (id, query, at) VALUES ('id" + std::to_string(i) + "', 'old " +
         std::to_string(i) + "', " + std::to_string(i) + ")");
  }
  ASSERT_TRUE(Remember(*store_, "beach"));
  auto texts = Texts();
  ASSERT_EQ(texts.size(), 20u);
  EXPECT_EQ(texts.front(), "beach");
  // With "beach" there are 21 rows, and "old 1", at time 1, is trimmed.
  EXPECT_EQ(texts.back(), "old 2") << "the oldest is gone";

  // Searches within one millisecond tie; move this one back to keep the order plain.
  Exec("UPDATE history SET at = 50 WHERE query = 'beach'");
  ASSERT_TRUE(Remember(*store_, "old 5"));
  texts = Texts();
  ASSERT_EQ(texts.size(), 20u);
  EXPECT_EQ(texts.front(), "old 5");
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "old 5"), 1);
  EXPECT_EQ(texts.back(), "old 2") << "a repeat drops nothing";

  // At 60, "old 5" stays above "beach" at 50 but below a search saved now.
  Exec("UPDATE history SET at = 60 WHERE query = 'old 5'");
  ASSERT_TRUE(Remember(*store_, "Old 5")) << "texts compare exactly";
  EXPECT_EQ(Texts().front(), "Old 5");
  // "Old 5" is a new text, the 21st row, so "old 2" drops out.
  EXPECT_EQ(Texts().back(), "old 3");
}

TEST_F(HistoryTest, DeletesOneOrAll) {
  ASSERT_TRUE(Remember(*store_, "a"));
  ASSERT_TRUE(Remember(*store_, "b"));
  auto history = History(*store_);
  ASSERT_TRUE(history);
  // Either search may come first if both were saved in the same millisecond, so only the remaining
  // count is checked.
  ASSERT_TRUE(DeleteHistory(*store_, (*history)[0].id));
  EXPECT_EQ(Texts().size(), 1u);
  ASSERT_TRUE(DeleteHistory(*store_, "00000000-0000-4000-8000-000000000000"))
      << "unknown: no error";
  ASSERT_TRUE(DeleteHistory(*store_, ""));
  EXPECT_TRUE(Texts().empty());
}

TEST(HistoryJsonTest, Form) {
  JsonWriter w;
  WriteQuery(w, {.id = "i", .text = "sea", .at = 5});
  EXPECT_EQ(*std::move(w).Finish(), "{\"id\":\"i\",\"text\":\"sea\",\"at\":5}");
}

}  // namespace
}  // namespace vellora::catalog
