#include "internal/catalog/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/file.h>
#include <sys/stat.h>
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

namespace {

// A snapshot is written under this name beside its chosen one, then renamed.
constexpr std::string_view kBackupPrefix = ".vellora-backup-";
constexpr std::string_view kBackupSuffix = ".part";
constexpr std::string_view kJournalSuffix = "-journal";

// Removes what killed backups left in the open folder: their snapshots
// (and the engine's journals beside them) that no process still writes,
// that is, whose lock is free.
void ClearStaleBackups(int folder) {
  DIR* listing = ::fdopendir(::dup(folder));
  if (!listing) return;
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(listing)) names.emplace_back(entry->d_name);
  ::closedir(listing);
  auto ours = [](std::string_view name, std::string_view suffix) {
    return name.starts_with(kBackupPrefix) && name.ends_with(suffix) &&
           name.size() == kBackupPrefix.size() + 36 + suffix.size();
  };
  const std::string journal_suffix = std::string(kBackupSuffix) + std::string(kJournalSuffix);
  for (const std::string& name : names) {
    if (ours(name, journal_suffix)) {
      // A journal without its snapshot belongs to no backup under way.
      std::string snapshot = name.substr(0, name.size() - kJournalSuffix.size());
      struct stat st;
      if (::fstatat(folder, snapshot.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        ::unlinkat(folder, name.c_str(), 0);
      }
      continue;
    }
    if (!ours(name, kBackupSuffix)) continue;
    UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // still written
    ::unlinkat(folder, (name + std::string(kJournalSuffix)).c_str(), 0);
    ::unlinkat(folder, name.c_str(), 0);
  }
}

// Gives the finished snapshot its chosen name, never replacing a file that
// appeared there meanwhile.
int Publish(int folder, const std::string& from, const std::string& to) {
  if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the no-replace rename: a hard link fails on an
  // existing name just the same.
  if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) == 0) {
    ::unlinkat(folder, from.c_str(), 0);
    return 0;
  }
  if (errno == EEXIST) return -1;
  // Nor hard links (a FAT drive): a plain rename once the name is seen free.
  struct stat st;
  if (::fstatat(folder, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::renameat(folder, from.c_str(), folder, to.c_str());
}

}  // namespace

Status Backup(Store& store, const Context& ctx, const std::string& path) {
  if (auto s = ctx.Err(); !s) return s;
  // Nothing may be at the chosen path, not even a dangling link.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return Fail(Error::FromErrno("open", path, EEXIST));
  if (errno != ENOENT) return Fail(Error::FromErrno("open", path, errno));
  const std::string folder_path = std::filesystem::path(path).parent_path().string();
  const std::string name = BaseName(path);
  UniqueFd folder(
      ::open(folder_path.empty() ? "." : folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return Fail(Error::FromErrno("open", folder_path, errno));
  ClearStaleBackups(folder.get());

  // The snapshot is written beside the chosen file and renamed once it is
  // complete and on disk, so that a killed backup leaves nothing under the
  // user's name. Its lock tells a later backup that it is still written.
  const std::string temporary = std::string(kBackupPrefix) + NewUUID() + std::string(kBackupSuffix);
  const std::string temporary_path = JoinPath(folder_path.empty() ? "." : folder_path, temporary);
  UniqueFd fd(::openat(folder.get(), temporary.c_str(),
                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return Fail(Error::FromErrno("create", temporary_path, errno));
  ::flock(fd.get(), LOCK_EX | LOCK_NB);
  Status copied = Ok();
  if (auto lease = store.Acquire(ctx); !lease) {
    copied = Fail(lease.error());
  } else if (auto done = lease->Run("VACUUM INTO ?", {temporary_path}); !done) {
    copied = Fail(done.error());
  } else if (::fsync(fd.get()) != 0) {
    copied = Fail(Error::FromErrno("flush", temporary_path, errno));
  } else if (Publish(folder.get(), temporary, name) != 0) {
    copied = Fail(Error::FromErrno("rename", path, errno));
  } else if (::fsync(folder.get()) != 0) {
    copied = Fail(Error::FromErrno("flush", folder_path, errno));
    ::unlinkat(folder.get(), name.c_str(), 0);  // the name is not known to last
  }
  if (!copied) {
    ::unlinkat(folder.get(), (temporary + std::string(kJournalSuffix)).c_str(), 0);
    ::unlinkat(folder.get(), temporary.c_str(), 0);
  }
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

Result<bool> IncludeRaw(Store& store, const Context& ctx) {
  auto value = Get(store, ctx, kIncludeRawSetting);
  if (!value) return Fail(value.error());
  return *value == "enabled";
}

Status SetIncludeRaw(Store& store, const Context& ctx, bool included) {
  return Set(store, ctx, kIncludeRawSetting, included ? "enabled" : "disabled");
}

Result<bool> ConsoleCommands(Store& store, const Context& ctx) {
  auto value = Get(store, ctx, kConsoleCommandsSetting);
  if (!value) return Fail(value.error());
  return *value == "enabled";
}

Status SetConsoleCommands(Store& store, const Context& ctx, bool enabled) {
  return Set(store, ctx, kConsoleCommandsSetting, enabled ? "enabled" : "disabled");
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
