/*
 * Checks the file helpers against real files, links, pipes and devices in a temporary folder. The
 * reading tests cover the size limit and the kinds of file that are refused. The writing tests
 * check that existing paths stay as they were and that a failed write leaves no file behind.
 */
#include "desktop/files.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "internal/base/test_dir.h"

namespace vellora::desktop {
namespace {

void Write(const std::string& path, const std::string& bytes) { std::ofstream(path) << bytes; }

std::string Message(const Result<std::string>& r) { return r ? "ok" : r.error().message(); }

TEST(SmallFileTest, ReadsRegularFilesWithinTheLimit) {
  TestDir dir;
  Write(dir / "ten", "0123456789");
  EXPECT_EQ(smallFile(dir / "ten", 10).value(), "0123456789");
  EXPECT_EQ(smallFile(dir / "ten", 1 << 20).value(), "0123456789");
  Write(dir / "empty", "");
  EXPECT_EQ(smallFile(dir / "empty", 10).value(), "");
}

TEST(SmallFileTest, RefusesIrregularAndOversizedFiles) {
  TestDir dir;
  Write(dir / "ten", "0123456789");
  ASSERT_EQ(::symlink((dir / "ten").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::string unsupported = "file type or size is not supported";
  // The limit is inclusive: the same ten bytes are accepted at 10 and refused at 9.
  EXPECT_EQ(Message(smallFile(dir / "ten", 9)), unsupported);
  EXPECT_EQ(Message(smallFile(dir.path(), 1 << 20)), unsupported);
  EXPECT_EQ(Message(smallFile(dir / "link", 1 << 20)), unsupported);
  EXPECT_EQ(Message(smallFile(dir / "fifo", 1 << 20)), unsupported);
  // A character device is not a regular file, so it is refused before its endless data is read.
  EXPECT_EQ(Message(smallFile("/dev/zero", 1 << 20)), unsupported);
  EXPECT_EQ(Message(smallFile(dir / "missing", 1 << 20)), unsupported);
}

// The reported size of 0 passes the first check; the read then collects 9 bytes, one over the
// limit of 8.
TEST(SmallFileTest, FileThatReadsLongerThanItsSizeIsTooLarge) {
  // /proc files report size 0 and then deliver bytes: the growth case.
  EXPECT_EQ(Message(smallFile("/proc/self/status", 8)), "file is too large");
}

TEST(WriteNewTest, CreatesOwnerOnlyFilesAndNeverOverwrites) {
  TestDir dir;
  ASSERT_TRUE(writeNew(dir / "new.txt", "hello"));
  EXPECT_EQ(ReadFileForTest(dir / "new.txt"), "hello");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = writeNew(dir / "new.txt", "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "open " + (dir / "new.txt") + ": file exists");
  EXPECT_EQ(ReadFileForTest(dir / "new.txt"), "hello");

  // The link's target does not exist. O_EXCL refuses the link itself, and the last check shows
  // that no file was created through it.
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "dangling").c_str()), 0);
  EXPECT_FALSE(writeNew(dir / "dangling", "x"));
  EXPECT_NE(::access((dir / "target").c_str(), F_OK), 0);
}

TEST(WriteNewTest, FailedWriteRemovesThePartialFile) {
  // A file-size limit of 4 bytes makes the write fail after a partial write.
  TestDir dir;
  ::signal(SIGXFSZ, SIG_IGN);
  // The limit applies to the whole process, so it is put back before the expectations run.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Only the soft limit is lowered; with the hard limit unchanged, the process may raise it again.
  rlimit small = old;
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = writeNew(dir / "big", "0123456789");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(r);
  // As SIGXFSZ is ignored, the write beyond the fourth byte returns an error instead of ending the
  // process.
  EXPECT_EQ(r.error().message(), "write " + (dir / "big") + ": file too large");
  EXPECT_NE(::access((dir / "big").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace vellora::desktop
