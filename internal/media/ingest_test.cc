#include "internal/media/ingest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "internal/base/test_dir.h"
#include "internal/media/digest.h"
#include "internal/media/preview.h"
#include "internal/media/test_images.h"

namespace vellora::media {
namespace {

std::string Photo(int width, int height) {
  std::vector<uint8_t> rgb(size_t(width) * height * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 7);
  return testing::EncodeJpeg(width, height, rgb);
}

// What each way of taking a file in gives: the digest always (once read),
// metadata and a thumbnail when one is made, the picture when kept, and a
// refusal before decoding when the bytes are not the expected ones.
TEST(IngestTest, GivesWhatTheOptionsAskFor) {
  TestDir dir;
  const std::string path = dir / "a.jpg", bytes = Photo(1200, 800);
  std::ofstream(path, std::ios::binary) << bytes;
  const std::string digest = SHA(bytes), other = SHA("other");
  struct Case {
    const char* name;
    IngestOptions options;
    std::string error;  // empty: succeeds
    bool thumbnail, picture;
    int picture_long_side;
  } cases[] = {
      {"import", {}, "", true, false, 0},
      {"digest only", {.thumbnail_edge = 0}, "", false, false, 0},
      {"picture for a model",
       {.thumbnail_edge = 0, .keep_picture = true, .decode_edge = 224},
       "",
       false,
       true,
       450},
      {"full picture", {.thumbnail_edge = 0, .keep_picture = true}, "", false, true, 1200},
      {"checked and kept",
       {.keep_picture = true, .decode_edge = 224, .expected_digest = digest},
       "",
       true,
       true,
       450},
      {"other bytes",
       {.keep_picture = true, .expected_digest = other, .mismatch = "original changed"},
       "original changed",
       false,
       false,
       0},
      {"no digest recorded",
       {.expected_digest = "", .mismatch = "original changed"},
       "original changed",
       false,
       false,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IngestedOriginal out;
    Status s = Ingest(Context(), path, c.options, out);
    EXPECT_EQ(s ? "" : s.error().message(), c.error);
    EXPECT_EQ(out.info.size, int64_t(bytes.size()));
    EXPECT_EQ(out.digest, digest);
    EXPECT_EQ(!out.thumbnail.empty(), c.thumbnail);
    EXPECT_EQ(out.picture.has_value(), c.picture);
    const bool decoded = s && (c.thumbnail || c.picture);
    EXPECT_EQ(out.metadata.width, decoded ? 1200 : 0);
    EXPECT_EQ(out.metadata.height, decoded ? 800 : 0);
    if (c.thumbnail) {
      auto thumb = Decode(out.thumbnail, "t.jpg");
      ASSERT_TRUE(thumb);
      EXPECT_EQ(thumb->image.Width(), kThumbnailEdge);
    }
    if (out.picture) {
      EXPECT_EQ(out.picture->image.Width(), c.picture_long_side);
    }
  }
}

// A file that cannot be read leaves the digest empty; one that does not
// decode keeps its digest, for the record of an unreadable photo.
TEST(IngestTest, AFailureKeepsWhatWasLearntBeforeIt) {
  TestDir dir;
  const std::string broken = dir / "broken.jpg";
  std::ofstream(broken, std::ios::binary) << "not a picture";
  IngestedOriginal out;
  Status s = Ingest(Context(), broken, {}, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "image: unknown format");
  EXPECT_EQ(out.digest, SHA("not a picture"));
  EXPECT_EQ(out.info.size, 13);

  IngestedOriginal missing;
  ASSERT_FALSE(Ingest(Context(), dir / "missing.jpg", {}, missing));
  EXPECT_TRUE(missing.digest.empty());

  CancelScope scope;
  scope.Cancel();
  IngestedOriginal cancelled;
  Status stopped = Ingest(scope.context(), broken, {}, cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().IsCancelled());
}

}  // namespace
}  // namespace vellora::media
