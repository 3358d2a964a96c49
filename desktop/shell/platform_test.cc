/*
 * Runs the folder lookups against a temporary home with its own configuration folder, and against
 * the test binary itself.
 */
#include "desktop/shell/platform.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>

#include "internal/base/test_dir.h"

namespace vellora::shell {
namespace {

TEST(PlatformTest, PicturesFolderFollowsUserDirs) {
  TestDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  EXPECT_EQ(PicturesFolder(), "") << "no user-dirs.dirs: unknown";

  std::filesystem::create_directories(home / "config");
  struct Case {
    std::string line, want;
  } cases[] = {
      {"XDG_PICTURES_DIR=\"$HOME/Bilder\"", home / "Bilder"},
      {"  XDG_PICTURES_DIR=\"/srv/photos\"", "/srv/photos"},
      {"XDG_PICTURES_DIR=\"$HOMEX/Bilder\"", ""},
      {"XDG_PICTURES_DIR=relative", ""},
      {"XDG_MUSIC_DIR=\"$HOME/Music\"", ""},
  };
  for (const auto& c : cases) {
    // The temporary stream closes at the end of this statement, so the file is complete before
    // PicturesFolder reads it. Opening it again truncates it, so each case sees only its own line.
    std::ofstream(home / "config/user-dirs.dirs") << "# comment\n" << c.line << "\n";
    EXPECT_EQ(PicturesFolder(), c.want) << c.line;
  }
  EXPECT_FALSE(std::filesystem::exists(home / "Bilder")) << "never created";
}

TEST(PlatformTest, ExecutableDirIsTheTestProgramsFolder) {
  auto dir = ExecutableDir();
  ASSERT_TRUE(dir);
  // This ties the test to a binary named shell_test.
  EXPECT_TRUE(std::filesystem::exists(*dir + "/shell_test"));
}

}  // namespace
}  // namespace vellora::shell
