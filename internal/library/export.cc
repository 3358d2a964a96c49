#include "internal/library/export.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/base/uuid.h"
#include "internal/catalog/companions.h"
#include "internal/catalog/definitions.h"
#include "internal/library/companions.h"
#include "internal/library/import.h"
#include "internal/media/original.h"
#include "internal/media/reader.h"
#include "internal/media/xmp.h"
#include "internal/vision/copy.h"

namespace vellora::library {
namespace {

// The highest number added to a taken name: photo.jpg comes first, then photo_1.jpg up to
// photo_999.jpg.
constexpr int kCollisionNames = 999;

// A folder entry opened beneath an open folder, never through a link.
Result<UniqueFd> openFolderAt(int dir, const std::string& name) {
  // O_NOFOLLOW covers only the last path component, so the name must be a single entry. "."
  // reopens the folder itself.
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open", name, errno));
  return UniqueFd(fd);
}

// The temporary copy, removed again when this goes out of scope; after
// publication the copy lives on under its published name.
class TemporaryCopy {
 public:
  // The folder descriptor is borrowed and must stay open until the destructor has run, because the
  // removal goes through it.
  TemporaryCopy(int dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  ~TemporaryCopy() {
    fd_.Reset();
    // If Create failed because the name was taken, the file belongs to someone else and must stay.
    if (created_) ::unlinkat(dir_, name_.c_str(), 0);
  }
  TemporaryCopy(const TemporaryCopy&) = delete;
  TemporaryCopy& operator=(const TemporaryCopy&) = delete;

  Status Create() {
    int fd =
        ::openat(dir_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(Error::FromErrno("create", name_, errno));
    created_ = true;
    fd_ = UniqueFd(fd);
    return Ok();
  }
  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  // Flushes the bytes to disk and closes the file.
  Status Finish() {
    if (::fsync(fd_.get()) != 0) return Fail(Error::FromErrno("flush", name_, errno));
    return fd_.Close(name_);
  }
  // Removes the temporary name now (the copy lives on under its published
  // one), so that flushing the folder afterwards makes both changes last.
  void Remove() {
    fd_.Reset();
    if (created_) ::unlinkat(dir_, name_.c_str(), 0);
    created_ = false;
  }

 private:
  int dir_;
  std::string name_;
  UniqueFd fd_;
  bool created_ = false;
};

// Whether the entry `name` of the folder is a regular file with exactly the
// photo's bytes.
Result<bool> holdsCopy(const Context& ctx, int dir, const std::string& name,
                       const catalog::Photo& photo) {
  // O_NONBLOCK keeps the open from hanging when the entry is a FIFO without a writer.
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;  // a link, or gone again: not the copy
  UniqueFd file(fd);
  struct stat st;
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != photo.size)
    return false;
  media::FdSource source(file.get());
  // The bound is one byte above the recorded size, so that a file which has grown since fstat is
  // not cut off there and taken for a match.
  auto seen = vision::streamDigest(ctx, source, photo.size + 1);
  if (!seen) return Fail(seen.error());
  return seen->bytes == photo.size && seen->sha256 == photo.digest;
}

// Used for both the preview counts and the copying, so the two agree. "." means the export folder
// itself, for which Run creates nothing.
std::string subfolderOf(const PreparedExport& plan, const catalog::Photo& row) {
  if (!plan.group) return ".";
  return row.category_name.empty() ? std::string(kUncategorizedFolder) : row.category_name;
}

// Whether the name is one that copyPhoto gives a temporary copy.
bool temporaryName(std::string_view name) {
  return name.size() == 9 + 36 + 5 && name.starts_with(".vellora-") && name.ends_with(".part");
}

// Removes the temporary copies that killed exports left in the open folder
// and, when `subfolders`, in the folders directly inside it (never through
// a link). Only one export of a catalog runs at a time, and an export
// folder belongs to one catalog, so none of them is still being written.
void clearTemporaries(int folder, bool subfolders) {
  DIR* listing = ::fdopendir(::dup(folder));
  if (!listing) return;
  std::vector<std::string> names, folders;
  while (dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (temporaryName(name)) {
      names.push_back(std::move(name));
    } else if (subfolders && name != "." && name != ".." &&
               (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN)) {
      folders.push_back(std::move(name));
    }
  }
  ::closedir(listing);
  for (const std::string& name : names) {
    struct stat st;
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(folder, name.c_str(), 0);
    }
  }
  for (const std::string& name : folders) {
    auto inner = openFolderAt(folder, name);
    if (inner) clearTemporaries(inner->get(), false);
  }
}

// Flushes a folder, so that entries made in it (a new folder, a published
// copy) last through a crash.
Status flushFolder(const ExportOptions& options, int folder, std::string_view name) {
  int done = options.flush ? options.flush(folder) : ::fsync(folder);
  if (done != 0) return Fail(Error::FromErrno("flush", name, errno));
  return Ok();
}

// Creates the folder `name` in the open folder; true when it is new, and
// then flushed into its parent. An existing entry of that name is left to
// the caller to judge.
Result<bool> makeFolderAt(const ExportOptions& options, int parent, const std::string& name,
                          std::string_view parent_name) {
  if (::mkdirat(parent, name.c_str(), 0700) != 0) {
    if (errno == EEXIST) return false;
    return Fail(Error::FromErrno("create", name, errno));
  }
  if (auto s = flushFolder(options, parent, parent_name); !s) return Fail(s.error());
  return true;
}

// A byte count for people: "512 bytes", "3.4 MB", "1.21 GB".
std::string sizeText(uint64_t bytes) {
  char text[32];
  if (bytes < 1000) {
    std::snprintf(text, sizeof text, "%llu bytes", (unsigned long long)bytes);
  } else if (bytes < 1000 * 1000) {
    std::snprintf(text, sizeof text, "%.1f kB", double(bytes) / 1e3);
  } else if (bytes < uint64_t(1000) * 1000 * 1000) {
    std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.2f GB", double(bytes) / 1e9);
  }
  return text;
}

Result<uint64_t> freeOnFileSystem(int folder) {
  struct statvfs fs;
  if (::fstatvfs(folder, &fs) != 0) return Fail(Error::FromErrno("statvfs", "", errno));
  return uint64_t(fs.f_bavail) * uint64_t(fs.f_frsize);
}

// Whether the entry `name` of the open export folder (-1 when there is none
// yet) is a regular file of `size` bytes.
bool sizedFileAt(int export_dir, const std::string& name, int64_t size) {
  struct stat st;
  return export_dir >= 0 && ::fstatat(export_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode) && st.st_size == size;
}

// The stem of a published name with another file's extension: the name a
// companion of the copy "IMG_1_2.jpg" is published under ("IMG_1_2.CR3").
std::string besideCopy(std::string_view published, std::string_view other) {
  const size_t dot = published.rfind('.'), other_dot = other.rfind('.');
  return std::string(published.substr(0, dot)) +
         std::string(other_dot == std::string_view::npos ? "" : other.substr(other_dot));
}

// The bytes the rows still need in the open export folder (-1 when there
// is none yet): those of the photos whose published name is not yet taken
// by a file of their size there, and with companions those of their RAW
// files and sidecars likewise. An estimate: the copy compares contents.
Result<uint64_t> bytesStillNeeded(const Context& ctx, catalog::Store& store,
                                  const PreparedExport& plan, int export_dir) {
  uint64_t needed = 0;
  for (const auto& row : plan.rows) {
    const std::string subfolder = subfolderOf(plan, row);
    const std::string prefix = subfolder == "." ? "" : subfolder + "/";
    const std::string name = publishedName(row);
    if (!sizedFileAt(export_dir, prefix + name, row.size)) needed += uint64_t(row.size);
    if (!plan.include_companions) continue;
    if (!row.companion.empty()) {
      auto companion = catalog::CompanionOf(store, ctx, row.id);
      if (!companion && !companion.error().IsNotFound()) return Fail(companion.error());
      if (companion &&
          !sizedFileAt(export_dir, prefix + besideCopy(name, companion->name), companion->size)) {
        needed += uint64_t(companion->size);
      }
    }
    struct stat sidecar;
    if (::stat(media::SidecarPath(row.path).c_str(), &sidecar) == 0 && S_ISREG(sidecar.st_mode) &&
        !sizedFileAt(export_dir, prefix + besideCopy(name, ".xmp"), sidecar.st_size)) {
      needed += uint64_t(sidecar.st_size);
    }
  }
  return needed;
}

}  // namespace

// A name that fails validation is replaced by the ID and the lowercased extension: ID 42 with a
// refused name ending in .JPG gives 42.jpg. A dot before the last slash belongs to a folder, not
// to an extension.
std::string publishedName(const catalog::Photo& photo) {
  if (catalog::ValidateName(photo.name)) return photo.name;
  size_t dot = photo.name.rfind('.');
  size_t slash = photo.name.rfind('/');
  std::string extension;
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    extension = LowerCase(photo.name.substr(dot));
  }
  return photo.id + extension;
}

std::string PreparedExport::directory() const { return JoinPath(folder, kExportFolder); }

Result<Export::Prepared> Export::Prepare(const Context& ctx, catalog::Store& store) const {
  if (auto s = ctx.Err(); !s) return Fail(s.error());
  auto selected = catalog::Selection(store, filter);
  if (!selected) return Fail(selected.error());
  std::set<std::string_view> listed;
  if (photo_ids) listed.insert(photo_ids->begin(), photo_ids->end());
  Prepared out;
  out.plan.folder = folder;
  out.plan.group = group;
  out.plan.include_companions = include_companions;
  out.plan.filter = filter;
  out.plan.photo_ids = photo_ids;
  out.preview.destination = out.plan.directory();
  for (auto& photo : *selected) {
    if (photo_ids && !listed.contains(photo.id)) continue;
    if (!photo.present || photo.status != catalog::kPhotoReady || photo.digest.empty()) {
      ++out.preview.skipped;
      continue;
    }
    ++out.preview.total;
    out.preview.bytes += photo.size;
    if (include_companions && !photo.companion.empty()) {
      auto companion = catalog::CompanionOf(store, ctx, photo.id);
      if (companion) {
        out.preview.bytes += companion->size;
      } else if (!companion.error().IsNotFound()) {
        return Fail(companion.error());
      }
    }
    ++out.preview.folders[subfolderOf(out.plan, photo)];
    out.plan.rows.push_back(std::move(photo));
  }
  return out;
}

Result<bool> copyPhoto(const Context& ctx, int export_dir, std::string_view subfolder,
                       const catalog::Photo& photo, const ExportOptions& options,
                       std::string* published, std::string_view as) {
  const std::string name = as.empty() ? publishedName(photo) : std::string(as);
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string extension = dot == std::string::npos ? "" : name.substr(dot);

  auto folder = openFolderAt(export_dir, std::string(subfolder));
  if (!folder) return Fail(folder.error());
  auto original = media::OpenPhoto(photo.path);
  if (!original) return Fail(original.error());
  if (original->info.size != photo.size || original->info.modified != photo.modified) {
    return Fail("original changed; rescan it before export");
  }

  TemporaryCopy temporary(folder->get(), ".vellora-" + NewUUID() + ".part");
  if (auto s = temporary.Create(); !s) return Fail(s.error());
  media::FdSource source(original->fd.get());
  auto copied = options.copy ? options.copy(ctx, source, photo.size + 1, temporary.fd())
                             : vision::streamDigest(ctx, source, photo.size + 1, temporary.fd());
  if (!copied) return Fail(copied.error());
  if (copied->bytes != photo.size || copied->sha256 != photo.digest)
    return Fail("original changed during copy");
  if (auto s = temporary.Finish(); !s) return Fail(s.error());

  const LinkAt link =
      options.link ? options.link : [](int from_dir, const char* from, int to_dir, const char* to) {
        return ::linkat(from_dir, from, to_dir, to, 0);
      };
  for (int n = 0; n <= kCollisionNames; ++n) {
    if (auto s = ctx.Err(); !s) return Fail(s.error());
    const std::string candidate = n == 0 ? name : stem + "_" + std::to_string(n) + extension;
    if (link(folder->get(), temporary.name().c_str(), folder->get(), candidate.c_str()) == 0) {
      // The new name and the temporary one's removal are entries of the
      // folder: one flush of the folder makes both last.
      temporary.Remove();
      if (auto s = flushFolder(options, folder->get(), subfolder); !s) return Fail(s.error());
      if (published) *published = candidate;
      return true;
    }
    const int failure = errno;
    if (failure != EEXIST) {
      return Fail(Error::FromErrno("link", candidate, failure)
                      .Wrap("could not publish the verified copy (destination must support "
                            "same-folder hard links)"));
    }
    auto same = holdsCopy(ctx, folder->get(), candidate, photo);
    if (!same) return Fail(same.error());
    if (*same) {
      if (published) *published = candidate;
      return false;  // exported before
    }
  }
  return Fail("too many conflicting files");
}

Status PreparedExport::Run(const Context& ctx, catalog::Store& store, catalog::Job& job,
                           const Progress& progress, const ExportOptions& options) const {
  if (rows.empty()) return Fail("no readable originals in this selection");
  const std::string exported = directory();
  for (const auto& row : rows) {
    if (within(exported, row.path))
      return Fail("choose a destination outside the selected original locations");
  }
  char resolved[PATH_MAX];
  if (::realpath(folder.c_str(), resolved) == nullptr || folder != resolved) {
    return Fail("export folder is no longer available");
  }
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail("export folder is no longer available");
  UniqueFd destination(fd);

  auto registered = catalog::ExportPaths(store);
  if (!registered) return Fail(registered.error());
  const std::string name(kExportFolder);
  const bool ours =
      std::find(registered->begin(), registered->end(), exported) != registered->end();

  // What killed exports left: in this export folder and the other ones.
  for (const std::string& path : *registered) {
    if (auto s = ctx.Err(); !s) return s;
    int other = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (other < 0) continue;  // gone, or on a disk that is not there now
    UniqueFd held(other);
    clearTemporaries(held.get(), true);
  }

  // Too little room for what is still to copy: nothing is started.
  {
    auto present = ours ? openFolderAt(destination.get(), name) : Result<UniqueFd>(UniqueFd());
    auto still = bytesStillNeeded(ctx, store, *this, present ? present->get() : -1);
    if (!still) return Fail(still.error());
    const uint64_t needed = *still;
    auto available =
        options.free ? options.free(destination.get()) : freeOnFileSystem(destination.get());
    if (available && *available < needed) {
      return Fail(Error("not enough free space in " + folder + ": the copies need " +
                            sizeText(needed) + ", " + sizeText(*available) + " are free",
                        ErrorKind::kNoSpace));
    }
  }

  if (!ours) {
    if (::mkdirat(destination.get(), name.c_str(), 0700) != 0) {
      return Fail(Error::FromErrno("create", name, errno)
                      .Wrap("could not create a new " + name + " folder"));
    }
    if (auto s = catalog::RegisterExport(store, exported); !s) {
      ::unlinkat(destination.get(), name.c_str(), AT_REMOVEDIR);
      return s;
    }
    if (auto s = flushFolder(options, destination.get(), folder); !s) return s;
  } else {
    // The folder is ours; one that was deleted since is made again.
    struct stat st;
    if (::fstatat(destination.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT) {
      auto made = makeFolderAt(options, destination.get(), name, folder);
      if (!made) return Fail(made.error().Wrap("could not create a new " + name + " folder"));
    }
  }
  auto export_dir = openFolderAt(destination.get(), name);
  if (!export_dir) return Fail("export destination is unavailable");

  job.total = int64_t(rows.size());
  int64_t already_there = 0;
  progress();
  for (const auto& row : rows) {
    if (auto s = ctx.Err(); !s) return s;
    auto current = catalog::GetPhoto(store, row.id, ctx);
    if (!current && current.error().IsCancelled()) return Fail(current.error());
    if (!current || !current->present || current->path != row.path ||
        current->digest != row.digest) {
      ++job.processed;
      ++job.failed;
      job.detail = row.name + ": source changed after preview";
      progress();
      continue;
    }
    const std::string subfolder = subfolderOf(*this, row);
    if (subfolder != ".") {
      if (!catalog::ValidateName(subfolder)) return Fail("category is not a portable folder name");
      auto made = makeFolderAt(options, export_dir->get(), subfolder, exported);
      if (!made) return Fail(made.error());
      struct stat st;
      if (::fstatat(export_dir->get(), subfolder.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISDIR(st.st_mode)) {
        return Fail("export subfolder " + Quote(subfolder) + " is unavailable");
      }
    }
    std::string published;
    auto copied = copyPhoto(ctx, export_dir->get(), subfolder, row, options, &published);
    if (copied && include_companions) {
      auto sidecar = copySidecar(ctx, export_dir->get(), subfolder, published, row, options);
      if (!sidecar) copied = Fail(sidecar.error());
    }
    if (copied && include_companions && !row.companion.empty()) {
      // The pair is one photo: a companion that cannot be copied fails it.
      auto companion = catalog::CompanionOf(store, ctx, row.id);
      // Named after the photo's copy, so that the pair stays a pair there.
      auto raw = companion
                     ? copyPhoto(ctx, export_dir->get(), subfolder, CompanionFile(row, *companion),
                                 options, nullptr, besideCopy(published, companion->name))
                     : Result<bool>(Fail(companion.error()));
      if (!raw) {
        copied = Fail(raw.error().Wrap(row.companion));
      } else if (*raw) {
        copied = true;  // something new was published
      }
    }
    if (!copied && copied.error().IsCancelled()) return Fail(copied.error());
    ++job.processed;
    if (copied && !*copied) ++already_there;
    if (!copied) {
      ++job.failed;
      job.detail = row.name + ": " + copied.error().message();
      if (copied.error().IsNoSpace()) {
        // Every later copy would fail the same way.
        progress();
        const int64_t made = job.processed - job.failed;
        return Fail(Error("the destination is full after " + std::to_string(made) + " of " +
                              std::to_string(job.total) + " copies (" + job.detail +
                              "); free some space, then resume the export",
                          ErrorKind::kNoSpace));
      }
    }
    progress();
  }
  if (job.failed > 0) {
    return Fail(std::to_string(job.failed) + " of " + std::to_string(job.total) +
                " copies failed. " + job.detail);
  }
  job.detail = "Copies ready in " + exported;
  if (already_there == job.total) {
    job.detail += "; nothing new was copied: every photo was already there";
  } else if (already_there > 0) {
    job.detail += "; " + std::to_string(already_there) + " of " + std::to_string(job.total) +
                  " were already there";
  }
  return Ok();
}

}  // namespace vellora::library
