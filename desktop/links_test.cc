/*
 * Pins down which texts count as photo links and which spellings of a folder share one identifier.
 * The link cases are a table of input and expected ID, where the empty text means refused. The
 * folder tests use real directories and symbolic links, because the result depends on what exists
 * on disk.
 */
#include "desktop/links.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/test_dir.h"

namespace vellora::desktop {
namespace {

constexpr std::string_view kID = "0b6f3c1e-8a52-4d3e-9f10-2c7a5e4b9d01";

TEST(PhotoURITest, AcceptsOnlyExactPhotoLinks) {
  const std::string id(kID);
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"vellora://asset/" + id, id},
      {"VELLORA://asset/" + id, id},  // schemes compare in lower case
      {"Vellora://asset/" + id, id},
      {"vellora://Asset/" + id, ""},
      {"vellora://asset/" + id + "?x=1", ""},
      {"vellora://asset/" + id + "?", ""},
      {"vellora://asset/" + id + "#top", ""},
      {"vellora://me@asset/" + id, ""},
      {"vellora://asset:80/" + id, ""},
      {"vellora://asset/0B6F3C1E-8A52-4D3E-9F10-2C7A5E4B9D01", ""},
      {"vellora://asset/" + id + "/", ""},
      {"vellora://asset//" + id, ""},
      {"vellora://asset/%30b6f3c1e-8a52-4d3e-9f10-2c7a5e4b9d01", id},  // the path is decoded
      {"vellora://asset/%zz", ""},
      {"vellora:/asset/" + id, ""},
      {"other://asset/" + id, ""},
      {"vellora://asset", ""},
      {"--serve", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(photoURI(c.text), c.want) << c.text;
  // Whatever PhotoLink builds must be accepted again and give back the same ID.
  EXPECT_EQ(photoURI(PhotoLink(kID)), id);
}

TEST(InstanceIDTest, EncodesTheFirstSixteenDigestCharacters) {
  // Values computed independently from SHA-256 of the path's bytes.
  EXPECT_EQ(InstanceID("/home/ann/.config/Vellora Desktop"),
            "vellora-desktop-30653261343539336433656162333233");
  std::string other = InstanceID("/tmp/other");
  EXPECT_EQ(other, "vellora-desktop-36323732353865396431656434323464");
  // The prefix "vellora-desktop-" has 16 characters, and 16 digest characters take two digits
  // each.
  EXPECT_EQ(other.size(), 16u + 32u);
  EXPECT_EQ(other.find_first_not_of("0123456789abcdef", 16), std::string::npos);
}

TEST(InstanceIDTest, SpellingsOfOneFolderAreOneInstance) {
  TestDir tmp;
  const std::string dir = tmp / "data";
  // The folder has to exist here, so that the link to it can be resolved.
  std::filesystem::create_directory(dir);
  ASSERT_EQ(::symlink(dir.c_str(), (tmp / "link").c_str()), 0);
  const std::string id = InstanceID(dir);
  EXPECT_EQ(InstanceFolder(dir), dir);
  // The spellings cover trailing and doubled slashes, a leading "//", "." and ".." parts, and the
  // link with and without a slash.
  for (const std::string& spelling :
       {dir + "/", dir + "//", "/" + dir, tmp.path() + "//data", tmp.path() + "/./data",
        tmp.path() + "/x/../data", tmp / "link", tmp / "link/"}) {
    EXPECT_EQ(InstanceFolder(spelling), dir) << spelling;
    EXPECT_EQ(InstanceID(spelling), id) << spelling;
  }
  EXPECT_NE(InstanceID(tmp / "other"), id);
}

TEST(InstanceIDTest, FoldersNotYetCreatedAreNormalisedByTheirText) {
  TestDir tmp;
  // The link leads to the temporary folder itself. In "link/new/data" only "link" exists and is
  // resolved; the rest is kept by its text.
  ASSERT_EQ(::symlink(tmp.path().c_str(), (tmp / "link").c_str()), 0);
  const std::string want = tmp / "new/data";
  for (const std::string& spelling :
       {want, want + "/", tmp.path() + "//new/./data", tmp / "link/new/data"}) {
    EXPECT_EQ(InstanceFolder(spelling), want) << spelling;
  }
  // The root keeps its only slash, as trailing slashes are removed only from longer paths.
  EXPECT_EQ(InstanceFolder("/"), "/");
}

}  // namespace
}  // namespace vellora::desktop
