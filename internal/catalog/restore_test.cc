/*
 * Runs RestoreBackup on real catalog files in a temporary folder and checks both the result and
 * what is left on disk. The fixture gives the live catalog and the snapshot a different remembered
 * search each, so the text a file returns tells which catalog it holds. The refusal tests provoke
 * the restore's checks one after another, from the writer lock to the search for open descriptors.
 * Whether an error names a "before-restore" file shows if the restore had already saved the live
 * catalog when it gave up.
 */
#include "internal/catalog/restore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/base/test_dir.h"
#include "internal/catalog/history.h"
#include "internal/catalog/store.h"

namespace vellora::catalog {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Runs SQL on a file with a connection of its own, as another program would.
void Sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  std::string text = message ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  // The result is checked only after the message is freed and the connection closed, because
  // ASSERT_EQ returns from the function and would leave the file open.
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

// The first column of the first row of a query on a file.
int64_t SqlNumber(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  // The value stays -1 when opening, preparing or stepping fails, or when the query has no row.
  int64_t value = -1;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
      sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    value = sqlite3_column_int64(stmt, 0);
  }
  // The statement goes before the connection, since sqlite3_close refuses to close one with
  // unfinished statements. Finalizing a null statement does nothing, so this also holds after a
  // failed prepare.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return value;
}

std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // The journal files of readers' connections come and go with them.
    std::string name = entry.path().filename().string();
    if (!name.ends_with("-wal") && !name.ends_with("-shm")) names.push_back(name);
  }
  // A directory is listed in no particular order, while the tests compare names by position.
  std::sort(names.begin(), names.end());
  return names;
}

// Each test starts with both files closed and the writer lock free. Helpers that open a store let
// it go on return, so they leave no descriptor that would make a later restore refuse.
class RestoreTest : public ::testing::Test {
 protected:
  // A data folder whose catalog remembers one search, and a snapshot of it
  // elsewhere that remembers another.
  void SetUp() override {
    data_ = dir_ / "data";
    Remembering("in the snapshot");
    auto store = Open(data_);
    ASSERT_TRUE(store) << store.error().message();
    snapshot_ = dir_ / "snapshot.sqlite3";
    ASSERT_TRUE(Backup(*store, Context(), snapshot_));
    // The history is emptied after the backup and filled again, so the live catalog holds "live"
    // alone and the snapshot "in the snapshot" alone.
    ASSERT_TRUE(DeleteHistory(*store, ""));
    ASSERT_TRUE(Remember(*store, "live"));
    ASSERT_TRUE(store->Close());
  }
  void Remembering(const std::string& text) {
    auto store = Open(data_);
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE(Remember(*store, text));
  }
  // The searches a catalog file remembers.
  std::string Searches(const std::string& path) {
    // Opens the file by its path, not by its data folder, so snapshots and "before-restore" files
    // can be read as well. A failed query returns its error text, which then shows up in the
    // comparison.
    auto store = connectFile(path, true);
    EXPECT_TRUE(store);
    auto history = History(*store);
    if (!history) return history.error().message();
    std::string texts;
    for (const Query& q : *history) texts += q.text + ";";
    return texts;
  }
  std::string Live() { return JoinPath(data_, "library.sqlite3"); }

  TestDir dir_;
  std::string data_, snapshot_;
};

TEST_F(RestoreTest, ReplacesTheCatalogAndKeepsASnapshotOfTheOldOne) {
  auto before = RestoreBackup(Context(), data_, snapshot_);
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_THAT(*before, StartsWith(data_ + "/before-restore-"));
  // The lock file stays in the folder after the lock is released, so it is part of the expected
  // listing.
  EXPECT_THAT(Listing(data_),
              ::testing::ElementsAre(BaseName(*before), "library.lock", "library.sqlite3"))
      << "no temporary copy is left";
  EXPECT_EQ(Searches(Live()), "in the snapshot;");
  EXPECT_EQ(Searches(*before), "live;");
  EXPECT_EQ(Searches(snapshot_), "in the snapshot;") << "the user's file is only read";
  EXPECT_TRUE(Open(data_)) << "the lock is free again";
}

TEST_F(RestoreTest, RefusesFilesThatAreNotASeparateIntactCatalog) {
  std::string folder = dir_ / "folder";
  std::filesystem::create_directory(folder);
  std::string hard = dir_ / "hard.sqlite3";
  // A hard link shares the device and inode numbers of the live file, which is what the restore
  // compares. The symbolic link below is caught the same way, because stat follows it.
  ASSERT_EQ(::link(Live().c_str(), hard.c_str()), 0);
  std::string soft = dir_ / "soft.sqlite3";
  std::filesystem::create_symlink(Live(), soft);
  std::string text = dir_ / "notes.txt";
  std::ofstream(text) << std::string(4096, 'x');
  std::string empty = dir_ / "empty.sqlite3";
  // SQLite takes a file of zero bytes for an empty database with user_version 0, so it opens and
  // fails only at the lower bound of the schema check.
  std::ofstream(empty).close();
  std::string newer = dir_ / "newer.sqlite3";
  std::filesystem::copy_file(snapshot_, newer);
  Sql(newer, "PRAGMA user_version = " + std::to_string(kSchemaVersion + 1));
  std::string foreign = dir_ / "foreign.sqlite3";
  // The version lies in the supported range, so the schema check lets the file pass and only the
  // statistics query finds that the tables are missing.
  Sql(foreign, "CREATE TABLE notes (body TEXT); PRAGMA user_version = 4");
  std::string corrupt = dir_ / "corrupt.sqlite3";
  std::filesystem::copy_file(snapshot_, corrupt);
  {
    // Garbage over the root page of the photos table keeps the schema readable.
    int64_t page_size = SqlNumber(corrupt, "PRAGMA page_size");
    int64_t page = SqlNumber(corrupt, "SELECT rootpage FROM sqlite_schema WHERE name = 'photos'");
    // Page 1 holds the schema itself. Overwriting it would fail at an earlier check than the
    // integrity check meant here, and a lookup that failed gives -1.
    ASSERT_GT(page, 1);
    // Opening for both reading and writing keeps the rest of the file; writing alone would
    // truncate it.
    std::fstream f(corrupt, std::ios::in | std::ios::out | std::ios::binary);
    // Pages count from 1, so page 5 of a file with 4096-byte pages starts at byte 16384.
    f.seekp(std::streamoff((page - 1) * page_size));
    f << std::string(size_t(page_size), '\x5a');
  }
  struct Case {
    std::string path, message;
  } cases[] = {
      {Live(), "choose a separate SQLite backup"},
      {hard, "choose a separate SQLite backup"},
      {soft, "choose a separate SQLite backup"},
      {folder, "choose a separate SQLite backup"},
      {dir_ / "missing.sqlite3", "no such file or directory"},
      {text, "file is not a database"},
      {empty, "snapshot schema is not supported by this Vellora version"},
      {newer, "snapshot schema is not supported by this Vellora version"},
      {corrupt, "snapshot failed SQLite integrity check"},
      {foreign, "snapshot is not an Vellora catalog: no such table"},
  };
  for (const Case& c : cases) {
    auto restored = RestoreBackup(Context(), data_, c.path);
    ASSERT_FALSE(restored) << c.path;
    EXPECT_THAT(restored.error().message(), HasSubstr(c.message)) << c.path;
    // These refusals come before the live catalog is backed up, so the error has no such file to
    // name and the folder gains none.
    EXPECT_THAT(restored.error().message(), ::testing::Not(HasSubstr("current catalog snapshot")));
    EXPECT_EQ(Searches(Live()), "live;") << c.path;
    EXPECT_THAT(Listing(data_), ::testing::ElementsAre("library.lock", "library.sqlite3"));
  }
}

TEST_F(RestoreTest, AnOlderSchemaIsRestoredAsItIs) {
  // Version 2 is within the accepted range of 1 to kSchemaVersion, and the copy has to carry it
  // over unchanged.
  Sql(snapshot_, "PRAGMA user_version = 2");
  auto before = RestoreBackup(Context(), data_, snapshot_);
  ASSERT_TRUE(before) << before.error().message();
  Sql(Live(), "SELECT 1");  // openable
  auto store = connect(data_, true);
  ASSERT_TRUE(store);
  auto lease = store->Acquire();
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->QueryRow("PRAGMA user_version")->Int(0), 2);
}

TEST_F(RestoreTest, RefusedWhileTheDesktopProgramHoldsTheLock) {
  // The open store holds the writer lock, and a second attempt is refused even within one process.
  // Taking the lock is the restore's first step, so the message has no snapshot path added.
  auto desktop = Open(data_);
  ASSERT_TRUE(desktop);
  auto restored = RestoreBackup(Context(), data_, snapshot_);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().message(),
            "another Vellora process is using this catalog; quit it first");
}

TEST_F(RestoreTest, RefusedWhileAReaderHasTheCatalogOpen) {
  auto reader = connect(data_, true);
  ASSERT_TRUE(reader);
  ASSERT_EQ(Searches(Live()), "live;");
  ASSERT_TRUE(History(*reader));  // the reader's connection is open from here
  auto restored = RestoreBackup(Context(), data_, snapshot_);
  ASSERT_FALSE(restored);
  EXPECT_THAT(restored.error().message(),
              MatchesRegex("catalog is still in use; quit Vellora and desktop search "
                           "\\(current catalog snapshot: .*/before-restore-[0-9]+\\.sqlite3\\)"));
  // The reader is closed before the live file is looked at again. The refusal came after the
  // backup of the live catalog, so that file remains.
  ASSERT_TRUE(reader->Close());
  EXPECT_EQ(Searches(Live()), "live;");
  auto names = Listing(data_);
  ASSERT_EQ(names.size(), 3u) << "the snapshot of the live catalog stays, the copy goes";
  EXPECT_THAT(names[0], StartsWith("before-restore-"));
}

// A reader that only holds the file, such as an immutable SQLite reader or
// a copy in progress, leaves no shared-memory file behind: it is found by
// the open file itself.
TEST_F(RestoreTest, RefusedWhileAnyProcessHoldsTheCatalogFile) {
  {
    UniqueFd held(::open(Live().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held.valid());
    auto restored = RestoreBackup(Context(), data_, snapshot_);
    ASSERT_FALSE(restored);
    EXPECT_THAT(restored.error().message(),
                StartsWith("catalog is still in use; quit Vellora and desktop search"));
    EXPECT_EQ(Searches(Live()), "live;");
  }
  // With the descriptor closed at the end of the block the same call succeeds, so the refusal left
  // nothing behind that blocks another attempt.
  ASSERT_TRUE(RestoreBackup(Context(), data_, snapshot_));
}

TEST_F(RestoreTest, RefusedWhileAReaderIsInsideATransaction) {
  // A reader in the middle of a read keeps the log from being emptied: the
  // checkpoint gives up after the busy timeout.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(Live().c_str(), &reader), SQLITE_OK);
  // BEGIN alone takes no read lock in SQLite; the SELECT is what fixes the reader's view of the
  // log.
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM history;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  {
    auto writer = connect(data_, false);  // a write after the read began
    ASSERT_TRUE(writer);
    ASSERT_TRUE(Remember(*writer, "newer"));
  }
  auto restored = RestoreBackup(Context(), data_, snapshot_);
  // The reader is ended before the first assertion, since a failing ASSERT returns early and would
  // leave its transaction open.
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  ASSERT_FALSE(restored);
  EXPECT_THAT(restored.error().message(),
              MatchesRegex("another process is reading the catalog; quit it before restore "
                           "\\(current catalog snapshot: .*/before-restore-[0-9]+\\.sqlite3\\)"));
  // The write made during the read survives the refused restore. Searches come back newest first.
  EXPECT_EQ(Searches(Live()), "newer;live;");
}

}  // namespace
}  // namespace vellora::catalog
