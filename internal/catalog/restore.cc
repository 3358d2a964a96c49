#include "internal/catalog/restore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/base/files.h"
#include "internal/base/uuid.h"
#include "internal/catalog/statistics.h"
#include "internal/catalog/store.h"

namespace vellora::catalog {
namespace {

// Looks at the name itself, so a dangling link still counts as existing.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether any process, this one included, holds the file open. SQLite
// readers leave a shared-memory file only once they read in WAL mode; an
// idle connection holds the catalog's file and nothing else, so the open
// descriptors are what tells. Processes of other users are not readable
// and cannot hold this user's catalog anyway.
bool OpenAnywhere(const std::string& path) {
  struct stat target;
  if (::stat(path.c_str(), &target) != 0) return false;
  DIR* procs = ::opendir("/proc");
  if (!procs) return false;
  bool found = false;
  while (!found) {
    const dirent* proc = ::readdir(procs);
    if (!proc) break;
    if (proc->d_name[0] < '0' || proc->d_name[0] > '9') continue;
    const std::string fds = std::string("/proc/") + proc->d_name + "/fd";
    DIR* open_fds = ::opendir(fds.c_str());
    if (!open_fds) continue;
    while (const dirent* fd = ::readdir(open_fds)) {
      if (fd->d_name[0] == '.') continue;
      struct stat st;
      if (::stat((fds + "/" + fd->d_name).c_str(), &st) == 0 && st.st_dev == target.st_dev &&
          st.st_ino == target.st_ino) {
        found = true;
        break;
      }
    }
    ::closedir(open_fds);
  }
  ::closedir(procs);
  return found;
}

// Flushes a file or folder to the disk.
Status Sync(const std::string& path, bool folder) {
  // A folder cannot be opened for writing, hence the read-only flags; O_DIRECTORY makes the open
  // fail if the path is something else.
  UniqueFd fd(::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDWR) | O_CLOEXEC));
  if (!fd.valid()) return Fail(Error::FromErrno("open", path, errno));
  if (::fsync(fd.get()) != 0) return Fail(Error::FromErrno("fsync", path, errno));
  return fd.Close(path);
}

// Everything the restore holds, released in the order the restore needs on
// every way out: the live catalog, the temporary copy, the snapshot, then
// the writer lock.
struct Held {
  WriterLock lock;
  std::optional<Store> snapshot;
  // Empty means there is no temporary file to remove.
  std::string copy;
  std::optional<Store> live;
  ~Held() {
    if (live) (void)live->Close();
    if (!copy.empty()) (void)RemoveFile(copy);
    if (snapshot) (void)snapshot->Close();
    (void)lock.Release();
  }
};

Result<int64_t> UserVersion(Store& store) {
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  auto row = lease->QueryRow("PRAGMA user_version");
  if (!row) return Fail(row.error());
  return row->Int(0);
}

// A sound file gives the single row "ok" and a damaged one gives problem texts instead, so the
// first row decides. A query that fails outright counts as damage too.
Status QuickCheck(Store& store) {
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  auto row = lease->QueryRow("PRAGMA quick_check");
  if (!row || row->TextView(0) != "ok") return Fail("snapshot failed SQLite integrity check");
  return Ok();
}

Status Checkpoint(Store& store) {
  auto lease = store.Acquire();
  if (!lease) return Fail(lease.error());
  auto row = lease->QueryRow("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!row) return Fail(row.error());
  if (row->Int(0) != 0)
    return Fail("another process is reading the catalog; quit it before restore");
  return Ok();
}

Result<std::string> Restore(const Context& ctx, const std::string& dir, const std::string& snapshot,
                            Held& held, std::string& before) {
  auto lock = lockWriter(dir);
  if (!lock) return Fail(lock.error());
  held.lock = std::move(*lock);

  std::string live_path = JoinPath(dir, kDatabaseFile);
  struct stat live_st, snap_st;
  if (::stat(live_path.c_str(), &live_st) != 0) {
    return Fail(Error::FromErrno("stat", live_path, errno));
  }
  if (::stat(snapshot.c_str(), &snap_st) != 0) {
    return Fail(Error::FromErrno("stat", snapshot, errno));
  }
  // The same file under another name (a hard link, a link, another path)
  // is still the live catalog.
  if (!S_ISREG(snap_st.st_mode) ||
      (snap_st.st_dev == live_st.st_dev && snap_st.st_ino == live_st.st_ino)) {
    return Fail("choose a separate SQLite backup");
  }

  auto opened = connectFile(snapshot, /*read_only=*/true);
  if (!opened) return Fail(opened.error());
  held.snapshot.emplace(std::move(*opened));
  auto version = UserVersion(*held.snapshot);
  if (!version) return Fail(version.error());
  if (*version < 1 || *version > kSchemaVersion) {
    return Fail("snapshot schema is not supported by this Vellora version");
  }
  if (auto s = QuickCheck(*held.snapshot); !s) return Fail(s.error());
  if (auto stats = Stats(*held.snapshot, ctx); !stats) {
    return Fail("snapshot is not an Vellora catalog: " + stats.error().message());
  }

  std::string copy = JoinPath(dir, ".restore-" + NewUUID() + ".sqlite3");
  if (auto s = Backup(*held.snapshot, ctx, copy); !s) return Fail(s.error());
  held.copy = copy;

  auto live = connect(dir, /*read_only=*/false);
  if (!live) return Fail(live.error());
  held.live.emplace(std::move(*live));

  before = JoinPath(dir, "before-restore-" + std::to_string(now()) + ".sqlite3");
  if (auto s = Backup(*held.live, ctx, before); !s) return Fail(s.error());
  if (auto s = Checkpoint(*held.live); !s) return Fail(s.error());
  Status closed = held.live->Close();
  held.live.reset();
  if (!closed) return Fail(closed.error());
  for (const char* suffix : {"-wal", "-shm"}) {
    if (Exists(live_path + suffix)) {
      return Fail("catalog is still in use; quit Vellora and desktop search");
    }
  }
  if (OpenAnywhere(live_path))
    return Fail("catalog is still in use; quit Vellora and desktop search");

  // The copy reaches the disk before it takes the catalog's name, and the
  // rename before the restore reports success, so a power cut leaves either
  // catalog in place, never a torn one.
  if (auto s = Sync(copy, false); !s) return Fail(s.error());
  if (auto s = Sync(dir, true); !s) return Fail(s.error());
  if (::rename(copy.c_str(), live_path.c_str()) != 0) {
    return Fail(Error::FromErrno("rename", copy, errno));
  }
  held.copy.clear();
  if (auto s = Sync(dir, true); !s) return Fail(s.error());
  if (auto s = Sync(live_path, false); !s) return Fail(s.error());
  return before;
}

}  // namespace

Result<std::string> RestoreBackup(const Context& ctx, const std::string& dir,
                                  const std::string& snapshot) {
  std::string before;
  Result<std::string> restored;
  {
    // The inner scope closes the stores and releases the lock before the result is looked at.
    Held held;
    restored = Restore(ctx, dir, snapshot, held, before);
  }
  if (!restored && !before.empty()) {
    return Fail(restored.error().message() + " (current catalog snapshot: " + before + ")");
  }
  return restored;
}

}  // namespace vellora::catalog
