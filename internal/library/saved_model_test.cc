/*
 * Tests OpenSavedModel against a catalog and a pack installed in test folders. The fixture opens
 * the store and installs the pack, each test writes the catalog values that matter to it, and Open
 * then reads them back as a tool would. One test goes through saved IDs and keys, the other
 * changes a member's bytes after the pack was checked.
 */
#include "internal/library/saved_model.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/base/files.h"
#include "internal/base/test_dir.h"
#include "internal/catalog/store.h"
#include "internal/vision/testing/colour_pack.h"

namespace vellora::library {
namespace {

// A catalog and the colour pack installed in its data folder's models, as
// the desktop program leaves them; the pack is not yet the saved one.
class SavedModelTest : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, so the tests use store_ and pack_ unchecked.
  // TearDown still runs, which is why it tests store_ first.
  void SetUp() override {
    auto store = catalog::Open(data_.path());
    ASSERT_TRUE(store) << store.error().message();
    store_.emplace(std::move(*store));
    std::string zip = vision::testing::WriteColourPack(files_.path(), key_);
    auto pack = vision::Install(Context(), zip, JoinPath(data_.path(), "models"), key_.public_key(),
                                "clip", nullptr);
    ASSERT_TRUE(pack) << pack.error().message();
    pack_ = *pack;
  }
  void TearDown() override {
    if (store_) {
      EXPECT_TRUE(store_->Close());
    }
  }
  Result<std::unique_ptr<vision::Encoder>> Open(const std::string& key) {
    return OpenSavedModel(Context(), *store_, data_.path(),
                          {.public_key = key, .runtime_path = VELLORA_TEST_RUNTIME});
  }

  // Declared before store_, so the folders outlive the catalog at destruction.
  TestDir data_, files_;
  vision::testing::KeyPair key_;
  std::optional<catalog::Store> store_;
  vision::Pack pack_;
};

TEST_F(SavedModelTest, OpensOnlyTheSavedPackAndOnlyWhenItsSignatureAndFilesHold) {
  vision::testing::KeyPair stranger;
  struct Case {
    std::string what, saved, key;
    bool opens;  // an encoder of the pack's space
    bool fails;  // else: no encoder, no error
  } cases[] = {
      {"nothing saved", "", key_.public_key(), false, false},
      {"no pack ID saved", "clip", key_.public_key(), false, false},
      {"a pack ID that is not installed", std::string(64, 'a'), key_.public_key(), false, true},
      {"the installed pack", pack_.id, key_.public_key(), true, false},
      {"the installed pack, another signer trusted", pack_.id, stranger.public_key(), false, true},
  };
  // The first two values fail the ID check and give null without an error. Sixty-four times 'a'
  // passes it, so there the validation of the absent folder has to fail.
  for (const Case& c : cases) {
    ASSERT_TRUE(catalog::Set(*store_, Context(), "model", c.saved));
    auto encoder = Open(c.key);
    EXPECT_EQ(!encoder, c.fails) << c.what;
    if (!encoder) continue;
    EXPECT_EQ(*encoder != nullptr, c.opens) << c.what;
    if (*encoder) {
      EXPECT_EQ((*encoder)->Space(), pack_.space) << c.what;
      EXPECT_TRUE((*encoder)->Close());
    }
  }
}

TEST_F(SavedModelTest, AMemberChangedSinceTheProgramCheckedItIsRefused) {
  ASSERT_TRUE(catalog::Set(*store_, Context(), "model", pack_.id));
  // What the program records after checking the pack: each member's status.
  auto checked = vision::ValidateDirectory(Context(), pack_.directory, key_.public_key());
  ASSERT_TRUE(checked) << checked.error().message();
  ASSERT_FALSE(checked->verified.empty());
  ASSERT_TRUE(catalog::Set(*store_, Context(), "model-verified", checked->verified));
  // The untouched pack opens with this record, so the refusal below comes from the changed byte
  // alone.
  auto trusted = Open(key_.public_key());
  ASSERT_TRUE(trusted && *trusted) << (trusted ? "no encoder" : trusted.error().message());
  EXPECT_TRUE((*trusted)->Close());

  // The same size, other bytes: only reading the member again can tell.
  const std::string member = JoinPath(pack_.directory, pack_.manifest.files.begin()->first);
  std::fstream file(member, std::ios::in | std::ios::out | std::ios::binary);
  char first = 0;
  file.get(first);
  // Reading moved the position to 1, and a file stream needs a seek between reading and writing.
  file.seekp(0);
  // XOR with a nonzero value changes the byte whatever it was.
  file.put(char(first ^ 0x5a));
  file.close();
  auto tampered = Open(key_.public_key());
  ASSERT_FALSE(tampered) << "a changed member must not be trusted from the record";
  EXPECT_EQ(tampered.error().message(),
            pack_.manifest.files.begin()->first + ": model checksum or size does not match");
}

}  // namespace
}  // namespace vellora::library
