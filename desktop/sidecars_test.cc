/*
 * Checks the sidecar commands against real files in a library fixture: options are saved through
 * the commands, keywords come from category assignments or a sample sidecar, and the outcome is
 * read back from a.xmp beside the photo or from the catalog. Besides the encoding of the options,
 * the tests follow both directions, library to sidecar and sidecar to library, each with only its
 * own option on. Job results are taken through Finish, while the effect of an assignment is
 * checked as soon as the call returns.
 */
#include "desktop/sidecars.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "desktop/records.h"
#include "desktop/test_contract.h"
#include "desktop/test_library.h"
#include "internal/catalog/tags.h"
#include "internal/media/xmp.h"

namespace vellora::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(SidecarRecordsTest, OptionsEncodeAsTheGoldenExampleAndDecodeFromIt) {
  EXPECT_EQ(Encoded(library::SidecarOptions{.write = true, .read = false}),
            Golden("sidecar_options.json"));
  library::SidecarOptions options;
  ASSERT_TRUE(library::FromJson(Golden("sidecar_options.json"), options));
  EXPECT_TRUE(options.write);
  EXPECT_FALSE(options.read);
  // The key is required: without "read", decoding fails instead of falling back to a default.
  JsonValue missing = Golden("sidecar_options.json");
  missing.erase("read");
  EXPECT_FALSE(library::FromJson(missing, options));
}

class SidecarCommandsTest : public LibraryFixture {
 protected:
  std::vector<std::string> Subjects(const std::string& sidecar) {
    auto keywords = media::ParseXmpKeywords(ReadFileForTest(sidecar));
    // A sidecar that does not parse fails the test here and yields no subjects, so the caller's
    // comparison can still run.
    EXPECT_TRUE(keywords) << sidecar;
    return keywords ? keywords->subjects : std::vector<std::string>{};
  }
  std::string PhotoId(const std::string& name) {
    // The lookup uses the canonical path, links resolved, so it also works when photos_ leads
    // through a link.
    auto photo = catalog::ByPath(*library_->db(), fs::canonical(photos_ / name).string());
    EXPECT_TRUE(photo);
    return photo ? photo->id : "";
  }
};

TEST_F(SidecarCommandsTest, ChangesKeepTheSidecarsCurrentOnlyWhileWritingIsOn) {
  ImportPhotos({{"a.jpg", {230, 20, 30}}});
  auto ids = ColourCategories({"red", "blue"});
  const std::string sidecar = photos_ / "a.xmp";
  auto stored = library_->sidecars().SidecarOptions(Context());
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->write);
  EXPECT_FALSE(stored->read);

  ASSERT_TRUE(library_->categories().Assign(Context(), PhotoId("a.jpg"), ids["red"]));
  // Writing is off, so KeepCurrent returns before it touches a file.
  EXPECT_FALSE(fs::exists(sidecar));

  ASSERT_TRUE(library_->sidecars().SaveSidecarOptions(Context(), {.write = true, .read = false}));
  // Switching it on writes nothing yet; the command writes every sidecar.
  EXPECT_FALSE(fs::exists(sidecar));
  catalog::Job all = Finish(library_->sidecars().WriteSidecars());
  EXPECT_EQ(all.state, "completed") << all.detail;
  EXPECT_EQ(all.detail, "XMP sidecars written");
  EXPECT_THAT(Subjects(sidecar), ElementsAre("red"));

  // An assignment (an idle change) brings it up to date at once.
  ASSERT_TRUE(library_->categories().Assign(Context(), PhotoId("a.jpg"), ids["blue"]));
  // "blue" takes the place of "red"; the earlier keyword does not stay beside it.
  EXPECT_THAT(Subjects(sidecar), ElementsAre("blue"));

  // A sidecar another program spoiled: the assignment itself succeeds, the
  // sidecar stays as it is, and the write job names it.
  std::ofstream(sidecar) << "{ not xml";
  ASSERT_TRUE(library_->categories().Assign(Context(), PhotoId("a.jpg"), ids["red"]));
  EXPECT_EQ(ReadFileForTest(sidecar), "{ not xml");
  catalog::Job failed = Finish(library_->sidecars().WriteSidecars());
  EXPECT_EQ(failed.failed, 1);
  EXPECT_EQ(failed.detail, sidecar + ": not an XMP packet");
  // A job that changes the library says so in its own detail.
  catalog::Job rescan = Finish(library_->sources().Rescan(Context(), ""));
  // The rescan's detail holds the note that KeepCurrent appends: the number of failed sidecars,
  // then the pass's own detail, which is the same text the write job gave.
  EXPECT_THAT(rescan.detail,
              HasSubstr("XMP sidecars: 1 not written, " + sidecar + ": not an XMP packet"));
  EXPECT_EQ(ReadFileForTest(sidecar), "{ not xml");

  ASSERT_TRUE(library_->sidecars().SaveSidecarOptions(Context(), {.write = false, .read = false}));
  // Removed so that a write would show: with writing off, the assignment must not bring the file
  // back.
  fs::remove(sidecar);
  ASSERT_TRUE(library_->categories().Assign(Context(), PhotoId("a.jpg"), ids["blue"]));
  EXPECT_FALSE(fs::exists(sidecar));
}

TEST_F(SidecarCommandsTest, ImportReadsSidecarKeywordsWhenSwitchedOn) {
  // The option and the sidecar are both in place before the import, since that is when the
  // keywords are read.
  ASSERT_TRUE(library_->sidecars().SaveSidecarOptions(Context(), {.write = false, .read = true}));
  std::ofstream(photos_ / "a.xmp")
      << ReadFileForTest(media::testing::CorpusDir() + "/xmp/exiftool-XMP4.xmp");
  ImportPhotos({{"a.jpg", {230, 20, 30}}});
  auto tags = catalog::Tags(*library_->db(), PhotoId("a.jpg"), Context());
  ASSERT_TRUE(tags);
  std::vector<std::string> names;
  for (const auto& tag : *tags) {
    // Tags from other sources are left out, so the check covers only the keywords that came from
    // the sidecar.
    if (tag.source == "xmp") names.push_back(tag.name);
  }
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("one", "two"));
}

}  // namespace
}  // namespace vellora::desktop
