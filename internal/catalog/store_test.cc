/*
 * Exercises the catalog store against real directories, file locks and child processes: opening
 * and migrating, settings, transactions, cascades, backups, and the checks on ids and environment
 * variables. Most tests go through Open, which takes the writer lock and migrates. Those that need
 * an older or altered catalog first prepare it through connect, which does neither, and let that
 * store go before calling Open. QueryInt and Exec borrow the store's single connection for one
 * call, so a test must have dropped its own lease or transaction before it uses them.
 */
#include "internal/catalog/store.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "internal/base/test_dir.h"
#include "internal/catalog/migrate.h"

namespace vellora::catalog {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Compared whole with what lockWriter returns when flock reports EWOULDBLOCK, also in a forked
// child where it decides the exit code, so both texts must change together.
constexpr char kLockMessage[] = "another Vellora process is using this catalog; quit it first";

// A directory iterator promises no order, so callers use only the count or the sole entry.
std::vector<std::string> Snapshots(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename();
    if (name.starts_with("before-")) names.push_back(name);
  }
  return names;
}

// Reads the first column of the first row, with -1 standing for a failed query. The lease ends on
// return, which lets calls follow one another. The error text is streamed only when the
// expectation fails, so a good row is never asked for its error.
int64_t QueryInt(Store& store, const std::string& sql) {
  auto lease = store.Acquire();
  EXPECT_TRUE(lease);
  auto row = lease->QueryRow(sql);
  EXPECT_TRUE(row) << sql << ": " << row.error().message();
  return row ? row->Int(0) : -1;
}

// An ASSERT here returns from this helper only; the calling test is marked failed but runs on.
void Exec(Store& store, const std::string& sql) {
  auto lease = store.Acquire();
  ASSERT_TRUE(lease);
  auto s = lease->Script(sql);
  ASSERT_TRUE(s) << s.error().message();
}

// Makes a catalog at an older schema version, as an earlier build left it.
void MakeCatalogAtVersion(const std::string& dir, int version) {
  ASSERT_TRUE(MakeDirs(dir));
  auto store = connect(dir, false);
  ASSERT_TRUE(store);
  // Runs this build's own migration steps but stops at the wanted version, so the result holds
  // whatever those steps write today. Tests that need an older build's content adjust it
  // afterwards.
  ASSERT_TRUE(migrateTo(*store, Context(), dir, version));
  ASSERT_TRUE(store->Close());
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: a regular
// file's 0100600 becomes 0600. Comparing with 0600 therefore also shows that no special bit is
// set.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(StoreTest, FreshDirectoryOpensAtCurrentVersionWithDefaultsAndNoSnapshot) {
  TestDir tmp;
  // Neither level exists yet, so Open has to create the parent as well.
  std::string dir = tmp / "deep/data";
  auto store = Open(dir);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_TRUE(store->locked());
  EXPECT_EQ(QueryInt(*store, "PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(QueryInt(*store, "SELECT count(*) FROM categories"), 35);
  // Packs two counters into one number, so that rules 1 and embeddings 2 would read 12. Zero shows
  // that filling in the 35 default categories is not counted as a change of rules.
  EXPECT_EQ(QueryInt(*store, "SELECT rules * 10 + embeddings FROM review_version WHERE id = 1"), 0);
  {
    auto lease = store->Acquire();
    // Positions 0 and 34 are the two ends of 35 entries counted from 0, and 25 is a sample between
    // them. Adding, dropping or moving a default category changes what is expected here.
    auto rows = lease->Query(
        "SELECT name, clip, siglip FROM categories WHERE position IN (0, 25, 34) ORDER BY "
        "position");
    ASSERT_TRUE(rows);
    std::vector<std::string> seen;
    while (*rows->Next()) {
      std::ostringstream line;
      // Default stream formatting prints up to six significant digits and no trailing zeros, which
      // is why the doubles can be compared as short text such as "1.25" and "1.338".
      line << rows->Text(0) << " " << rows->Double(1) << " " << rows->Double(2);
      seen.push_back(line.str());
    }
    EXPECT_THAT(seen,
                ElementsAre("cats 1.25 1.338", "events 1.35 1.404", "screenshots 1.38 1.428"));
  }
  // There was no earlier catalog to preserve, so creating one must not produce a migration
  // snapshot.
  EXPECT_TRUE(Snapshots(dir).empty());
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(dir + "/library.sqlite3"), 0600u);
  EXPECT_TRUE(fs::exists(dir + "/library.lock"));
  ASSERT_TRUE(store->Close());
  EXPECT_FALSE(store->locked());
}

TEST(StoreTest, SchemaHasExactlyTheNamedTablesIndexesAndTriggers) {
  TestDir tmp;
  auto store = Open(tmp.path());
  ASSERT_TRUE(store);
  auto lease = store->Acquire();
  // The first pattern leaves out SQLite's own objects, the second the helper tables that the
  // full-text index makes for itself. The table ocr_index stays in the list because the pattern
  // asks for at least one more character after that name. Sorting is on the joined text, so
  // indexes come first, then tables, then triggers.
  auto rows = lease->Query(
      "SELECT type || ' ' || name FROM sqlite_master "
      "WHERE name NOT LIKE 'sqlite_%' AND name NOT LIKE 'ocr_index_%' ORDER BY 1");
  ASSERT_TRUE(rows);
  std::vector<std::string> names;
  while (*rows->Next()) names.push_back(rows->Text(0));
  // ElementsAre checks order as well as content, so a new schema object must be added at its
  // sorted place.
  EXPECT_THAT(
      names,
      ElementsAre(
          "index by_categorized_distance", "index by_category", "index by_date",
          "index by_distance", "index by_embedding_space", "index by_name", "index by_root_photo",
          "index by_tag", "index by_tag_name", "index categorize_item_fk", "index categorize_photo",
          "index categorize_queue", "index known_links", "index known_photos", "table album_photos",
          "table albums", "table analysis_failures", "table categories", "table categorize_items",
          "table categorize_runs", "table category_counts", "table companions",
          "table distance_counts", "table duplicate_reviews", "table embeddings", "table examples",
          "table exports", "table history", "table jobs", "table known_files_version",
          "table ocr_documents", "table ocr_index", "table photo_counts",
          "table photo_order_version", "table photos", "table review_version", "table root_photos",
          "table roots", "table settings", "table sidecars", "table tag_counts",
          "table tag_version", "table tagged", "table tags", "table thumbs", "table triage_version",
          "trigger counts_photo_add", "trigger counts_photo_edit", "trigger counts_photo_remove",
          "trigger counts_tag_add", "trigger counts_tag_edit", "trigger counts_tag_remove",
          "trigger known_link_edit", "trigger known_photo_edit", "trigger ocr_delete",
          "trigger ocr_insert", "trigger ocr_update", "trigger photo_order_add",
          "trigger photo_order_edit", "trigger photo_order_remove", "trigger review_embeddings_add",
          "trigger review_embeddings_edit", "trigger review_embeddings_remove",
          "trigger review_example_add", "trigger review_example_edit",
          "trigger review_example_remove", "trigger review_rules_add", "trigger review_rules_edit",
          "trigger review_rules_remove", "trigger tag_version_add", "trigger tag_version_edit",
          "trigger tag_version_remove", "trigger triage_failure_add", "trigger triage_failure_edit",
          "trigger triage_failure_remove", "trigger triage_link_add", "trigger triage_link_edit",
          "trigger triage_link_remove", "trigger triage_photo_edit"));
  // Column order matters: an index is searched by its leading column, so with photo_id first a
  // filter on space alone could not seek in it.
  auto index = lease->QueryRow(
      "SELECT group_concat(name, ',') FROM pragma_index_info('by_embedding_space')");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->Text(0), "space,photo_id");
}

// A new catalog takes in RAW files; one made by a build before them (its
// first step wrote no such setting) keeps leaving them out until switched.
TEST(StoreTest, OnlyANewCatalogStartsWithRawFilesIncluded) {
  // The lock is per data directory, so both catalogs can be open at the same time.
  TestDir fresh, older;
  auto store = Open(fresh.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(IncludeRaw(*store, Context()).value(), true);
  ASSERT_TRUE(SetIncludeRaw(*store, Context(), false));
  EXPECT_EQ(IncludeRaw(*store, Context()).value(), false);

  MakeCatalogAtVersion(older.path(), 1);
  {
    auto before = connect(older.path(), false);
    // Version 1 as built here already carries the setting, so it is removed to imitate the earlier
    // build. Get then yields an empty string, which is not "enabled" and reads as false. Open must
    // not put the setting back while it migrates.
    Exec(*before, "DELETE FROM settings WHERE key = 'include-raw'");
  }
  auto upgraded = Open(older.path());
  ASSERT_TRUE(upgraded) << upgraded.error().message();
  EXPECT_EQ(IncludeRaw(*upgraded, Context()).value(), false);
  ASSERT_TRUE(SetIncludeRaw(*upgraded, Context(), true));
  EXPECT_EQ(IncludeRaw(*upgraded, Context()).value(), true);
}

// velloractl's commands beyond its first three follow the same rule.
TEST(StoreTest, OnlyANewCatalogStartsWithTheConsoleCommandsOn) {
  TestDir fresh, older;
  auto store = Open(fresh.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(ConsoleCommands(*store, Context()).value(), true);
  ASSERT_TRUE(SetConsoleCommands(*store, Context(), false));
  EXPECT_EQ(ConsoleCommands(*store, Context()).value(), false);

  MakeCatalogAtVersion(older.path(), 1);
  {
    auto before = connect(older.path(), false);
    // Removed for the same reason as the RAW setting: step 1 of this build writes it.
    Exec(*before, "DELETE FROM settings WHERE key = 'console-commands'");
  }
  auto upgraded = Open(older.path());
  ASSERT_TRUE(upgraded) << upgraded.error().message();
  EXPECT_EQ(ConsoleCommands(*upgraded, Context()).value(), false);
}

TEST(StoreTest, VersionTwoCatalogIsSnapshottedOnceThenMigrated) {
  TestDir tmp;
  std::string dir = tmp.path();
  MakeCatalogAtVersion(dir, 1);
  {
    // Tags written by a version-1 build become OCR documents in step 2.
    auto store = connect(dir, false);
    // Three text tags for one photo: a word, a blank one and a word with a leading space. Step 2
    // has to join them into the single document checked below, "Hello\n world": the blank entry is
    // dropped, the others are joined by a newline, and the leading space is kept.
    Exec(*store,
         "INSERT INTO photos (id, path, path_key, name, size, modified, digest, status, problem, "
         "metadata, processed) VALUES ('p1', '/a.jpg', '/a.jpg', 'a.jpg', 1, 1, 'd', 'ready', '', "
         "'{}', 1);"
         "INSERT INTO tags VALUES ('p1', 'text', 'w', 1, 'Hello', '');"
         "INSERT INTO tags VALUES ('p1', 'text', 'w', 1, '  ', '');"
         "INSERT INTO tags VALUES ('p1', 'text', 'w', 1, ' world', '');");
    ASSERT_TRUE(migrateTo(*store, Context(), dir, 2));
    EXPECT_EQ(Snapshots(dir).size(), 1u);  // the one before step 2
    // Removed so that the count after Open covers only the snapshot Open itself makes.
    fs::remove(dir + "/" + Snapshots(dir).front());
  }
  auto store = Open(dir);
  ASSERT_TRUE(store) << store.error().message();
  std::vector<std::string> snapshots = Snapshots(dir);
  ASSERT_EQ(snapshots.size(), 1u);
  // Open runs every step from 3 up to the current version but takes one snapshot, named after the
  // first step still to be done.
  EXPECT_THAT(snapshots[0], StartsWith("before-schema-3-"));
  EXPECT_EQ(QueryInt(*store, "PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(QueryInt(*store,
                     "SELECT count(*) FROM review_version WHERE id = 1 AND rules = 0 AND "
                     "embeddings = 0"),
            1);
  // Finding the word through MATCH shows that the full-text index was filled along with the
  // document table.
  EXPECT_EQ(QueryInt(*store, "SELECT count(*) FROM ocr_index WHERE ocr_index MATCH 'world'"), 1);
  {
    auto lease = store->Acquire();
    auto row = lease->QueryRow("SELECT body FROM ocr_documents");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Text(0), "Hello\n world");
  }
  // The snapshot must hold the state from before step 3, hence version 2. connectFile neither
  // locks nor migrates, so looking at it does not upgrade it.
  auto snapshot = connectFile(dir + "/" + snapshots[0], true);
  EXPECT_EQ(QueryInt(*snapshot, "PRAGMA user_version"), 2);
}

TEST(StoreTest, FailedStepRollsBackAndKeepsEarlierSteps) {
  TestDir tmp;
  std::string dir = tmp.path();
  MakeCatalogAtVersion(dir, 3);
  {
    auto store = connect(dir, false);
    // A table of this name, planted by hand, makes the migration step that creates categorize_runs
    // fail.
    Exec(*store, "CREATE TABLE categorize_runs (x)");
  }
  auto store = Open(dir);
  ASSERT_FALSE(store);
  EXPECT_THAT(store.error().message(), HasSubstr("categorize_runs already exists"));
  // A plain read-only connection shows what the failed Open left, without starting another
  // migration.
  auto check = connect(dir, true);
  EXPECT_EQ(QueryInt(*check, "PRAGMA user_version"), 3);
  EXPECT_EQ(QueryInt(*check, "SELECT count(*) FROM sqlite_master WHERE name = 'categorize_items'"),
            0);
  // The snapshot taken before the failed step is kept.
  EXPECT_EQ(Snapshots(dir).size(), 1u);
  // Open moves the lock into the store only after migration succeeds, so on failure its local copy
  // is destroyed and the lock can be taken again. The lock taken here ends with the statement.
  EXPECT_TRUE(lockWriter(dir));  // released again
}

TEST(StoreTest, NewerCatalogIsRefusedUntouchedAndTheLockReleased) {
  TestDir tmp;
  std::string dir = tmp.path();
  MakeCatalogAtVersion(dir, kSchemaVersion);
  {
    auto store = connect(dir, false);
    // One version beyond what this build writes. Leaving write-ahead logging keeps all committed
    // content in the main file, so comparing that file's bytes is enough, and a switch of journal
    // mode by Open would show up as a change in its header.
    Exec(*store, "PRAGMA user_version = " + std::to_string(kSchemaVersion + 1) +
                     "; PRAGMA journal_mode = DELETE");
  }
  std::string before = ReadFileForTest(dir + "/library.sqlite3");
  auto store = Open(dir);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "this library requires a newer Vellora build");
  // Compared as a plain condition, so a failure does not print two whole binary databases.
  EXPECT_TRUE(ReadFileForTest(dir + "/library.sqlite3") == before);
  EXPECT_TRUE(Snapshots(dir).empty());
  EXPECT_TRUE(lockWriter(dir));
}

TEST(StoreTest, SecondOpenFailsWithTheLockMessageInThisAndAnotherProcess) {
  TestDir tmp;
  auto first = Open(tmp.path());
  ASSERT_TRUE(first);
  // flock belongs to the open file description and not to the process, so a second open of the
  // lock file conflicts even within one process.
  auto second = Open(tmp.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), kLockMessage);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child inherits a copy of the first store's descriptor, but Open makes a new description
    // of the lock file and is refused like a stranger.
    auto other = Open(tmp.path());
    // Expectations that fail in a child do not reach the parent, so the exit code carries the
    // result. _exit skips destructors, which keeps the child from tearing down the inherited store
    // and the shared directory.
    _exit(!other && other.error().message() == kLockMessage ? 0 : 1);
  }
  int status = 0;
  // The wait must come before Close below: an flock lasts until every inherited copy of its
  // descriptor is closed, so a living child would keep the catalog locked.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  ASSERT_TRUE(first->Close());
  auto third = Open(tmp.path());
  EXPECT_TRUE(third) << third.error().message();
}

TEST(StoreTest, BackupWritesANewOwnerOnlySnapshotAndNeverReplacesAFile) {
  TestDir tmp;
  auto store = Open(tmp / "data");
  ASSERT_TRUE(store);
  ASSERT_TRUE(Set(*store, Context(), "model", "abc"));

  std::string snapshot = tmp / "snapshot.sqlite3";
  ASSERT_TRUE(Backup(*store, Context(), snapshot));
  // The mode comes from creating the temporary file, and the rename carries it over.
  EXPECT_EQ(ModeOf(snapshot), 0600u);
  auto copy = connectFile(snapshot, true);
  EXPECT_EQ(*Get(*copy, Context(), "model"), "abc");

  std::string existing = tmp / "existing";
  { std::ofstream(existing) << "precious"; }
  Status again = Backup(*store, Context(), existing);
  ASSERT_FALSE(again);
  // Backup's first look at the path finds the file and reports EEXIST, before any temporary is
  // made.
  EXPECT_THAT(again.error().message(), HasSubstr("file exists"));
  EXPECT_EQ(ReadFileForTest(existing), "precious");

  // A copy that fails leaves nothing behind.
  CancelScope cancelled;
  cancelled.Cancel();
  std::string aborted = tmp / "aborted.sqlite3";
  // The context is cancelled beforehand, so Backup returns at its opening check and does not get
  // as far as the folder.
  EXPECT_FALSE(Backup(*store, cancelled.context(), aborted));
  EXPECT_FALSE(fs::exists(aborted));
}

// The names in the folder that a backup writes before it renames.
std::vector<std::string> BackupTemporaries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    // The prefix alone also matches the engine's journals, so a leftover "-journal" file counts
    // too.
    if (name.starts_with(".vellora-backup-")) names.push_back(name);
  }
  return names;
}

// A backup killed while it writes (here by the kernel, once the snapshot
// grows past the child's file size limit) leaves nothing under the chosen
// name; the next backup into that folder removes what it left.
TEST(StoreTest, AKilledBackupLeavesNothingUnderTheChosenName) {
  // Data and backups get separate directories, so the listings of the second show backup files
  // only.
  TestDir tmp, out;
  auto store = Open(tmp / "data");
  ASSERT_TRUE(store);
  // 4 << 20 is 4,194,304 bytes, far above the child's limit of 64 << 10, or 65,536, so the
  // snapshot is certain to hit it.
  ASSERT_TRUE(Set(*store, Context(), "filler", std::string(4 << 20, 'x')));
  const std::string chosen = out / "vellora-library.sqlite3";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens its own connection, because an SQLite connection must not be used across a
    // fork.
    auto reader = connect(tmp / "data", /*read_only=*/true);
    // Writing past the file size limit raises SIGXFSZ. Its default action ends the process, so the
    // signal is reset in case it was inherited as ignored; then the write would merely fail and
    // Backup would clean up after itself. The core limit of zero keeps the kill from leaving a
    // dump.
    struct rlimit core = {0, 0}, size = {64 << 10, 64 << 10};
    ::setrlimit(RLIMIT_CORE, &core);
    ::signal(SIGXFSZ, SIG_DFL);
    ::setrlimit(RLIMIT_FSIZE, &size);
    if (reader) (void)Backup(*reader, Context(), chosen);
    ::_exit(0);  // reached only if the backup was never killed
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Checks the cause of death, since the rest of the test means nothing if the backup finished or
  // failed in the ordinary way.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  EXPECT_FALSE(fs::exists(chosen));
  std::vector<std::string> left = BackupTemporaries(out.path());
  ASSERT_FALSE(left.empty()) << "the snapshot was written beside the chosen name";

  // A backup under way elsewhere (its lock held) is left alone.
  const std::string busy = out / ".vellora-backup-0f8fad5b-d9cb-469f-a165-70867728950e.part";
  { std::ofstream(busy) << "being written"; }
  // The file's name has a 36-character id between prefix and suffix, so the cleanup takes it for a
  // backup's file and only the lock protects it. Backup opens the file anew, so it meets this lock
  // even though the same process holds it.
  int held = ::open(busy.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // The killed child's lock went with its process, so this run removes what it left and then
  // writes its own snapshot.
  ASSERT_TRUE(Backup(*store, Context(), chosen));
  auto copy = connectFile(chosen, true);
  ASSERT_TRUE(copy);
  EXPECT_EQ(Get(*copy, Context(), "filler")->size(), size_t(4 << 20));
  EXPECT_THAT(BackupTemporaries(out.path()),
              ElementsAre(".vellora-backup-0f8fad5b-d9cb-469f-a165-70867728950e.part"));
  ::close(held);
  // With the descriptor closed the lock is free, and the abandoned file goes. A second name is
  // needed because the first is now taken.
  ASSERT_TRUE(Backup(*store, Context(), out / "second.sqlite3"));
  EXPECT_TRUE(BackupTemporaries(out.path()).empty());
}

TEST(StoreTest, SettingsUpsertAndMissingKeysReadEmpty) {
  TestDir tmp;
  auto store = Open(tmp.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(*Get(*store, Context(), "tags"), "");
  ASSERT_TRUE(Set(*store, Context(), "tags", "one"));
  ASSERT_TRUE(Set(*store, Context(), "tags", "two"));
  EXPECT_EQ(*Get(*store, Context(), "tags"), "two");
  // One row shows that the second Set updated the existing entry.
  EXPECT_EQ(QueryInt(*store, "SELECT count(*) FROM settings WHERE key = 'tags'"), 1);
}

// A prepared statement runs again with new arguments, also after a run that
// failed, and its runs belong to the transaction it was prepared in.
TEST(StoreTest, PreparedStatementsRunManyTimesInTheirTransaction) {
  TestDir tmp;
  auto store = Open(tmp.path());
  ASSERT_TRUE(store);
  {
    // The statements below are declared after the transaction and so are destroyed before it.
    auto tx = store->Begin();
    ASSERT_TRUE(tx);
    // RETURNING makes the upsert produce a row, so its stored value can be read in the same run,
    // whether it inserted or updated.
    auto upsert = tx->Prepared(
        "INSERT INTO settings (key, value) VALUES (?, ?) "
        "ON CONFLICT (key) DO UPDATE SET value = excluded.value RETURNING value");
    ASSERT_TRUE(upsert);
    EXPECT_EQ(*upsert->Text({"a", "1"}), "1");
    EXPECT_EQ(*upsert->Text({"a", "2"}), "2");
    EXPECT_EQ(*upsert->Text({"b", "3"}), "3");
    auto none = tx->Prepared("SELECT value FROM settings WHERE key = ?");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->Text({"missing"}).error().IsNotFound());
    EXPECT_EQ(*none->Text({"b"}), "3");
    auto strict = tx->Prepared("INSERT INTO settings (key, value) VALUES (?, ?)");
    ASSERT_TRUE(strict);
    // Only this statement fails; the transaction stays usable, and the next run reports one
    // changed row.
    EXPECT_FALSE(strict->Run({"a", "again"})) << "the key exists";
    EXPECT_EQ(*strict->Run({"c", "4"}), 1);
    // Dropped without a commit: nothing stays.
  }
  EXPECT_EQ(QueryInt(*store, "SELECT count(*) FROM settings WHERE key IN ('a', 'b', 'c')"), 0);
}

TEST(StoreTest, ReadOnlyConnectionOnAMissingFileFailsAtTheFirstStatement) {
  TestDir tmp;
  // connectFile only builds the file's address, so a missing directory goes unnoticed until a
  // statement runs.
  auto store = connect(tmp / "missing", true);
  ASSERT_TRUE(store);  // opening is lazy
  auto value = Get(*store, Context(), "model");
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message(), "unable to open database file");
}

TEST(StoreTest, NestedUseOfTheConnectionOnOneThreadIsRefused) {
  TestDir tmp;
  auto store = Open(tmp.path());
  ASSERT_TRUE(store);
  auto tx = store->Begin();
  ASSERT_TRUE(tx);
  // The transaction holds the only connection. Waiting for it on the same thread could never end,
  // so the call is refused with an internal error.
  auto nested = Get(*store, Context(), "model");
  ASSERT_FALSE(nested);
  EXPECT_TRUE(nested.error().Is(ErrorKind::kInternal));
}

TEST(StoreTest, TransactionRollsBackUnlessCommitted) {
  TestDir tmp;
  auto store = Open(tmp.path());
  ASSERT_TRUE(store);
  {
    auto tx = store->Begin();
    ASSERT_TRUE(tx->Run("DELETE FROM categories"));
  }
  EXPECT_EQ(QueryInt(*store, "SELECT count(*) FROM categories"), 35);
  {
    auto tx = store->Begin();
    ASSERT_TRUE(tx->Run("DELETE FROM categories WHERE position = 0"));
    ASSERT_TRUE(tx->Commit());
  }
  // The triggers' counts roll back with the deletes they counted: had the 35 undone ones stayed,
  // the rules counter below would read 36.
  EXPECT_EQ(QueryInt(*store, "SELECT count(*) FROM categories"), 34);
  // One per deleted row.
  EXPECT_EQ(QueryInt(*store, "SELECT rules FROM review_version"), 1);
}

TEST(StoreTest, ForeignKeysCascadeFromCategoriesAndPhotos) {
  TestDir tmp;
  auto store = Open(tmp.path());
  ASSERT_TRUE(store);
  // p1 depends only on the category, while p2 has a row in each dependent table, so the two
  // deletes at the end test both directions. SQLite normally leaves foreign keys off for a new
  // connection, so this also shows that the store's connection turns them on.
  Exec(*store, R"sql(
    INSERT INTO categories VALUES ('c1', 'c', 'c', 'q', 99, 1, 1);
    INSERT INTO examples VALUES ('e1', 'c1', 'e.jpg', x'00');
    INSERT INTO photos (id, path, path_key, name, size, modified, digest, status, problem,
                        metadata, processed, category_id)
      VALUES ('p1', '/a.jpg', '/a.jpg', 'a.jpg', 1, 1, 'd', 'ready', '', '{}', 1, 'c1'),
             ('p2', '/b.jpg', '/b.jpg', 'b.jpg', 1, 1, 'd', 'ready', '', '{}', 1, NULL);
    INSERT INTO roots VALUES ('r1', '/', '/', 0);
    INSERT INTO root_photos VALUES ('r1', 'p2', 'b.jpg', 'j', 1);
    INSERT INTO thumbs VALUES ('p2', x'00');
    INSERT INTO embeddings VALUES ('p2', 's', x'00');
    INSERT INTO tags VALUES ('p2', 'text', 'n', 1, 't', '');
    INSERT INTO tagged VALUES ('p2', 'text', 'r');
    INSERT INTO ocr_documents (photo_id, body) VALUES ('p2', 'searchable words');
    INSERT INTO analysis_failures VALUES ('p2', 's', 'x');
    INSERT INTO albums VALUES ('a1', 'a', 'a');
    INSERT INTO album_photos VALUES ('a1', 'p2');
    INSERT INTO duplicate_reviews VALUES ('g1', 'keep', 'p2'), ('g2', 'dismiss', NULL);
    INSERT INTO jobs (id, kind, target, state, started) VALUES ('j1', 'categorize', 'null', 'running', 1);
    INSERT INTO categorize_runs VALUES ('j1', 's', 'm', 0, 0, 1, '[]', '[]', '[]', 1);
    INSERT INTO categorize_items (job_id, seq, path, name, root_ids, existing_id, photo_id)
      VALUES ('j1', 0, '/b.jpg', 'b.jpg', '[]', '', 'p2');
    DELETE FROM categories WHERE id = 'c1';
    DELETE FROM photos WHERE id = 'p2';
  )sql");
  EXPECT_EQ(QueryInt(*store, "SELECT count(*) FROM examples"), 0);
  // Deleting a category deletes its examples but only clears the link on its photos.
  EXPECT_EQ(QueryInt(*store, "SELECT count(*) FROM photos WHERE id = 'p1' AND category_id IS NULL"),
            1);
  for (const char* table : {"root_photos", "thumbs", "embeddings", "tags", "tagged",
                            "ocr_documents", "analysis_failures", "album_photos"}) {
    EXPECT_EQ(QueryInt(*store, std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  // A virtual table takes no part in foreign keys, so the index has to be kept in step by the
  // triggers on ocr_documents.
  EXPECT_EQ(QueryInt(*store, "SELECT count(*) FROM ocr_index WHERE ocr_index MATCH 'searchable'"),
            0);
  // The review that names p2 goes with the photo; the one with no photo has nothing to cascade
  // from.
  EXPECT_EQ(QueryInt(*store, "SELECT count(*) FROM duplicate_reviews"), 1);  // the dismissal stays
  // The item of a categorize run outlives its photo and only loses the reference.
  EXPECT_EQ(QueryInt(*store, "SELECT count(*) FROM categorize_items WHERE photo_id IS NULL"), 1);
}

TEST(StoreTest, ValidIDAcceptsOnlyTheCanonicalLowerCaseForm) {
  // The rejected forms are, in order: upper case, braces, a URN prefix, no hyphens, one digit
  // short, a letter outside hexadecimal, a plus sign in a hyphen's place, and empty text.
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", false},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"0f8fad5bd9cb469fa16570867728950e", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {"0f8fad5b+d9cb-469f-a165-70867728950e", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidID(c.text), c.valid) << c.text;
}

TEST(StoreTest, DataDirFollowsTheEnvironment) {
  // A null pointer means unset and "" means set but empty; DataDir treats the two alike and moves
  // on to the next variable. A relative VELLORA_DATA_DIR is an error instead, even when the other
  // variables would give a usable path.
  struct Case {
    const char* data_dir;
    const char* xdg;
    const char* home;
    const char* want;  // nullptr: an error
  } cases[] = {
      {"/srv/photos", "/x", "/home/u", "/srv/photos"},
      {"relative/dir", "/x", "/home/u", nullptr},
      {"", "/x", "/home/u", "/x/Vellora Desktop"},
      {nullptr, nullptr, "/home/u", "/home/u/.config/Vellora Desktop"},
      {nullptr, nullptr, nullptr, nullptr},
  };
  // Unsetting needs its own call, because setenv takes no null value. All three variables are set
  // or cleared in each round, so no case sees what an earlier one left.
  auto set = [](const char* name, const char* value) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  };
  for (const Case& c : cases) {
    set("VELLORA_DATA_DIR", c.data_dir);
    set("XDG_CONFIG_HOME", c.xdg);
    set("HOME", c.home);
    auto dir = DataDir();
    if (c.want) {
      ASSERT_TRUE(dir) << dir.error().message();
      EXPECT_EQ(*dir, c.want);
    } else {
      EXPECT_FALSE(dir);
    }
  }
  set("VELLORA_DATA_DIR", "rel");
  // HOME is still unset from the last case, but VELLORA_DATA_DIR is checked first, so its own
  // message comes back.
  EXPECT_EQ(DataDir().error().message(), "VELLORA_DATA_DIR must be absolute");
}

}  // namespace
}  // namespace vellora::catalog
