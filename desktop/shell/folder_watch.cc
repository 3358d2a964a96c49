/*
 * Reports which keys had changes in their folder trees, using one inotify descriptor for all trees
 * and an eventfd to interrupt the wait. Adding a key puts a watch on each folder of its tree; Wait
 * polls both descriptors, turns the queued events into a set of changed keys and hands that set
 * over. New subfolders are picked up while events are read, so trees grow only as Wait is called.
 * A tree that does not fit the watch limit is dropped whole and marked as limited.
 */
#include "desktop/shell/folder_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vellora::shell {
namespace {

// The last two are flags, not events: the watch is refused when the path is not a folder or is a
// link. IN_CLOSE_WRITE reports a file once its writer closes it, not at each write.
constexpr uint32_t kEvents = IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                             IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

}  // namespace

struct FolderWatch::Impl {
  Options options;
  UniqueFd inotify;
  UniqueFd wake;
  mutable std::mutex mu;  // guards everything below
  struct Watched {
    std::string key;
    std::string folder;
  };
  // Two views of the same watches, changed together: events arrive with a descriptor, removal
  // starts from a key.
  std::map<int, Watched> by_wd;
  std::map<std::string, std::set<int>> wds_of;
  std::set<std::string> limited;
  std::set<std::string> changed;

  // Watches folder and every folder below it for key; false at the limit.
  // Links are never followed, so a tree is only what lies inside it.
  Result<bool> WatchTree(const std::string& key, const std::string& folder) {
    std::vector<std::string> pending = {folder};
    while (!pending.empty()) {
      std::string dir = std::move(pending.back());
      pending.pop_back();
      // The limit counts the watches of all keys together, and 0 sets none. With a limit of 3, a
      // folder with three subfolders fails at its fourth watch and leaves three in place, which
      // the caller must remove.
      if (options.max_watches != 0 && by_wd.size() >= options.max_watches) return false;
      // Watched before it is listed: a subfolder made in between then shows up in the listing, as
      // an event or as both. Adding it twice is harmless, since inotify returns the same
      // descriptor again.
      int wd = ::inotify_add_watch(inotify.get(), dir.c_str(), kEvents);
      if (wd < 0) {
        // The kernel's own limit on watches counts like the configured one, not as an error.
        if (errno == ENOSPC) return false;
        if (dir == folder) return Fail("cannot watch " + folder + ": " + std::strerror(errno));
        continue;  // gone or unreadable meanwhile: its parent's events cover it
      }
      by_wd[wd] = {key, dir};
      wds_of[key].insert(wd);
      DIR* d = ::opendir(dir.c_str());
      if (!d) continue;
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        bool is_dir = e->d_type == DT_DIR;
        // Some file systems do not report the entry type, so it has to be looked up, again without
        // following links.
        if (e->d_type == DT_UNKNOWN) {
          struct stat st;
          is_dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                   S_ISDIR(st.st_mode);
        }
        if (is_dir) pending.push_back(dir + "/" + name);
      }
      ::closedir(d);
    }
    return true;
  }
  // Events still queued for these descriptors are skipped later, because Read no longer finds them
  // in by_wd.
  void Unwatch(const std::string& key) {
    auto it = wds_of.find(key);
    if (it == wds_of.end()) return;
    for (int wd : it->second) {
      ::inotify_rm_watch(inotify.get(), wd);
      by_wd.erase(wd);
    }
    wds_of.erase(it);
  }
  // Needs the lock held and a non-blocking descriptor: it reads until the queue is empty, which
  // ends the loop with an error result.
  void Read() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      ssize_t n = ::read(inotify.get(), buffer, sizeof buffer);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // Records vary in length: a 16-byte header and a name padded to 16 bytes, as for "a.jpg",
        // make a step of 32.
        at += sizeof(inotify_event) + event->len;
        // Events were lost and nothing tells whose, so every key counts as changed. The record
        // belongs to no watch, so this comes before the lookup.
        if (event->mask & IN_Q_OVERFLOW) {
          for (const auto& [key, wds] : wds_of) changed.insert(key);
          continue;
        }
        auto it = by_wd.find(event->wd);
        if (it == by_wd.end()) continue;
        // A copy, because the entry may be erased below while the key is still needed.
        std::string key = it->second.key;
        // The kernel has already dropped this watch, so only the bookkeeping is left to clear.
        if (event->mask & IN_IGNORED) {
          wds_of[key].erase(event->wd);
          by_wd.erase(it);
          continue;
        }
        changed.insert(key);
        // Inotify does not cover subfolders by itself, so a folder created or moved in gets
        // watches for its whole tree.
        if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO)) &&
            event->len > 0) {
          std::string sub = it->second.folder + "/" + event->name;
          auto added = WatchTree(key, sub);
          // Half a tree would miss changes silently, so the key loses all its watches. An error,
          // such as a folder already gone again, leaves the rest watched.
          if (added && !*added) {
            Unwatch(key);
            limited.insert(key);
          }
        }
      }
    }
  }
};

FolderWatch::FolderWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FolderWatch::FolderWatch(FolderWatch&&) noexcept = default;
// Defined here, where Impl is complete, as unique_ptr needs for deleting it.
FolderWatch::~FolderWatch() = default;

Result<FolderWatch> FolderWatch::New(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->inotify = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!impl->inotify.valid())
    return Fail(std::string("cannot watch folders: ") + std::strerror(errno));
  impl->wake = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!impl->wake.valid())
    return Fail(std::string("cannot watch folders: ") + std::strerror(errno));
  return FolderWatch(std::move(impl));
}

// Replaces any earlier watch of the key. False means the limit was hit; after false or an error no
// watch of the key remains.
Result<bool> FolderWatch::Add(const std::string& key, const std::string& folder) {
  std::lock_guard lock(impl_->mu);
  impl_->Unwatch(key);
  impl_->limited.erase(key);
  auto added = impl_->WatchTree(key, folder);
  if (!added || !*added) impl_->Unwatch(key);
  if (added && !*added) impl_->limited.insert(key);
  return added;
}

void FolderWatch::Remove(const std::string& key) {
  std::lock_guard lock(impl_->mu);
  impl_->Unwatch(key);
  impl_->limited.erase(key);
  // Otherwise the next Wait could still report the removed key.
  impl_->changed.erase(key);
}

bool FolderWatch::Limited(const std::string& key) const {
  std::lock_guard lock(impl_->mu);
  return impl_->limited.contains(key);
}

// Polls without the lock, so folders can be added or removed meanwhile. The list may be empty,
// after a timeout, a wake or a signal.
Result<std::vector<std::string>> FolderWatch::Wait(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{.fd = impl_->inotify.get(), .events = POLLIN, .revents = 0},
                   {.fd = impl_->wake.get(), .events = POLLIN, .revents = 0}};
  int ready = ::poll(fds, 2, static_cast<int>(timeout.count()));
  if (ready < 0 && errno != EINTR)
    return Fail(std::string("cannot watch folders: ") + std::strerror(errno));
  if (fds[1].revents & POLLIN) {
    // Reading resets the counter, so several wakes end one wait; left unread, it would end every
    // later poll at once.
    uint64_t count = 0;
    (void)!::read(impl_->wake.get(), &count, sizeof count);
  }
  std::lock_guard lock(impl_->mu);
  if (fds[0].revents & POLLIN) impl_->Read();
  // A set, so a key with fifty events is listed once.
  std::vector<std::string> keys(impl_->changed.begin(), impl_->changed.end());
  impl_->changed.clear();
  return keys;
}

// Takes no lock. A wake sent before Wait is kept in the counter and ends the next one.
void FolderWatch::Wake() {
  uint64_t one = 1;
  (void)!::write(impl_->wake.get(), &one, sizeof one);
}

}  // namespace vellora::shell
