/*
 * Copies selected photos into an export folder and gives each copy its final name only after its
 * bytes match the catalog's size and digest. Prepare turns the selection into a plan and a preview
 * without touching the disk. Run then sets up the folder, checks each planned row against the
 * catalog again, and passes it to copyPhoto, which writes a temporary file and hard-links it to a
 * free name. A row that cannot be copied is counted and the loop goes on, while cancellation or an
 * unusable folder ends the run.
 */
#include "internal/library/export.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/base/uuid.h"
#include "internal/catalog/definitions.h"
#include "internal/library/import.h"
#include "internal/media/original.h"
#include "internal/media/reader.h"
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
    // Must succeed before the copy is linked, so that the final name does not appear ahead of its
    // bytes on disk.
    if (::fsync(fd_.get()) != 0) return Fail(Error::FromErrno("flush", name_, errno));
    return fd_.Close(name_);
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
  out.preview.destination = out.plan.directory();
  for (auto& photo : *selected) {
    // Photos outside the requested IDs are passed over before the skipped count, which covers only
    // requested photos that cannot be exported.
    if (photo_ids && !listed.contains(photo.id)) continue;
    if (!photo.present || photo.status != catalog::kPhotoReady || photo.digest.empty()) {
      ++out.preview.skipped;
      continue;
    }
    ++out.preview.total;
    out.preview.bytes += photo.size;
    ++out.preview.folders[subfolderOf(out.plan, photo)];
    // The move comes last because the size and subfolder are read from the photo above.
    out.plan.rows.push_back(std::move(photo));
  }
  return out;
}

Status copyPhoto(const Context& ctx, int export_dir, std::string_view subfolder,
                 const catalog::Photo& photo, const ExportOptions& options) {
  const std::string name = publishedName(photo);
  const size_t dot = name.rfind('.');
  // Split at the last dot so that a number goes before the extension; a name without a dot simply
  // gets it at the end.
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string extension = dot == std::string::npos ? "" : name.substr(dot);

  auto folder = openFolderAt(export_dir, std::string(subfolder));
  if (!folder) return Fail(folder.error());
  auto original = media::OpenPhoto(photo.path);
  if (!original) return Fail(original.error());
  // A cheap check before any bytes are read; the digest comparison below catches changes it cannot
  // see.
  if (original->info.size != photo.size || original->info.modified != photo.modified) {
    return Fail("original changed; rescan it before export");
  }

  // Placed in the target folder because a hard link cannot cross file systems. Declared after the
  // folder handle, so it is destroyed first, while that descriptor is still open.
  TemporaryCopy temporary(folder->get(), ".vellora-" + NewUUID() + ".part");
  if (auto s = temporary.Create(); !s) return s;
  media::FdSource source(original->fd.get());
  auto copied = vision::streamDigest(ctx, source, photo.size + 1, temporary.fd());
  if (!copied) return Fail(copied.error());
  if (copied->bytes != photo.size || copied->sha256 != photo.digest)
    return Fail("original changed during copy");
  if (auto s = temporary.Finish(); !s) return s;

  // Linking fails with EEXIST on a taken name, where a rename would replace the file. A substitute
  // function must likewise return 0 or set errno.
  const LinkAt link =
      options.link ? options.link : [](int from_dir, const char* from, int to_dir, const char* to) {
        return ::linkat(from_dir, from, to_dir, to, 0);
      };
  for (int n = 0; n <= kCollisionNames; ++n) {
    if (auto s = ctx.Err(); !s) return s;
    const std::string candidate = n == 0 ? name : stem + "_" + std::to_string(n) + extension;
    if (link(folder->get(), temporary.name().c_str(), folder->get(), candidate.c_str()) == 0) {
      // The new name is an entry of the folder: flush the folder too.
      if (::fsync(folder->get()) != 0) return Fail(Error::FromErrno("flush", subfolder, errno));
      return Ok();
    }
    const int failure = errno;
    if (failure != EEXIST) {
      return Fail(Error::FromErrno("link", candidate, failure)
                      .Wrap("could not publish the verified copy (destination must support "
                            "same-folder hard links)"));
    }
    // A taken name with the same bytes counts as success, so repeating an export adds no
    // duplicates. Different content moves on to the next number.
    auto same = holdsCopy(ctx, folder->get(), candidate, photo);
    if (!same) return Fail(same.error());
    if (*same) return Ok();  // exported before
  }
  return Fail("too many conflicting files");
}

// Adds to the job's processed and failed counts without resetting them. Copies already published
// stay in place when a later row fails or the run is cancelled.
Status PreparedExport::Run(const Context& ctx, catalog::Store& store, catalog::Job& job,
                           const Progress& progress, const ExportOptions& options) const {
  if (rows.empty()) return Fail("no readable originals in this selection");
  const std::string exported = directory();
  for (const auto& row : rows) {
    // Every row is checked before anything is created, so a refused destination leaves no folder
    // behind.
    if (within(exported, row.path))
      return Fail("choose a destination outside the selected original locations");
  }
  char resolved[PATH_MAX];
  // The folder must equal its own resolved path, so a symbolic link in any component is refused.
  if (::realpath(folder.c_str(), resolved) == nullptr || folder != resolved) {
    return Fail("export folder is no longer available");
  }
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail("export folder is no longer available");
  UniqueFd destination(fd);

  auto registered = catalog::ExportPaths(store);
  if (!registered) return Fail(registered.error());
  // A registered export folder is reused. Otherwise mkdirat must create it, and an existing entry
  // of that name ends the run instead of being adopted.
  if (std::find(registered->begin(), registered->end(), exported) == registered->end()) {
    const std::string name(kExportFolder);
    if (::mkdirat(destination.get(), name.c_str(), 0700) != 0) {
      return Fail(Error::FromErrno("create", name, errno)
                      .Wrap("could not create a new " + name + " folder"));
    }
    // Without the removal, the next run would find an unregistered folder in its way and refuse
    // it.
    if (auto s = catalog::RegisterExport(store, exported); !s) {
      ::unlinkat(destination.get(), name.c_str(), AT_REMOVEDIR);
      return s;
    }
  }
  auto export_dir = openFolderAt(destination.get(), std::string(kExportFolder));
  if (!export_dir) return Fail("export destination is unavailable");

  job.total = int64_t(rows.size());
  progress();
  for (const auto& row : rows) {
    if (auto s = ctx.Err(); !s) return s;
    // Only cancellation ends the run here; any other lookup error counts as a changed source and
    // fails just this row.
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
      // EEXIST is expected, since an earlier row or export may have made the folder. The check
      // below then makes sure the entry is a real directory and not a link.
      if (::mkdirat(export_dir->get(), subfolder.c_str(), 0700) != 0 && errno != EEXIST) {
        return Fail(Error::FromErrno("create", subfolder, errno));
      }
      struct stat st;
      if (::fstatat(export_dir->get(), subfolder.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISDIR(st.st_mode)) {
        return Fail("export subfolder " + Quote(subfolder) + " is unavailable");
      }
    }
    auto copied = copyPhoto(ctx, export_dir->get(), subfolder, row, options);
    // Returns before the counters, so an interrupted row is not reported as processed.
    if (!copied && copied.error().IsCancelled()) return copied;
    ++job.processed;
    if (!copied) {
      ++job.failed;
      job.detail = row.name + ": " + copied.error().message();
    }
    progress();
  }
  // The detail holds only the latest failure, so with 2 of 10 failed the message gives both counts
  // but names one photo.
  if (job.failed > 0) {
    return Fail(std::to_string(job.failed) + " of " + std::to_string(job.total) +
                " copies failed. " + job.detail);
  }
  job.detail = "Copies ready in " + exported;
  return Ok();
}

}  // namespace vellora::library
