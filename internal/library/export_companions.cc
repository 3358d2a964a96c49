// The companions an export carries along beside a photo's copy: its XMP
// sidecar, named after the published copy.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/files.h"
#include "internal/base/uuid.h"
#include "internal/library/export.h"
#include "internal/media/digest.h"
#include "internal/media/reader.h"
#include "internal/media/xmp.h"
#include "internal/vision/copy.h"

namespace vellora::library {

Result<bool> copySidecar(const Context& ctx, int export_dir, std::string_view subfolder,
                         std::string_view published, const catalog::Photo& photo,
                         const ExportOptions& options) {
  const std::string source = media::SidecarPath(photo.path);
  auto bytes = media::ReadSidecar(ctx, source);
  if (!bytes) {
    if (bytes.error().IsNotFound()) return false;
    return Fail(bytes.error());
  }
  const std::string digest = media::SHA(*bytes);
  const auto dot = published.rfind('.');
  const std::string name =
      std::string(dot == std::string_view::npos ? published : published.substr(0, dot)) + ".xmp";

  int opened = ::openat(export_dir, std::string(subfolder).c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (opened < 0) return Fail(Error::FromErrno("open", subfolder, errno));
  UniqueFd folder(opened);
  const std::string temporary = ".vellora-" + NewUUID() + ".part";
  int fd = ::openat(folder.get(), temporary.c_str(),
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno("create", name, errno));
  UniqueFd file(fd);
  struct Remove {
    int dir;
    const std::string& name;
    bool armed = true;
    ~Remove() {
      if (armed) ::unlinkat(dir, name.c_str(), 0);
    }
  } remove{folder.get(), temporary};
  if (auto s = WriteAll(file.get(), *bytes, name); !s) return Fail(s.error());
  if (::fsync(file.get()) != 0) return Fail(Error::FromErrno("flush", name, errno));
  // The copy is read back from the disk and must be the sidecar as read.
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return Fail(Error::FromErrno("seek", name, errno));
  media::FdSource written(file.get());
  auto seen = vision::streamDigest(ctx, written, int64_t(bytes->size()) + 1);
  if (!seen) return Fail(seen.error());
  if (seen->bytes != int64_t(bytes->size()) || seen->sha256 != digest) {
    return Fail(name + ": the copy of the sidecar does not match it");
  }
  if (auto s = file.Close(name); !s) return Fail(s.error());
  // An earlier export's copy of the sidecar is replaced: the keywords may
  // have changed since, and the export folder is the program's own.
  if (::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) {
    return Fail(Error::FromErrno("rename", name, errno));
  }
  remove.armed = false;
  int flushed = options.flush ? options.flush(folder.get()) : ::fsync(folder.get());
  if (flushed != 0) return Fail(Error::FromErrno("flush", subfolder, errno));
  return true;
}

}  // namespace vellora::library
