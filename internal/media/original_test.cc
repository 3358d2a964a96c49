/*
 * Exercises opening and reading originals against real files in a temporary directory: names, the
 * size limit, links, pipes, cancellation and changes made at awkward moments. Races are made
 * repeatable instead of timed: the hook of openPhoto swaps a file between check and open, and a
 * wrapping byte source alters the file between two reads. Expected messages are compared as full
 * text, so rewording one in the code means changing it here too. The SHA-256 helper is checked at
 * the end.
 */
#include "internal/media/original.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "internal/base/test_dir.h"
#include "internal/media/digest.h"
#include "internal/media/reader.h"

namespace vellora::media {
namespace {

// The temporary stream closes at the end of the statement, so the content is flushed before the
// function returns.
void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Extending with ftruncate gives the file its length without writing data, which keeps the 128 MiB
// cases cheap. The ASSERT macros return from the function they stand in, so this helper has to be
// void.
void MakeSparse(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

TEST(OriginalTest, SupportedNames) {
  struct Case {
    const char* name;
    bool supported;
  } cases[] = {
      {"IMG.JPG", true},
      {"a.Tiff", true},
      {"b.HEIF", true},
      {"x.jpeg", true},
      {"x.png", true},
      {"x.gif", true},
      {"x.bmp", true},
      {"x.tif", true},
      {"x.webp", true},
      {"x.heic", true},
      {"/p/q/r.jpg", true},
      {"c.jfif", false},
      {"d.png.txt", false},
      {"folder.jpg\\file", false},
      {"folder.jpg/file", false},
      {"noextension", false},
      {"", false},
      {".jpg", true},
  };
  for (const Case& c : cases) EXPECT_EQ(Supported(c.name), c.supported) << c.name;
}

// The limit is inclusive. The larger file is refused on its recorded size, and its info is still
// filled because Read stores it before reading.
TEST(OriginalTest, ReadsUpTo128MiBAndRefusesOneByteMoreBeforeReading) {
  TestDir dir;
  std::string exact = dir / "exact.jpg", over = dir / "over.jpg";
  MakeSparse(exact, kReadLimit);
  MakeSparse(over, kReadLimit + 1);
  FileInfo info;
  auto bytes = Read(Context(), exact, &info);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(int64_t(bytes->size()), kReadLimit);
  EXPECT_EQ(info.size, kReadLimit);

  FileInfo over_info;
  auto refused = Read(Context(), over, &over_info);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "image exceeds 128 MiB");
  EXPECT_EQ(over_info.size, kReadLimit + 1);  // known although the read failed
}

// Changes the file after handing out the first chunk.
class ChangingSource final : public ByteSource {
 public:
  ChangingSource(int fd, std::string path, bool grow)
      : file_(fd), path_(std::move(path)), grow_(grow) {}
  Result<size_t> Read(void* buffer, size_t size) override {
    // Chunks of at most 4 bytes leave 12 of the 16 unread when the change happens, so it falls in
    // the middle of the read.
    auto n = file_.Read(buffer, std::min<size_t>(size, 4));
    if (!changed_) {
      changed_ = true;
      if (grow_) {
        std::ofstream(path_, std::ios::app) << "more";
      } else {
        // Leaves the access time alone and sets an old modification time. The size stays 16, so
        // only the time comparison can notice this variant.
        struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
        ::utimensat(AT_FDCWD, path_.c_str(), times, 0);
      }
    }
    return n;
  }

 private:
  FdSource file_;
  std::string path_;
  bool grow_;
  bool changed_ = false;
};

TEST(OriginalTest, FileThatChangesDuringTheReadIsRefused) {
  TestDir dir;
  // Growing appends 4 bytes, so 20 arrive where 16 were recorded. WriteFile truncates, so the
  // second round starts from the original content again.
  for (bool grow : {true, false}) {
    std::string path = dir / "photo.jpg";
    WriteFile(path, "0123456789abcdef");
    auto photo = OpenPhoto(path);
    ASSERT_TRUE(photo);
    ChangingSource source(photo->fd.get(), path, grow);
    auto bytes = readOpened(Context(), *photo, source);
    ASSERT_FALSE(bytes) << "grow=" << grow;
    EXPECT_EQ(bytes.error().message(), "original changed during read");
  }
}

TEST(OriginalTest, OnlyTheSameRegularFileAtThisPathIsOpened) {
  TestDir dir;
  ASSERT_EQ(::mkdir((dir / "real").c_str(), 0700), 0);
  WriteFile(dir / "real/a.jpg", "x");
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "linked").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "real/a.jpg").c_str(), (dir / "final.jpg").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
  // The two links fail at different steps: lstat sees the final link itself, but passes through
  // the linked directory to a regular file, which only the resolved path gives away. The ".." case
  // names the right file in a different spelling and is refused for that.
  struct Case {
    std::string path;
    const char* message;  // nullptr: opens
  } cases[] = {
      {dir / "real/a.jpg", nullptr},
      {dir / "linked/a.jpg", "original location has changed; relink it first"},
      {dir / "final.jpg", "original is unavailable or is not a regular file"},
      {dir / "real", "original is unavailable or is not a regular file"},
      {dir / "missing.jpg", "original is unavailable or is not a regular file"},
      {dir / "pipe.jpg", "original is unavailable or is not a regular file"},
      {dir / "real/../real/a.jpg", "original location has changed; relink it first"},
  };
  for (const Case& c : cases) {
    auto photo = OpenPhoto(c.path);
    if (!c.message) {
      EXPECT_TRUE(photo) << c.path;
    } else {
      ASSERT_FALSE(photo) << c.path;
      EXPECT_EQ(photo.error().message(), c.message) << c.path;
    }
  }
}

TEST(OriginalTest, APipeSwappedInAfterTheChecksIsRefusedWithoutBlocking) {
  TestDir dir;
  std::string path = dir / "a.jpg";
  WriteFile(path, "x");
  // The pipe is created in the same directory so that rename can replace the photo in one step.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // Nobody ever writes to the pipe: a blocking open would wait forever.
  auto photo =
      openPhoto(path, [&] { ASSERT_EQ(::rename((dir / "pipe").c_str(), path.c_str()), 0); });
  ASSERT_FALSE(photo);
  // This message shows that the open itself succeeded and the identity check made the refusal; a
  // failed open would report its errno instead.
  EXPECT_EQ(photo.error().message(), "original changed while opening");

  // A file that stays put is opened for blocking reads as usual.
  WriteFile(dir / "b.jpg", "y");
  auto kept = openPhoto(dir / "b.jpg", [] {});
  ASSERT_TRUE(kept) << kept.error().message();
  // Checks that the flag used for the open was removed from the descriptor handed out.
  EXPECT_EQ(::fcntl(kept->fd.get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(OriginalTest, CancelledReadReturnsTheContextError) {
  TestDir dir;
  WriteFile(dir / "a.jpg", "data");
  CancelScope scope;
  // Cancelled before the call: the file still opens, and the reader reports the cancellation ahead
  // of its first read.
  scope.Cancel();
  auto bytes = Read(scope.context(), dir / "a.jpg");
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(bytes.error().IsCancelled());
}

TEST(OriginalTest, DigestIsLowerCaseHexSha256) {
  EXPECT_EQ(SHA("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Feeding the same bytes in two pieces must give the same digest as feeding them at once.
  Sha256 pieces;
  pieces.Update("a");
  pieces.Update("bc");
  EXPECT_EQ(pieces.Finish(), SHA("abc"));
}

}  // namespace
}  // namespace vellora::media
