#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/cancel.h"
#include "internal/base/error.h"

namespace vellora::media {

// ByteSource is anything bytes are read from: a file, a transfer, a ZIP member.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to size bytes; 0 means the end.
  virtual Result<size_t> Read(void* buffer, size_t size) = 0;
};

// A source over an open file descriptor it does not own.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Result<size_t> Read(void* buffer, size_t size) override;

 private:
  int fd_;
};

// A source over bytes in memory that it does not own.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  Result<size_t> Read(void* buffer, size_t size) override;

 private:
  std::string_view bytes_;
};

// Reader ties a source to a cancellation: every Read first answers the
// context's error once it has ended. It owns neither. Every long copy of
// file data runs through one. One thread at a time.
class Reader {
 public:
  Reader(const Context& ctx, ByteSource& source) : ctx_(ctx), source_(source) {}
  const Context& context() const { return ctx_; }
  Result<size_t> Read(void* buffer, size_t size);

 private:
  const Context& ctx_;
  ByteSource& source_;
};

// Reads until the end or until `limit` bytes have been read, whichever
// comes first; `expected` reserves the buffer.
Result<std::string> ReadUpTo(Reader& reader, size_t limit, size_t expected = 0);

}  // namespace vellora::media
