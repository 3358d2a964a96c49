#include "internal/media/reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vellora::media {

Result<size_t> FdSource::Read(void* buffer, size_t size) {
  while (true) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return size_t(n);
    // A signal that interrupts the call is no failure, so the read is tried again.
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
  // Room for the expected bytes and one more, so that the read that finds
  // the end needs no larger buffer, and what was read is never copied over.
  if (expected > 0) out.reserve(std::min(expected + 1, limit));
  while (out.size() < limit) {
    const size_t at = out.size();
    size_t want = std::min(kChunk, limit - at);
    if (expected > 0 && out.capacity() > at) want = std::min(want, out.capacity() - at);
    Result<size_t> n = size_t(0);
    // Read straight into the string's memory, without zeroing it first.
    out.resize_and_overwrite(at + want, [&](char* data, size_t) {
      n = reader.Read(data + at, want);
      return at + (n ? *n : 0);
    });
    if (!n) return Fail(n.error());
    if (*n == 0) break;
  }
  return out;
}

}  // namespace vellora::media
