/*
 * Runs the folder and file creation calls against the real file system, in a temporary folder made
 * for each test and removed after it.
 */
#include "internal/base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vellora {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/vellora-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits and keeps the permissions with the setuid, setgid and sticky bits.
  return st.st_mode & 07777;
}

TEST_F(FilesTest, MakeDirsCreatesOwnerOnlyParents) {
  std::string deep = JoinPath(dir_, "a/b/c");
  ASSERT_TRUE(MakeDirs(deep));
  EXPECT_EQ(ModeOf(JoinPath(dir_, "a")), 0700u);
  EXPECT_EQ(ModeOf(deep), 0700u);
  EXPECT_TRUE(MakeDirs(deep));  // exists already
}

TEST_F(FilesTest, CreateExclusiveNeverReplacesAnything) {
  std::string path = JoinPath(dir_, "snapshot");
  ASSERT_TRUE(CreateExclusive(path));
  EXPECT_EQ(ModeOf(path), 0600u);
  { std::ofstream(path) << "kept"; }
  Status again = CreateExclusive(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "open " + path + ": file exists");
  std::ifstream in(path);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "kept");

  std::string link = JoinPath(dir_, "dangling");
  // A plain O_CREAT would follow this link and create its target; O_EXCL fails on the link itself,
  // which the last check confirms.
  ASSERT_EQ(symlink(JoinPath(dir_, "nowhere").c_str(), link.c_str()), 0);
  EXPECT_FALSE(CreateExclusive(link));
  EXPECT_FALSE(std::filesystem::exists(JoinPath(dir_, "nowhere")));
}

}  // namespace
}  // namespace vellora
