/*
 * Opens, locks, closes and copies the catalog database, and keeps its key/value settings. Open
 * prepares a data directory in a fixed order: directory, writer lock, database file, connection,
 * migration; connect and connectFile build a store without the lock. Operations that run SQL
 * borrow the store's one connection as a lease for the length of the call, so they must not be
 * called by a thread that already holds a lease or transaction on that store.
 */
#include "internal/catalog/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "internal/base/clock.h"
#include "internal/base/uuid.h"
#include "internal/catalog/migrate.h"

namespace vellora::catalog {

// A destructor cannot report a failure; a caller who needs the status calls Close first, which
// makes this call a no-op.
Store::~Store() { (void)Close(); }

Result<Transaction> Store::Begin(const Context& ctx) {
  auto lease = Acquire(ctx);
  // The lease moves into the transaction, which keeps the connection occupied until it ends.
  if (!lease) return Fail(lease.error());
  return Transaction::Begin(std::move(*lease));
}

Status Store::Close() {
  // A moved-from store has a null db_, so its destructor does nothing here.
  if (closed_ || !db_) return Ok();
  closed_ = true;
  // The connection closes before the lock is released, so no other program is admitted while the
  // file is still in use. A failed close does not keep the lock held.
  Status closed = db_->Close();
  if (!lock_.held()) return closed;
  Status released = lock_.Release();
  return JoinStatus({closed, released});
}

Result<std::string> DataDir() {
  const char* env = std::getenv("VELLORA_DATA_DIR");
  // A variable that is set but empty counts as unset.
  if (env && *env) {
    if (env[0] != '/') return Fail("VELLORA_DATA_DIR must be absolute");
    return std::string(env);
  }
  std::string config;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) {
    if (xdg[0] != '/') return Fail("path in $XDG_CONFIG_HOME is relative");
    config = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    config = JoinPath(home, ".config");
  }
  return JoinPath(config, "Vellora Desktop");
}

bool ValidID(std::string_view text) { return IsCanonicalUUID(text); }

int64_t now() { return UnixMillis(); }

Status changed(const Result<int64_t>& result) {
  if (!result) return Fail(result.error());
  if (*result == 0) return Fail("entry no longer exists or limit reached");
  return Ok();
}

Result<WriterLock> lockWriter(const std::string& dir) {
  std::string path = JoinPath(dir, kLockFile);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return Fail(Error::FromErrno("open", path, errno));
  // flock belongs to the open file description, so a second attempt conflicts even within the same
  // process. LOCK_NB makes it fail at once instead of waiting.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return Fail("another Vellora process is using this catalog; quit it first");
    }
    return Fail(Error::FromErrno("flock", path, errno));
  }
  return WriterLock(std::move(fd));
}

Result<Store> connectFile(const std::string& path, bool read_only) {
  std::error_code ec;
  // Resolved now because the file is opened later, by the first statement, when the working
  // directory may differ.
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return Fail(Error::FromErrno("abs", path, ec.value()));
  std::string uri = FileURI(absolute.lexically_normal().string(), read_only);
  return Store(std::make_unique<Database>(std::move(uri), read_only), WriterLock());
}

Result<Store> connect(const std::string& dir, bool read_only) {
  return connectFile(JoinPath(dir, kDatabaseFile), read_only);
}

Result<Store> Open(const std::string& dir) {
  if (auto s = MakeDirs(dir, 0700); !s) return Fail(s.error());
  // Held before the file is created and migrated, so two programs cannot migrate one catalog
  // together. Declared before the store, it also outlives it on the error paths.
  auto lock = lockWriter(dir);
  if (!lock) return Fail(lock.error());
  // The file exists with owner-only permissions before the engine opens it.
  if (auto s = CreateIfMissing(JoinPath(dir, kDatabaseFile), 0600); !s) return Fail(s.error());
  auto store = connect(dir, /*read_only=*/false);
  if (!store) return Fail(store.error());
  if (auto s = migrate(*store, Context(), dir); !s) {
    (void)store->Close();
    return Fail(s.error());  // the lock is released as it goes out of scope
  }
  store->lock_ = std::move(*lock);
  return std::move(*store);
}

Status Backup(Store& store, const Context& ctx, const std::string& path) {
  if (auto s = ctx.Err(); !s) return s;
  // Returning here skips the cleanup below, so a file that already existed is not removed. VACUUM
  // INTO accepts the empty file just created.
  if (auto s = CreateExclusive(path, 0600); !s) return s;
  Status copied = Ok();
  if (auto lease = store.Acquire(ctx); !lease) {
    copied = Fail(lease.error());
  } else if (auto done = lease->Run("VACUUM INTO ?", {path}); !done) {
    copied = Fail(done.error());
  }
  if (!copied) (void)RemoveFile(path);
  return copied;
}

Status Set(Store& store, const Context& ctx, std::string_view key, std::string_view value) {
  auto lease = store.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto done = lease->Run(
      "INSERT INTO settings (key, value) VALUES (?, ?) "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
      {key, value});
  if (!done) return Fail(done.error());
  return Ok();
}

Result<std::string> Get(Store& store, const Context& ctx, std::string_view key) {
  auto lease = store.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto row = lease->QueryRow("SELECT value FROM settings WHERE key = ?", {key});
  if (!row) {
    // A missing key and a stored empty string therefore look the same to the caller.
    if (row.error().IsNotFound()) return std::string();
    return Fail(row.error());
  }
  return row->Text(0);
}

}  // namespace vellora::catalog
