#include "internal/media/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace vellora::media {
namespace {

// Bytes handed out at most `piece` at a time, as a pipe or a slow file may.
class PieceSource final : public ByteSource {
 public:
  PieceSource(std::string_view bytes, size_t piece) : bytes_(bytes), piece_(piece) {}
  Result<size_t> Read(void* buffer, size_t size) override {
    const size_t n = std::min({size, piece_, bytes_.size()});
    std::copy_n(bytes_.data(), n, static_cast<char*>(buffer));
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
  size_t piece_;
};

// Whatever the expected size says and however the source hands its bytes
// out, the result is the source's bytes up to the limit.
TEST(ReaderTest, ReadsEveryByteUpToTheLimit) {
  std::string content(3 * (1 << 20) + 12345, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 31 + i / 7);
  const size_t size = content.size();
  struct Case {
    const char* name;
    size_t expected, limit, piece;
  } cases[] = {
      {"as expected", size, size + 1, size},
      {"in short pieces", size, size + 1, 4093},
      {"larger than expected", size / 3, size + 1, 1 << 20},
      {"smaller than expected", size + 5000, size + 10000, 1 << 20},
      {"nothing expected", 0, size + 1, 65536},
      {"cut at the limit", size, size / 2, 1 << 20},
      {"cut at the limit, nothing expected", 0, 1000, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PieceSource source(content, c.piece);
    const Context ctx;
    Reader reader(ctx, source);
    auto bytes = ReadUpTo(reader, c.limit, c.expected);
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(*bytes == content.substr(0, std::min(c.limit, size)));
  }
}

TEST(ReaderTest, AnEndedContextStopsTheRead) {
  const std::string content(1000, 'x');
  PieceSource source(content, 100);
  CancelScope scope;
  scope.Cancel();
  Reader reader(scope.context(), source);
  auto bytes = ReadUpTo(reader, 2000, 1000);
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(bytes.error().IsCancelled());
}

}  // namespace
}  // namespace vellora::media
