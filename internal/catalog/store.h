#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/catalog/known_file_keep.h"
#include "internal/catalog/photo_order.h"
#include "internal/catalog/sqlite.h"

namespace vellora::catalog {

// The catalog's file names inside the data directory.
inline constexpr std::string_view kDatabaseFile = "library.sqlite3";
inline constexpr std::string_view kLockFile = "library.lock";
// The schema version this program writes.
inline constexpr int kSchemaVersion = 10;

// WriterLock is the exclusive lock on library.lock that admits one desktop
// program per data directory. Released when destroyed or by the process's end.
class WriterLock {
 public:
  WriterLock() = default;
  explicit WriterLock(UniqueFd fd) : fd_(std::move(fd)) {}
  bool held() const { return fd_.valid(); }
  Status Release() { return fd_.Close(kLockFile); }

 private:
  UniqueFd fd_;
};

// Store is the catalog handle: the one connection to library.sqlite3 and,
// when made by Open, the writer lock. One Store serves the whole process;
// its operations (free functions of this namespace taking Store&) may be
// called from any thread and queue for the connection.
class Store {
 public:
  Store(std::unique_ptr<Database> db, WriterLock lock)
      : db_(std::move(db)),
        lock_(std::move(lock)),
        orders_(std::make_unique<PhotoOrders>()),
        known_files_(std::make_unique<KnownFileKeep>()) {}
  Store(Store&&) = default;
  Store& operator=(Store&&) = default;
  ~Store();

  // For catalog operations only: exclusive use of the connection, or a
  // transaction on it. Code outside the catalog calls operations instead.
  Result<Lease> Acquire(const Context& ctx = Context()) { return db_->Acquire(ctx); }
  Result<Transaction> Begin(const Context& ctx = Context());

  bool locked() const { return lock_.held(); }

  // For photo pages: the sort orders kept for this connection's catalog.
  PhotoOrders& orders() { return *orders_; }
  // For rescans: the known files of the sources scanned last.
  KnownFileKeep& known_files() { return *known_files_; }

  // Closes the connection, then releases the writer lock if held; both
  // failures are reported, joined.
  Status Close();

 private:
  friend Result<Store> Open(const std::string& dir);
  std::unique_ptr<Database> db_;
  WriterLock lock_;
  std::unique_ptr<PhotoOrders> orders_;
  std::unique_ptr<KnownFileKeep> known_files_;
  bool closed_ = false;
};

// The data directory: VELLORA_DATA_DIR when set (it must be absolute), else
// the user's configuration directory joined with "Vellora Desktop".
Result<std::string> DataDir();

// True when text is a canonical lower-case UUID.
bool ValidID(std::string_view text);

// The current time in Unix milliseconds.
int64_t now();

// For operations that must touch a row: passes an error through, turns
// "no row changed" into "entry no longer exists or limit reached".
Status changed(const Result<int64_t>& result);

// Runs fn(Transaction&) in one transaction on the store, committed when fn
// succeeds and rolled back otherwise.
template <typename Fn>
Status InTransaction(Store& store, Fn fn) {
  auto tx = store.Begin();
  if (!tx) return Fail(tx.error());
  if (auto s = fn(*tx); !s) return s;
  return tx->Commit();
}

// Opens the catalog of a data directory for the desktop program: creates
// the directory (0700), takes the writer lock, creates the database file
// (0600) and migrates it to the current schema.
Result<Store> Open(const std::string& dir);

// A store on dir/library.sqlite3 without lock or migration.
Result<Store> connect(const std::string& dir, bool read_only);
// A store on the file; the file is opened by the first statement.
Result<Store> connectFile(const std::string& path, bool read_only);

// Takes the writer lock of a data directory without waiting.
Result<WriterLock> lockWriter(const std::string& dir);

// Writes a consistent snapshot of the whole catalog to a new file (0600) at
// path, where nothing may exist. The snapshot is written beside it as
// ".vellora-backup-<uuid>.part", flushed, and renamed only when complete,
// never over a file that appeared meanwhile; a failure removes it, and what
// a killed backup left in that folder goes with the next backup there.
Status Backup(Store& store, const Context& ctx, const std::string& path);

// Settings: Set upserts; Get yields "" for a key never written.
Status Set(Store& store, const Context& ctx, std::string_view key, std::string_view value);
Result<std::string> Get(Store& store, const Context& ctx, std::string_view key);

// Whether imports take in camera RAW files. A catalog made by this build
// starts with it on ("enabled", written when the catalog is created); one
// made before has no such setting and keeps skipping them until it is
// switched on.
inline constexpr char kIncludeRawSetting[] = "include-raw";
Result<bool> IncludeRaw(Store& store, const Context& ctx);
Status SetIncludeRaw(Store& store, const Context& ctx, bool included);

// Whether velloractl also answers `search` and `export-keywords` (and
// `--help`); with it off the tool knows only its stats, categories and
// restore-backup lines. On ("enabled") in a catalog made by this build, off
// in one made before until switched on, like kIncludeRawSetting.
inline constexpr char kConsoleCommandsSetting[] = "console-commands";
Result<bool> ConsoleCommands(Store& store, const Context& ctx);
Status SetConsoleCommands(Store& store, const Context& ctx, bool enabled);

}  // namespace vellora::catalog
