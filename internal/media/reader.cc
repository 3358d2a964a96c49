#include "internal/media/reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vellora::media {

Result<size_t> FdSource::Read(void* buffer, size_t size) {
  while (true) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return size_t(n);
    if (errno != EINTR) return Fail(Error::FromErrno("read", "", errno));
  }
}

Result<size_t> MemorySource::Read(void* buffer, size_t size) {
  const size_t n = std::min(size, bytes_.size());
  std::copy_n(bytes_.data(), n, static_cast<char*>(buffer));
  bytes_.remove_prefix(n);
  return n;
}

Result<size_t> Reader::Read(void* buffer, size_t size) {
  if (auto s = ctx_.Err(); !s) return Fail(s.error());
  return source_.Read(buffer, size);
}

Result<std::string> ReadUpTo(Reader& reader, size_t limit, size_t expected) {
  constexpr size_t kChunk = 1 << 20;
  std::string out;
  out.reserve(std::min(expected, limit));
  while (out.size() < limit) {
    size_t want = std::min(kChunk, limit - out.size());
    size_t at = out.size();
    out.resize(at + want);
    auto n = reader.Read(out.data() + at, want);
    if (!n) return Fail(n.error());
    out.resize(at + *n);
    if (*n == 0) break;
  }
  return out;
}

}  // namespace vellora::media
