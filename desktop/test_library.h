#pragma once

// A test fixture: a started Library on a fresh data folder, a folder of
// photos of known colours, and the colour test pack (texts with "red",
// "lime" or "blue" land where pictures of those colours do), installable
// through the scripted file dialog.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "desktop/library.h"
#include "desktop/test_environment.h"
#include "internal/base/test_dir.h"
#include "internal/catalog/categories.h"
#include "internal/media/test_images.h"
#include "internal/vision/testing/colour_pack.h"

namespace vellora::desktop {

// A small JPEG of one colour.
inline std::string FlatJpeg(uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> rgb;
  for (int i = 0; i < 32 * 24; ++i) rgb.insert(rgb.end(), {r, g, b});
  return media::testing::EncodeJpeg(32, 24, rgb);
}

class LibraryFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pack_files_ = new TestDir();
    pack_key_ = new vision::testing::KeyPair();
    pack_zip_ = new std::string(vision::testing::WriteColourPack(pack_files_->path(), *pack_key_));
  }
  static void TearDownTestSuite() {
    delete pack_zip_;
    delete pack_key_;
    delete pack_files_;
  }

  void SetUp() override {
    ::setenv("VELLORA_DATA_DIR", (data_ / "data").c_str(), 1);
    Start();
  }
  void TearDown() override { Stop(); }

  // The settings of the test pack: its key and the test runtime.
  virtual PackSettings Packs() {
    PackSettings packs;
    packs.public_key = pack_key_->public_key();
    packs.runtime_path = VELLORA_TEST_RUNTIME;
    return packs;
  }
  void Start() {
    library_ = std::make_unique<Library>(Environment{
        .dialogs = &dialogs_, .events = &events_, .packs = Packs(), .index_pace = index_pace_});
    ASSERT_TRUE(library_->ServiceStartup(Context()));
  }
  void Stop() {
    if (library_) {
      EXPECT_TRUE(library_->ServiceShutdown());
    }
    library_.reset();
  }

  // The job's final record.
  catalog::Job Finish(const Result<catalog::Job>& job) {
    EXPECT_TRUE(job) << job.error().message();
    if (!job) return {};
    return library_->runner()->Wait(job->id).value();
  }
  catalog::Job Finish(const Result<std::optional<catalog::Job>>& job) {
    EXPECT_TRUE(job && *job);
    return job && *job ? Finish(Result<catalog::Job>(**job)) : catalog::Job{};
  }

  // Writes photos of the colours (name → RGB) and imports their folder.
  void ImportPhotos(const std::map<std::string, std::array<uint8_t, 3>>& colours) {
    for (const auto& [name, rgb] : colours) {
      std::ofstream(photos_ / name, std::ios::binary) << FlatJpeg(rgb[0], rgb[1], rgb[2]);
    }
    dialogs_.answers.push_back(std::vector<std::string>{photos_.path()});
    EXPECT_EQ(Finish(library_->sources().ChooseFolder(Context())).state, "completed");
  }
  // Installs the colour pack through the file dialog and makes it active.
  void InstallPack() {
    dialogs_.answers.push_back(std::vector<std::string>{*pack_zip_});
    auto job = Finish(library_->models().ImportModel());
    ASSERT_EQ(job.state, "completed") << job.detail;
  }
  // Replaces the default categories by the colours given, limit 0.5 each;
  // returns their IDs by name.
  std::map<std::string, std::string> ColourCategories(std::initializer_list<const char*> colours) {
    catalog::Store& db = *library_->db();
    auto defaults = catalog::Categories(db, Context()).value();
    for (const auto& c : defaults) EXPECT_TRUE(catalog::DeleteCategory(db, c.id));
    std::map<std::string, std::string> ids;
    for (const char* colour : colours) {
      catalog::Category category;
      category.name = colour;
      category.query = std::string("a photo of ") + colour;
      category.clip = category.siglip = 0.5;
      ids[colour] = catalog::SaveCategory(db, category).value();
    }
    return ids;
  }
  catalog::Photo PhotoNamed(const std::string& name) {
    auto page = library_->sources().Browse(Context(), {.name = name});
    EXPECT_TRUE(page && page->total > 0) << name;
    return page && page->total > 0 ? page->photos.at(0) : catalog::Photo{};
  }

  static TestDir* pack_files_;
  static vision::testing::KeyPair* pack_key_;
  static std::string* pack_zip_;

  TestDir data_, photos_;
  FakeDialogs dialogs_;
  RecordedEvents events_;
  // How the vector index of the libraries started from now on fills.
  library::VectorIndex::Pace index_pace_;
  std::unique_ptr<Library> library_;
};
inline TestDir* LibraryFixture::pack_files_ = nullptr;
inline vision::testing::KeyPair* LibraryFixture::pack_key_ = nullptr;
inline std::string* LibraryFixture::pack_zip_ = nullptr;

}  // namespace vellora::desktop
