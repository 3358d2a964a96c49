#pragma once

#include <cstdint>
#include <string>

#include "internal/base/cancel.h"
#include "internal/base/error.h"
#include "internal/media/reader.h"

namespace vellora::vision {

// What a streamed copy saw: how many bytes and their SHA-256 (lower case).
struct Streamed {
  int64_t bytes = 0;
  std::string sha256;
};

// Copies at most `limit` bytes from the source, through a reader bound to
// the context, into SHA-256 and (when `sink` >= 0) the file descriptor.
Result<Streamed> streamDigest(const Context& ctx, media::ByteSource& source, int64_t limit,
                              int sink = -1);

// Reads a whole document of at most `limit` bytes; more gives "document
// exceeds allowed size".
Result<std::string> readLimit(media::ByteSource& source, size_t limit);

}  // namespace vellora::vision
