/*
 * Drains a byte source through a context-bound reader under a byte limit. streamDigest stops
 * quietly at the limit and reports what it saw, while readLimit treats a longer source as an
 * error.
 */
#include "internal/vision/copy.h"

#include <algorithm>

#include "internal/base/files.h"
#include "internal/media/digest.h"

namespace vellora::vision {

Result<Streamed> streamDigest(const Context& ctx, media::ByteSource& source, int64_t limit,
                              int sink) {
  media::Reader reader(ctx, source);
  media::Sha256 hash;
  std::string buffer(1 << 20, '\0');
  Streamed out;
  while (out.bytes < limit) {
    // Never asks past the limit: with 1,500,000 and full reads, the requests are 1,048,576 and
    // then 451,424 bytes.
    size_t want = size_t(std::min<int64_t>(int64_t(buffer.size()), limit - out.bytes));
    auto n = reader.Read(buffer.data(), want);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    std::string_view piece(buffer.data(), *n);
    hash.Update(piece);
    out.bytes += int64_t(*n);
    if (sink >= 0) {
      if (auto s = WriteAll(sink, piece); !s) return Fail(s.error());
    }
  }
  out.sha256 = hash.Finish();
  return out;
}

Result<std::string> readLimit(media::ByteSource& source, size_t limit) {
  Context background;
  media::Reader reader(background, source);
  // The one extra byte tells a document that is too long from one that fits exactly.
  auto bytes = media::ReadUpTo(reader, limit + 1);
  if (!bytes) return Fail(bytes.error());
  if (bytes->size() > limit) return Fail("document exceeds allowed size");
  return bytes;
}

}  // namespace vellora::vision
