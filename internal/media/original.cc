/*
 * Opens and reads original photos while making sure that the file checked is the file read.
 * Opening compares the path's identity before and after the open, and the resulting descriptor
 * carries the size and modification time seen then. Reading pulls the bytes through a cancellable
 * reader and compares them and a fresh fstat with that record, so a file altered midway gives an
 * error instead of mixed content.
 */
#include "internal/media/original.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "internal/media/reader.h"

namespace vellora::media {
namespace {

constexpr char kUnavailable[] = "original is unavailable or is not a regular file";
constexpr char kRelink[] = "original location has changed; relink it first";
constexpr char kChangedOpening[] = "original changed while opening";
constexpr char kChangedReading[] = "original changed during read";

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.size = st.st_size;
  // Widened before multiplying so the product is 64-bit: 12345 s and 678 ns give 12345000000678.
  info.modified = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  info.device = st.st_dev;
  info.inode = st.st_ino;
  return info;
}

}  // namespace

std::string Extension(std::string_view name) {
  // Both separators count, so "folder.jpg\file" has the last element "file" and no extension.
  size_t sep = name.find_last_of("/\\");
  std::string_view last = sep == std::string_view::npos ? name : name.substr(sep + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(last.substr(dot));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  }
  return ext;
}

bool Supported(std::string_view name) {
  std::string ext = Extension(name);
  for (std::string_view known :
       {".jpg", ".jpeg", ".png", ".gif", ".bmp", ".tif", ".tiff", ".webp", ".heic", ".heif"}) {
    if (ext == known) return true;
  }
  return false;
}

Result<OpenedPhoto> OpenPhoto(const std::string& path) { return openPhoto(path, nullptr); }

Result<OpenedPhoto> openPhoto(const std::string& path, const std::function<void()>& before_open) {
  struct stat before;
  // lstat does not follow a link at the end of the path, so such a link fails the regular-file
  // test here.
  if (::lstat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return Fail(kUnavailable);

  // realpath allocates its result with malloc, hence the free deleter. Its answer is absolute and
  // free of links and "..", so a relative path is refused by the comparison as well.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  // Linux names are case-sensitive, so the resolved path must be the same text.
  if (!resolved || path != resolved.get()) return Fail(kRelink);

  if (before_open) before_open();
  // Whoever can write into a source folder can put a named pipe where the
  // file was checked; a blocking open would wait for its writer forever, so
  // the open does not block and the identity check below refuses the swap.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  // A link swapped in at the end of the path lands here, because O_NOFOLLOW makes the open fail.
  if (!fd.valid()) return Fail(Error::FromErrno("open", path, errno));

  struct stat after;
  if (::fstat(fd.get(), &after) != 0 || after.st_dev != before.st_dev ||
      after.st_ino != before.st_ino || !S_ISREG(after.st_mode)) {
    return Fail(kChangedOpening);
  }
  // Non-blocking mode was only needed for the open; it is cleared once the descriptor is known to
  // be the checked file.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Fail(Error::FromErrno("fcntl", path, errno));
  }
  return OpenedPhoto{std::move(fd), InfoOf(after)};
}

Result<std::string> readOpened(const Context& ctx, const OpenedPhoto& photo, ByteSource& source) {
  if (photo.info.size > kReadLimit) return Fail("image exceeds 128 MiB");
  Reader reader(ctx, source);
  // One byte beyond the limit lets growth show: a file of exactly 134217728 bytes that gains more
  // yields 134217729 and fails the size comparison.
  auto bytes = ReadUpTo(reader, size_t(kReadLimit) + 1, size_t(photo.info.size));
  if (!bytes) return Fail(bytes.error());
  struct stat after;
  // The byte count catches growth and truncation; the modification time catches a rewrite that
  // keeps the size.
  if (::fstat(photo.fd.get(), &after) != 0 || int64_t(bytes->size()) != photo.info.size ||
      InfoOf(after).modified != photo.info.modified) {
    return Fail(kChangedReading);
  }
  return bytes;
}

Result<std::string> Read(const Context& ctx, const std::string& path, FileInfo* info) {
  auto opened = OpenPhoto(path);
  if (!opened) return Fail(opened.error());
  if (info) *info = opened->info;
  // The source borrows the descriptor, so `opened` must outlive the read.
  FdSource source(opened->fd.get());
  return readOpened(ctx, *opened, source);
}

}  // namespace vellora::media
