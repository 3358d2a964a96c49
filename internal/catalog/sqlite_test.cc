#include "internal/catalog/sqlite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/test_dir.h"

namespace vellora::catalog {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  std::string uri() const { return FileURI(dir_.path() + "/t.sqlite3", false); }

  static std::vector<std::string> Column(Executor& db, const std::string& sql) {
    std::vector<std::string> out;
    auto rows = db.Query(sql);
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows) return out;
    auto read =
        rows->ForEach([&](const Rows& r) { out.push_back(r.IsNull(0) ? "null" : r.Text(0)); });
    EXPECT_TRUE(read) << read.error().message();
    return out;
  }

  TestDir dir_;
};

// Statements are kept between calls: each use must start from nothing of
// the one before (arguments, position, a failure), and two uses of the same
// text at once must not share one statement.
TEST_F(SqliteTest, ReusedStatementsStartClean) {
  Database db(uri(), false);
  auto lease = db.Acquire();
  ASSERT_TRUE(lease) << lease.error().message();
  ASSERT_TRUE(lease->Script("CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT)"));
  const std::string insert = "INSERT INTO t (a, b) VALUES (?, ?)";
  ASSERT_TRUE(lease->Run(insert, {1, "one"}));
  // Fewer arguments than the statement has: the missing one is NULL, not
  // the previous call's text.
  ASSERT_TRUE(lease->Run(insert, {2}));
  // A failing use leaves the statement usable.
  EXPECT_FALSE(lease->Run(insert, {1, "again"}));
  ASSERT_TRUE(lease->Run(insert, {3, "three"}));
  const std::string select = "SELECT b FROM t ORDER BY a";
  EXPECT_EQ(Column(*lease, select), (std::vector<std::string>{"one", "null", "three"}));

  {
    // Left after its first row, then asked again: from the start.
    auto partly = lease->QueryRow(select);
    ASSERT_TRUE(partly);
    EXPECT_EQ(partly->Text(0), "one");
  }
  auto outer = lease->Query(select);
  ASSERT_TRUE(outer);
  std::vector<std::string> pairs;
  auto read = outer->ForEach([&](const Rows& row) {
    std::string b = row.IsNull(0) ? "null" : row.Text(0);
    for (const std::string& inner : Column(*lease, select)) pairs.push_back(b + "/" + inner);
  });
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(pairs.size(), 9u);
  EXPECT_EQ(pairs.front(), "one/one");
  EXPECT_EQ(pairs.back(), "three/three");
}

// A kept statement holds no read transaction (another connection can write
// and truncate the log), follows a changed table, and does not keep the
// connection from closing.
TEST_F(SqliteTest, KeptStatementsHoldNothingOpen) {
  Database db(uri(), false);
  {
    auto lease = db.Acquire();
    ASSERT_TRUE(lease);
    ASSERT_TRUE(
        lease->Script("PRAGMA journal_mode=WAL; CREATE TABLE t (a); INSERT INTO t VALUES (1)"));
    EXPECT_EQ(Column(*lease, "SELECT a FROM t"), std::vector<std::string>{"1"});
    auto first = lease->QueryRow("SELECT count(*) FROM t");
    ASSERT_TRUE(first);
  }
  {
    Database other(uri(), false);
    auto lease = other.Acquire();
    ASSERT_TRUE(lease);
    ASSERT_TRUE(lease->Run("INSERT INTO t VALUES (2)"));
    auto checkpoint = lease->QueryRow("PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_TRUE(checkpoint) << checkpoint.error().message();
    EXPECT_EQ(checkpoint->Int(0), 0) << "the log could not be truncated: a reader held it";
  }
  {
    auto lease = db.Acquire();
    ASSERT_TRUE(lease);
    EXPECT_EQ(Column(*lease, "SELECT a FROM t"), (std::vector<std::string>{"1", "2"}));
    ASSERT_TRUE(
        lease->Script("DROP TABLE t; CREATE TABLE t (a, b); INSERT INTO t VALUES ('x', 'y')"));
    EXPECT_EQ(Column(*lease, "SELECT a FROM t"), std::vector<std::string>{"x"});
  }
  EXPECT_TRUE(db.Close());
}

// A catalog that cannot grow (here its page limit; on a full disk the file
// system's refusal) fails with an error of the kind kNoSpace, whichever way
// the statement ran.
TEST_F(SqliteTest, ACatalogThatCannotGrowFailsAsOutOfSpace) {
  Database db(uri(), false);
  auto lease = db.Acquire();
  ASSERT_TRUE(lease) << lease.error().message();
  ASSERT_TRUE(lease->Script("CREATE TABLE t (b BLOB)"));
  int64_t count = 0;
  {
    auto pages = lease->QueryRow("PRAGMA page_count");
    ASSERT_TRUE(pages);
    count = pages->Int(0);
  }
  ASSERT_TRUE(lease->Script("PRAGMA max_page_count = " + std::to_string(count)));
  std::string big(64 << 10, 'x');
  auto run = lease->Run("INSERT INTO t (b) VALUES (?)", {AsBlob(big)});
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().IsNoSpace()) << run.error().message();
  EXPECT_EQ(run.error().message(), "database or disk is full");
  auto script = lease->Script("INSERT INTO t (b) VALUES (zeroblob(65536))");
  ASSERT_FALSE(script);
  EXPECT_TRUE(script.error().IsNoSpace()) << script.error().message();
  auto tx = Transaction::Begin(std::move(*lease));
  ASSERT_TRUE(tx);
  auto in_tx = tx->Run("INSERT INTO t (b) VALUES (?)", {AsBlob(big)});
  ASSERT_FALSE(in_tx);
  EXPECT_TRUE(in_tx.error().IsNoSpace());
  auto other = tx->Run("INSERT INTO missing VALUES (1)");
  ASSERT_FALSE(other);
  EXPECT_FALSE(other.error().IsNoSpace()) << other.error().message();
}

}  // namespace
}  // namespace vellora::catalog
