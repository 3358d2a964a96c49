#include "internal/library/import.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <set>
#include <tuple>

#include "internal/base/channel.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/base/uuid.h"
#include "internal/base/worker_pool.h"
#include "internal/library/companions.h"
#include "internal/media/decode_raw.h"
#include "internal/media/digest.h"
#include "internal/media/ingest.h"

namespace vellora::library {
namespace {

constexpr int kImportWorkers = 3;
constexpr char kOriginalChanged[] = "original changed; rescan source";
// Unchanged photos' links that need a change (moved within the source, or
// not present) are written in groups, one transaction each: a group lost to
// a crash is redone by the next scan, and a cancelled scan writes what it
// has. The walk's own fast path uses large groups, since every group
// rewrites the pages its links fall on. A link that needs no change is not
// written at all.
constexpr size_t kTouchGroup = 512;
constexpr size_t kFastTouchGroup = 50000;

bool SkippedFolderName(std::string_view name) {
  return name.starts_with('.') || name == "node_modules" || name == "__pycache__";
}

bool Excluded(const std::vector<std::string>& excluded, std::string_view path) {
  return std::any_of(excluded.begin(), excluded.end(),
                     [&](const std::string& e) { return within(e, path); });
}

// Whether this process may open a file of the walk for reading. The mode
// bits from the walk's status decide as the kernel would for a file without
// an access list; only a refusal is asked of the kernel itself (faccessat),
// which also knows access lists and capabilities (root reads everything). A
// rescan thus pays nothing for the files it may read. An access list that
// refuses what the mode bits allow is not seen here; the open of a later
// read still refuses such a file.
class ReadAccess {
 public:
  ReadAccess() : uid_(::geteuid()), gid_(::getegid()) {
    int n = ::getgroups(0, nullptr);
    if (n > 0) {
      groups_.resize(size_t(n));
      groups_.resize(size_t(std::max(0, ::getgroups(n, groups_.data()))));
    }
  }
  bool Readable(const struct stat& st, int folder_fd, const char* name) const {
    mode_t bit = S_IROTH;
    if (st.st_uid == uid_) {
      bit = S_IRUSR;
    } else if (st.st_gid == gid_ ||
               std::find(groups_.begin(), groups_.end(), st.st_gid) != groups_.end()) {
      bit = S_IRGRP;
    }
    if (st.st_mode & bit) return true;
    return ::faccessat(folder_fd, name, R_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
  }

 private:
  uid_t uid_;
  gid_t gid_;
  std::vector<gid_t> groups_;
};

struct Walk {
  const Context& ctx;
  const std::vector<std::string>& excluded;
  const DiscoverOptions& options;
  Discovery found;
  std::vector<std::pair<dev_t, ino_t>> ancestors;
  ReadAccess access;

  // Walks one folder below the source; an error stops the whole walk.
  Status Folder(const std::string& dir, bool is_source) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    DIR* stream = fd.valid() ? ::fdopendir(fd.get()) : nullptr;
    if (stream == nullptr) {
      if (is_source) return Fail(Error::FromErrno("open", dir, errno));
      ++found.unreadable;
      return Ok();
    }
    // The stream owns fd; a duplicate stays open for the files' status.
    UniqueFd dir_fd(::dup(fd.Release()));
    struct stat self {};
    ::fstat(::dirfd(stream), &self);
    struct Entry {
      std::string name;
      unsigned char type;
    };
    std::vector<Entry> entries;
    errno = 0;
    while (dirent* e = ::readdir(stream)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      entries.push_back({std::string(name), e->d_type});
    }
    bool listed = errno == 0;
    ::closedir(stream);
    if (!listed) {
      if (is_source) return Fail(Error::FromErrno("read", dir, errno));
      ++found.unreadable;
      return Ok();
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    std::map<std::string, std::string> companion_of;  // JPEG name → RAW name
    std::set<std::string> companions;
    if (options.include_raw) {
      std::vector<std::string> names;
      // Only files pair (a folder named like a photo does not).
      for (const auto& entry : entries) {
        if (entry.type == DT_REG || entry.type == DT_UNKNOWN) names.push_back(entry.name);
      }
      companion_of = PairedRaw(names);
      for (const auto& [jpeg, raw] : companion_of) companions.insert(raw);
    }
    ancestors.emplace_back(self.st_dev, self.st_ino);
    for (const auto& entry : entries) {
      if (auto s = ctx.Err(); !s) return s;
      std::string path = JoinPath(dir, entry.name);
      unsigned char type = entry.type;
      struct stat st {};
      if (type == DT_UNKNOWN || type == DT_DIR || type == DT_LNK) {
        if (::lstat(path.c_str(), &st) != 0) {
          ++found.unreadable;
          continue;
        }
        type = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISLNK(st.st_mode) ? DT_LNK
               : S_ISREG(st.st_mode) ? DT_REG
                                     : DT_UNKNOWN;
      }
      bool folder = type == DT_DIR;
      if (type == DT_LNK) {
        // A link to a folder is a folder reached through a link: never followed.
        struct stat target {};
        folder = ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
        if (!folder) continue;  // a link to a file is not a regular file
      }
      if (folder) {
        if (SkippedFolderName(entry.name) || Excluded(excluded, path)) continue;
        if (type == DT_LNK || std::find(ancestors.begin(), ancestors.end(),
                                        std::pair(st.st_dev, st.st_ino)) != ancestors.end()) {
          ++found.unreadable;  // a link, or a bind mount of a folder above
          continue;
        }
        if (auto s = Folder(path, false); !s) return s;
        continue;
      }
      if (type != DT_REG || entry.name.starts_with('.') ||
          !(media::Supported(entry.name) || (options.include_raw && media::IsRaw(entry.name)))) {
        continue;
      }
      if (companions.contains(entry.name)) continue;  // it goes with its JPEG
      if (found.files.size() == options.limit) return Fail(scanLimitMessage(options.limit));
      media::FileInfo info;
      // A file that can no longer be opened (its mode changed) must not pass
      // as unchanged, or its record would stay "ready" for a file we cannot read.
      if (::fstatat(dir_fd.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(st.st_mode) && access.Readable(st, dir_fd.get(), entry.name.c_str())) {
        info.size = st.st_size;
        info.modified = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
      } else {
        info.size = -1;  // vanished, replaced or closed to us since the listing: never "unchanged"
      }
      found.stats.push_back(info);
      if (auto paired = companion_of.find(entry.name); paired != companion_of.end()) {
        found.companions[path] = paired->second;
      }
      found.files.push_back(std::move(path));
    }
    ancestors.pop_back();
    return Ok();
  }
};

// Collects the links of unchanged photos and writes them in groups.
class TouchGroups {
 public:
  TouchGroups(catalog::Store& store, size_t group) : store_(store), group_(group) {}
  Status Add(const catalog::Link& link) {
    std::vector<catalog::Link> full;
    {
      std::lock_guard lock(mu_);
      pending_.push_back(link);
      if (pending_.size() < group_) return Ok();
      full.swap(pending_);
    }
    return Write(std::move(full));
  }
  Status Flush() {
    std::vector<catalog::Link> rest;
    {
      std::lock_guard lock(mu_);
      rest.swap(pending_);
    }
    return Write(std::move(rest));
  }

 private:
  // In key order, so each page of the links is written once per group.
  Status Write(std::vector<catalog::Link> links) {
    std::sort(links.begin(), links.end(), [](const catalog::Link& a, const catalog::Link& b) {
      return std::tie(a.root_id, a.photo_id) < std::tie(b.root_id, b.photo_id);
    });
    return catalog::TouchAll(store_, links);
  }
  catalog::Store& store_;
  const size_t group_;
  std::mutex mu_;
  std::vector<catalog::Link> pending_;
};

}  // namespace

std::map<std::string, std::string> PairedRaw(const std::vector<std::string>& names) {
  // The first of each in byte order, when a stem has several.
  std::map<std::string, std::string, std::less<>> jpeg_of, raw_of;
  for (const auto& name : names) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    const std::string ext = media::Extension(name), stem = name.substr(0, dot);
    if (ext == ".jpg" || ext == ".jpeg") {
      jpeg_of.try_emplace(stem, name);
    } else if (media::IsRaw(name)) {
      raw_of.try_emplace(stem, name);
    }
  }
  std::map<std::string, std::string> out;
  for (const auto& [stem, jpeg] : jpeg_of) {
    if (auto raw = raw_of.find(stem); raw != raw_of.end()) out[jpeg] = raw->second;
  }
  return out;
}

std::string scanLimitMessage(size_t limit) {
  return "select a smaller root (maximum " + GroupedDigits(limit) + " images per scan)";
}

std::optional<std::string_view> relativeTo(std::string_view folder, std::string_view path) {
  if (folder.empty() || !path.starts_with(folder)) return std::nullopt;
  std::string_view rest = path.substr(folder.size());
  if (!folder.ends_with('/')) {
    if (!rest.starts_with('/')) return std::nullopt;
    rest.remove_prefix(1);
  }
  if (rest.empty() || rest.starts_with('/') || !within(folder, path)) return std::nullopt;
  return rest;
}

bool within(std::string_view base, std::string_view target) {
  while (base.size() > 1 && base.ends_with('/')) base.remove_suffix(1);
  if (base.empty() || target.empty()) return false;
  if (target == base) return true;
  if (!target.starts_with(base)) return false;
  if (base == "/") return true;
  if (target[base.size()] != '/') return false;
  // The rest must stay inside: no ".." element climbing out.
  std::string_view rest = target.substr(base.size() + 1);
  int depth = 0;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

Result<Discovery> Discover(const Context& ctx, const catalog::Root& root,
                           const std::vector<std::string>& excluded,
                           const DiscoverOptions& options) {
  if (auto s = ctx.Err(); !s) return Fail(s.error());
  if (root.individual) {
    if (Excluded(excluded, root.path)) return Fail("this is an Vellora output location");
    // A RAW file is found only while RAW files are included, as in a folder.
    if (!options.include_raw && media::IsRaw(root.path)) return Discovery{};
    auto opened = media::OpenPhoto(root.path);
    if (!opened) return Fail(opened.error());
    return Discovery{.files = {root.path}, .unreadable = 0, .stats = {}};
  }
  char resolved[PATH_MAX];
  if (::realpath(root.path.c_str(), resolved) == nullptr || root.path != resolved) {
    return Fail("source folder is unavailable; locate it again");
  }
  struct stat st {};
  if (::stat(resolved, &st) != 0) return Fail(Error::FromErrno("stat", root.path, errno));
  if (!S_ISDIR(st.st_mode)) return Fail("source is no longer a folder");
  Walk walk{.ctx = ctx,
            .excluded = excluded,
            .options = options,
            .found = {},
            .ancestors = {},
            .access = {}};
  if (Excluded(excluded, root.path)) return walk.found;
  if (auto s = walk.Folder(root.path, true); !s) return Fail(s.error());
  return std::move(walk.found);
}

Result<catalog::Photo> importOne(const Context& ctx, catalog::Store& store,
                                 const catalog::Root& root, const std::string& path,
                                 const std::string& job_id, const ReadFile& read,
                                 const std::function<Status(const catalog::Link&)>& touch) {
  if (auto s = ctx.Err(); !s) return Fail(s.error());
  std::string relative;
  if (root.individual) {
    relative = BaseName(path);
  } else if (auto inside = relativeTo(root.path, path)) {
    relative = std::string(*inside);
  } else {
    return Fail("invalid source location");
  }
  auto existing = catalog::ByPath(store, path);
  if (!existing && !existing.error().IsNotFound()) return Fail(existing.error());
  catalog::Link link{.root_id = root.id, .photo_id = "", .relative = relative, .seen = job_id};
  if (existing) {
    auto opened = media::OpenPhoto(path);
    if (opened && opened->info.size == existing->size &&
        opened->info.modified == existing->modified && existing->status == catalog::kPhotoReady) {
      link.photo_id = existing->id;
      Status touched = touch ? touch(link) : catalog::Touch(store, link);
      if (!touched) return Fail(touched.error());
      existing->present = true;
      return std::move(*existing);
    }
  }
  catalog::Photo photo{.id = existing ? existing->id : NewUUID(),
                       .path = path,
                       .name = BaseName(path),
                       .status = std::string(catalog::kPhotoReady),
                       .present = true};
  media::IngestedOriginal ingested;
  Status made = media::Ingest(ctx, path, {.read = read}, ingested);
  photo.size = ingested.info.size;
  photo.modified = ingested.info.modified;
  photo.digest = std::move(ingested.digest);
  photo.metadata = std::move(ingested.metadata);
  std::string thumbnail = std::move(ingested.thumbnail);
  if (!made) {
    if (made.error().IsCancelled()) return Fail(made.error());
    photo.status = std::string(catalog::kPhotoUnreadable);
    photo.problem = made.error().message();
    thumbnail.clear();
  }
  link.photo_id = photo.id;
  if (auto s = catalog::SavePhoto(store, photo, link, thumbnail); !s) return Fail(s.error());
  return photo;
}

Status Import(const Context& ctx, catalog::Store& store, catalog::Job& job,
              const Progress& progress, const std::vector<catalog::Root>& sources,
              const ImportOptions& options) {
  auto excluded = catalog::ExportPaths(store);
  if (!excluded) return Fail(excluded.error());
  using Known = Result<std::shared_ptr<const catalog::KnownFileSet>>;
  struct Batch {
    catalog::Root root;
    std::vector<std::string> files;
    std::vector<media::FileInfo> stats;
    bool complete = false;
    Known known = {};
    std::map<std::string, std::string> companions = {};
  };
  // An unchanged file that the observer (if any) has nothing to add to
  // needs nothing but its link: the walk's status of the file against the
  // catalogued record, no worker.
  const auto fast = [&](const catalog::Root& root) {
    return (!options.observer || options.observed) && !root.individual;
  };
  std::vector<Batch> batches;
  // Why each source could not be walked, for the failure that says none
  // could: a permission problem is only seen there.
  std::vector<std::string> reasons;
  for (const auto& root : sources) {
    job.detail = "Scanning " + BaseName(root.path);
    progress();
    // The catalog's side is read while the folder is walked.
    Known known = nullptr;
    WorkerPool reader(fast(root) ? 1 : 0,
                      [&](int) { known = catalog::KnownFiles(store, root.path, root.id); });
    auto found = Discover(ctx, root, *excluded, options.discover);
    reader.Wait();
    if (auto s = ctx.Err(); !s) return s;
    if (!found) {
      ++job.failed;
      job.detail = found.error().message();
      reasons.push_back(job.detail.find(root.path) != std::string::npos
                            ? job.detail
                            : root.path + ": " + job.detail);
      continue;
    }
    job.total += int64_t(found->files.size());
    job.failed += found->unreadable;
    if (!known) return Fail(known.error());
    batches.push_back({root, std::move(found->files), std::move(found->stats),
                       found->unreadable == 0, std::move(known), std::move(found->companions)});
  }
  progress();
  if (batches.empty()) {
    std::string message = "none of the selected sources is available";
    for (size_t i = 0; i < reasons.size(); ++i) message += (i == 0 ? ": " : "; ") + reasons[i];
    return Fail(message);
  }

  for (const auto& batch : batches) {
    TouchGroups touches(store, kTouchGroup);
    TouchGroups unchanged(store, kFastTouchGroup);
    catalog::ConfirmedLinks confirmed;
    std::string reading = "Reading " + BaseName(batch.root.path);
    // Counts one file's outcome (on the job's thread only).
    auto count = [&](const Status& outcome) {
      ++job.processed;
      if (!outcome) {
        ++job.failed;
        job.detail = outcome.error().message();
      } else if (job.failed == 0) {
        job.detail = reading;
      }
      progress();
    };
    if (!batch.root.individual) {
      if (auto s = KeepPairRecords(ctx, store, batch.root.path, batch.files, batch.companions);
          !s) {
        return s;
      }
    }
    std::vector<std::string> to_read;
    if (fast(batch.root)) {
      const auto& known = *batch.known;
      confirmed.assign(known->size(), false);
      size_t next = 0;  // the walk lists paths in about the set's order
      for (size_t i = 0; i < batch.files.size(); ++i) {
        const std::string& path = batch.files[i];
        auto file = known->Find(path, next);
        if (!file || !file->ready || file->size != batch.stats[i].size ||
            file->modified != batch.stats[i].modified ||
            (options.observer && !options.observed(file->id))) {
          to_read.push_back(path);
          continue;
        }
        if (auto s = ctx.Err(); !s) break;
        auto inside = relativeTo(batch.root.path, path);
        if (!inside) {
          to_read.push_back(path);  // importOne gives it its failure
          continue;
        }
        std::string_view relative = *inside;
        Status touched = Ok();
        if (file->link != 0 && file->present && file->relative == relative) {
          confirmed[file->row] = true;
        } else {
          touched = unchanged.Add({.root_id = batch.root.id,
                                   .photo_id = std::string(file->id),
                                   .relative = std::string(relative),
                                   .seen = job.id});
        }
        count(touched);
      }
    } else {
      to_read = batch.files;
    }
    Channel<std::string> paths;
    Channel<Status> outcomes;
    WorkerPool feeder(
        1,
        [&](int) {
          for (const auto& path : to_read) {
            if (ctx.Done() || !paths.Send(path)) break;
          }
        },
        [&] { paths.Close(); });
    WorkerPool workers(
        kImportWorkers,
        [&](int) {
          while (auto path = paths.Receive()) {
            Status outcome = Ok();
            auto photo = importOne(ctx, store, batch.root, *path, job.id, options.read,
                                   [&](const catalog::Link& link) { return touches.Add(link); });
            // A file's failure names the file: the job's detail shows one
            // failure, and "image: unknown format" alone says not which.
            if (!photo) {
              outcome = photo.error().IsCancelled() ? Fail(photo.error())
                                                    : Fail(photo.error().Wrap(BaseName(*path)));
            } else if (photo->status == catalog::kPhotoReady && options.observer) {
              outcome = options.observer(ctx, *photo);
              if (!outcome && !outcome.error().IsCancelled()) {
                outcome = Fail(outcome.error().Wrap(photo->name));
              }
            } else if (photo->status == catalog::kPhotoUnreadable) {
              outcome = Fail(Error(photo->problem).Wrap(photo->name));
            }
            outcomes.Send(std::move(outcome));
          }
        },
        [&] { outcomes.Close(); });
    while (auto outcome = outcomes.Receive()) count(*outcome);
    paths.Close();             // releases the feeder if the workers stopped early
    std::exception_ptr broke;  // a worker's; the runner ends the job "failed" with it
    try {
      feeder.Wait();
      workers.Wait();
    } catch (...) {
      broke = std::current_exception();
    }
    // Whatever happened, the links refreshed so far are kept.
    Status flushed = JoinStatus({unchanged.Flush(), touches.Flush()});
    if (broke) std::rethrow_exception(broke);
    if (auto s = ctx.Err(); !s) return s;
    if (!flushed) return flushed;
    if (!batch.root.individual) {
      std::vector<std::string> problems;
      if (auto s = RecordCompanions(ctx, store, batch.root.path, batch.companions, batch.complete,
                                    problems);
          !s) {
        return s;
      }
      job.failed += int64_t(problems.size());
      if (!problems.empty()) job.detail = problems.back();
    }
    if (batch.complete) {
      Status finished = fast(batch.root) ? catalog::FinishScan(store, batch.root.id, job.id,
                                                               **batch.known, confirmed)
                                         : catalog::FinishRoot(store, batch.root.id, job.id);
      if (!finished) return finished;
    }
  }
  if (job.failed == 0) job.detail = "Photo inventory updated";
  return Ok();
}

Status Relink(const Context& ctx, catalog::Store& store, std::string_view root_id,
              const std::string& new_path) {
  auto roots = catalog::Roots(store, ctx);
  if (!roots) return Fail(roots.error());
  auto it = std::find_if(roots->begin(), roots->end(),
                         [&](const catalog::Root& r) { return r.id == root_id; });
  if (it == roots->end()) return Fail("source is no longer registered");
  // The source is known already: a RAW file moves like any photo.
  auto target = catalog::RecognizePath(new_path, true);
  if (!target) return Fail(target.error());
  if (target->individual != it->individual) return Fail("select the same type of source");
  auto entries = catalog::RelinkEntries(store, root_id);
  if (!entries) return Fail(entries.error());
  std::map<std::string, std::string> moves;
  for (const auto& entry : *entries) {
    if (auto s = ctx.Err(); !s) return s;
    std::string path;
    if (it->individual) {
      path = target->path;
    } else {
      if (entry.relative.empty() || entry.relative.starts_with('/') ||
          !within(target->path, JoinPath(target->path, entry.relative))) {
        return Fail("invalid recorded path");
      }
      path = JoinPath(target->path, entry.relative);
    }
    // Only the bytes are compared: nothing is decoded.
    media::IngestedOriginal file;
    Status verified = Ok();
    if (!entry.digest.empty()) {
      verified =
          media::Ingest(ctx, path, {.thumbnail_edge = 0, .expected_digest = entry.digest}, file);
      if (!verified && verified.error().IsCancelled()) return verified;
    }
    if (entry.digest.empty() || !verified) {
      return Fail("could not verify " + Quote(entry.relative) + " in the replacement source");
    }
    moves[entry.id] = path;
  }
  catalog::Root moved = *it;
  moved.path = target->path;
  return catalog::Relink(store, moved, moves);
}

Result<std::string> ReadOriginal(const Context& ctx, const catalog::Photo& photo) {
  auto bytes = media::Read(ctx, photo.path);
  if (!bytes) return Fail(bytes.error());
  if (media::SHA(*bytes) != photo.digest) return Fail(kOriginalChanged);
  return std::move(*bytes);
}

Result<media::Decoded> Original(const Context& ctx, const catalog::Photo& photo,
                                const media::DecodeOptions& options) {
  media::IngestedOriginal ingested;
  if (auto s =
          media::Ingest(ctx, photo.path, OriginalIngest(photo, options.preview_edge), ingested);
      !s) {
    return Fail(s.error());
  }
  return std::move(*ingested.picture);
}

media::IngestOptions OriginalIngest(const catalog::Photo& photo, int decode_edge) {
  return {.thumbnail_edge = 0,
          .keep_picture = true,
          .decode_edge = decode_edge,
          .expected_digest = photo.digest,
          .mismatch = kOriginalChanged};
}

}  // namespace vellora::library
