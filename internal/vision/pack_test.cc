/*
 * Drives pack installation, opening and re-validation with real ZIP archives and folders inside a
 * temporary directory. A builder supplies members and a manifest, the fixture signs that manifest
 * with its own key, writes the archive and installs it, and the tests then look at the opened
 * pack, the error text and what remains in the models folder. Manifest rules are checked directly,
 * without an archive. Many error messages are compared whole, so rewording one in the
 * implementation fails a test here. Nothing carries over between tests, because GoogleTest builds
 * a new fixture for each.
 */
#include "internal/vision/pack.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/base/test_dir.h"
#include "internal/vision/testing/pack_builder.h"

namespace vellora::vision {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::KeyPair;
using testing::PackBuilder;
using testing::ZipEntry;

class PackTest : public ::testing::Test {
 protected:
  // Without a name the path is the same each time, so a later call in one test replaces the
  // archive of an earlier one.
  std::string Zip(const std::vector<ZipEntry>& entries, const std::string& name = "pack.zip") {
    std::string path = tmp_ / name;
    testing::WriteZip(path, entries);
    return path;
  }
  std::string Zip(const PackBuilder& pack, bool deflate = true) {
    return Zip(pack.Entries(key_, deflate));
  }
  Result<Pack> InstallZip(const std::string& zip, std::string_view expected = "") {
    // Cleared first, so that progress_ holds only the texts of the latest install; the test that
    // installs twice relies on this.
    progress_.clear();
    return Install(Context(), zip, models_, key_.public_key(), expected,
                   [this](const std::string& text) { progress_.push_back(text); });
  }
  // The models folder holds nothing but finished pack folders.
  void ExpectNoTrace() {
    // An install that fails early may not have created the folder, and iterating a missing one
    // would throw.
    if (!fs::exists(models_)) return;
    for (const auto& e : fs::directory_iterator(models_)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".install-")) << e.path();
    }
  }
  // Signs whatever text it is given. A manifest that contradicts its members thus still has a
  // valid signature, and the refusal has to come from a later check.
  std::vector<ZipEntry> Signed(const std::string& manifest, std::vector<ZipEntry> members) {
    members.push_back({"manifest.json", manifest});
    members.push_back({"manifest.sig", key_.Sign(manifest)});
    return members;
  }
  // Leaves out manifest.json and manifest.sig, which Signed() adds for a manifest of the test's
  // choosing.
  std::vector<ZipEntry> MembersOf(const PackBuilder& pack) {
    std::vector<ZipEntry> out;
    for (const auto& [name, data] : pack.members()) out.push_back({name, data});
    return out;
  }

  TestDir tmp_;
  KeyPair key_;
  // Initialised from tmp_, so it must stay declared after it. The nested path does not exist at
  // first; the install has to create it.
  std::string models_ = tmp_ / "data/models";
  std::vector<std::string> progress_;
};

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type bits: 0100600 becomes 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(PackTest, InstallsAndReopensASignedPack) {
  // Two rounds cover both compression choices and both models: a deflated clip pack, then a stored
  // siglip2 pack.
  for (bool deflate : {true, false}) {
    fs::remove_all(models_);
    PackBuilder builder(deflate ? "clip" : "siglip2");
    auto pack = InstallZip(Zip(builder, deflate));
    ASSERT_TRUE(pack) << pack.error().message();
    std::string manifest = builder.Manifest();
    // The ID hashes the exact manifest text, so the builder must return the same bytes here as it
    // put into the archive.
    EXPECT_EQ(pack->id, testing::Sha256Hex(manifest));
    EXPECT_EQ(pack->directory, models_ + "/" + pack->id);
    EXPECT_EQ(pack->descriptor->id, deflate ? "clip" : "siglip2");
    EXPECT_EQ(pack->space, testing::Sha256Hex(identityDocument(pack->manifest)));
    EXPECT_EQ(ModeOf(pack->directory), 0700u);
    EXPECT_EQ(ModeOf(pack->directory + "/image.onnx"), 0600u);
    // Members are handled in byte order, where capitals sort before small letters, so LICENSE.txt
    // comes ahead of image.onnx.
    EXPECT_EQ(progress_.front(), "Verifying LICENSE.txt");
    EXPECT_EQ(progress_.size(), builder.members().size());
    ExpectNoTrace();

    // No earlier record is passed, so the members' digests are computed again from disk.
    auto again = ValidateDirectory(Context(), pack->directory, key_.public_key());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->space, pack->space);
  }
}

// A validation given the record of an earlier one trusts unchanged members
// without reading them, and still catches a same-sized rewrite whose old
// modification time was put back, and a member replaced by rename.
TEST_F(PackTest, VerifiedRecordSkipsOnlyUnchangedMembers) {
  // The 5 MiB member makes a re-read stand out: under 1 MiB read means it was skipped, over 4 MiB
  // means it was hashed again.
  auto pack = InstallZip(Zip(PackBuilder().Member("image.onnx", std::string(5 << 20, 'w'))));
  ASSERT_TRUE(pack) << pack.error().message();
  auto first = ValidateDirectory(Context(), pack->directory, key_.public_key());
  ASSERT_TRUE(first);
  // Fixes the start of the record: "pack ", the 64 digits of the ID and a newline. The replacement
  // at offset 5 near the end of this test depends on it.
  ASSERT_THAT(first->verified, ::testing::StartsWith("pack " + pack->id + "\n"));
  const std::string image = pack->directory + "/image.onnx";

  // The bytes this process reads show that trusted members are not read again.
  auto bytes_read = [] {
    // Linux only. The rchar counter includes reads served from the page cache, so a cached file
    // still counts; bytes reached through a memory mapping would not.
    std::ifstream io("/proc/self/io");
    for (std::string key; io >> key;) {
      int64_t value = 0;
      io >> value;
      if (key == "rchar:") return value;
    }
    // If the counter is missing, both readings are -1 and their difference is 0. The check for
    // more than 4 MiB then fails, so the test cannot pass without measuring.
    return int64_t(-1);
  };
  int64_t start = bytes_read();
  ASSERT_TRUE(ValidateDirectory(Context(), pack->directory, key_.public_key(), first->verified));
  EXPECT_LT(bytes_read() - start, 1 << 20);
  start = bytes_read();
  ASSERT_TRUE(ValidateDirectory(Context(), pack->directory, key_.public_key(), pack->verified));
  EXPECT_LT(bytes_read() - start, 1 << 20) << "the install's own record";
  start = bytes_read();
  ASSERT_TRUE(ValidateDirectory(Context(), pack->directory, key_.public_key()));
  EXPECT_GT(bytes_read() - start, 4 << 20);
  // Cancellation must be noticed even when the record leaves no member to read.
  CancelScope cancelled;
  cancelled.Cancel();
  EXPECT_FALSE(
      ValidateDirectory(cancelled.context(), pack->directory, key_.public_key(), first->verified));

  // Same size, first byte changed, modification time restored.
  struct stat before;
  // Taken before the write, since it holds the modification time to be put back.
  ASSERT_EQ(stat(image.c_str(), &before), 0);
  {
    // The enclosing block closes the stream before the times are restored. A byte still buffered
    // would otherwise reach the file later and set a new modification time.
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    char c = 0;
    f.read(&c, 1);
    c = char(c ^ 1);
    // Returns to the byte just read; a file stream also needs a seek between reading and writing.
    f.seekp(0);
    f.write(&c, 1);
  }
  // utimensat expects the access time first, then the modification time. Restoring them itself
  // updates the change time, which is how the record still notices the rewrite.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, image.c_str(), times, 0), 0);
  auto changed = ValidateDirectory(Context(), pack->directory, key_.public_key(), first->verified);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "image.onnx: model checksum or size does not match");

  // Another pack's record trusts nothing.
  auto other = first->verified;
  // Offset 5 skips "pack " and 64 covers the ID, so the member lines stay as they were. The image
  // is still altered on disk, so a full check must fail.
  other.replace(5, 64, std::string(64, '0'));
  EXPECT_FALSE(ValidateDirectory(Context(), pack->directory, key_.public_key(), other));
}

TEST_F(PackTest, InstallingTheSameZipTwiceCopiesNothing) {
  std::string zip = Zip(PackBuilder());
  auto first = InstallZip(zip);
  ASSERT_TRUE(first);
  auto second = InstallZip(zip);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->directory, first->directory);
  // No progress text means that no member was unpacked; the folder named by the archive's ID was
  // found and validated instead.
  EXPECT_TRUE(progress_.empty());

  // A damaged installed copy is reported and left as it is.
  std::ofstream(first->directory + "/text.onnx", std::ios::app) << "!";
  // The appended byte changes the member's size. The install reports this and does not repair the
  // folder, although the archive holds a good copy.
  auto damaged = InstallZip(zip);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(), "text.onnx: model checksum or size does not match");
  EXPECT_TRUE(fs::exists(first->directory + "/text.onnx"));
}

// A killed install leaves its temporary folder and a killed plain download
// its file; the next install, or the next download, removes them. What is
// not theirs stays: resumable downloads, packs, other names, links.
TEST_F(PackTest, WhatKilledInstallsAndDownloadsLeftIsClearedNextTime) {
  // The six characters after the dash match the temporary name pattern. The subfolder makes sure
  // that removal is recursive.
  fs::create_directories(models_ + "/.install-a1B2c3/sub");
  std::ofstream(models_ + "/.install-a1B2c3/image.onnx") << std::string(4096, 'x');
  std::ofstream(models_ + "/.install-a1B2c3/sub/f") << "x";
  std::ofstream(models_ + "/.download-Zz9yY8.zip") << "partial";
  const std::string resumable = models_ + "/.download-" + std::string(64, 'a') + ".part";
  std::ofstream(resumable) << "resumable";
  // Five characters after the dash, one short of the pattern, so this folder must survive.
  fs::create_directories(models_ + "/.install-short");
  fs::create_directories(tmp_ / "elsewhere");
  std::ofstream(tmp_ / "elsewhere/keep") << "keep";
  // The name fits the pattern, so only its being a link protects it. Following it would delete the
  // file in "elsewhere".
  fs::create_directory_symlink(tmp_ / "elsewhere", models_ + "/.install-L1nk00");

  auto pack = InstallZip(Zip(PackBuilder()));
  ASSERT_TRUE(pack) << pack.error().message();
  EXPECT_FALSE(fs::exists(models_ + "/.install-a1B2c3"));
  EXPECT_TRUE(fs::exists(models_ + "/.download-Zz9yY8.zip")) << "a download may be installing";
  EXPECT_TRUE(fs::exists(resumable));
  EXPECT_TRUE(fs::exists(models_ + "/.install-short"));
  EXPECT_TRUE(fs::is_symlink(models_ + "/.install-L1nk00"));
  EXPECT_TRUE(fs::exists(tmp_ / "elsewhere/keep"));

  // Installing leaves plain download files alone, because the archive being installed may be one
  // of them; they need this separate call.
  ASSERT_TRUE(ClearDownloadLeftovers(models_));
  EXPECT_FALSE(fs::exists(models_ + "/.download-Zz9yY8.zip"));
  EXPECT_TRUE(fs::exists(resumable));
  EXPECT_TRUE(fs::exists(pack->directory));
  EXPECT_TRUE(ClearInstallLeftovers(tmp_ / "missing")) << "no folder, nothing to clear";
}

TEST_F(PackTest, IdentityLeavesProvenanceOut) {
  PackBuilder a, b;
  // Only the provenance text differs between the packs: the manifest digest changes, and with it
  // the ID, while the identity document stays the same.
  b.Member("provenance.json", "{\"source\":\"elsewhere\"}");
  auto pa = manifest(a.Manifest(), key_.Sign(a.Manifest()), key_.public_key());
  auto pb = manifest(b.Manifest(), key_.Sign(b.Manifest()), key_.public_key());
  ASSERT_TRUE(pa && pb);
  EXPECT_NE(pa->id, pb->id);
  EXPECT_EQ(pa->space, pb->space);
  std::string doc = identityDocument(pa->manifest);
  std::vector<std::string> keys;
  // Finds each closing quote followed by a colon, then searches back for the opening one. In
  // "model":"clip" counted from 0, the closing quote is at 6 and the opening at 0, giving the 5
  // characters of model. This needs compact JSON without a space before the colon.
  for (size_t at = 0; (at = doc.find("\":", at)) != std::string::npos; ++at) {
    size_t open = doc.rfind('"', at - 1);
    keys.push_back(doc.substr(open + 1, at - open - 1));
  }
  // LICENSE.txt and NOTICE.txt are absent as well, so editing those texts does not separate
  // embeddings that are otherwise interchangeable.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"embedding", "engine", "image.onnx", "merges.txt", "model",
                                      "pixels", "text.onnx", "tokens", "vocab.json"}));
  // The engine version is part of the identity, so a runtime upgrade gives the same pack a new
  // space and this literal must change with it.
  EXPECT_THAT(doc, HasSubstr("\"engine\":\"ort-cpu-1.31.1\""));
}

TEST_F(PackTest, ManifestRules) {
  PackBuilder clip;
  PackBuilder siglip("siglip2");
  PackBuilder clip_with_sp = PackBuilder().Member("tokenizer.model", "sp");
  PackBuilder stray = PackBuilder().Member("extra.bin", "x");
  // The first refused case appends one space: still valid JSON, but the signature covers exact
  // bytes. The 20,000 nested brackets must end in an error, not in an exhausted stack.
  struct Case {
    const char* name;
    std::string manifest;
    std::string signature;  // empty: a valid one
    const char* message;    // nullptr: accepted
  } cases[] = {
      {"valid", clip.Manifest(), "", nullptr},
      {"clip may list tokenizer.model", clip_with_sp.Manifest(), "", nullptr},
      {"changed byte, old signature", clip.Manifest() + " ", key_.Sign(clip.Manifest()),
       "model pack has no valid Vellora signature"},
      {"garbage signature", clip.Manifest(), "not base64!",
       "model pack has no valid Vellora signature"},
      {"extra key", clip.Manifest("\"comment\":\"hi\""), "", "json: unknown field \"comment\""},
      {"trailing value", clip.Manifest() + " {}", "", "invalid manifest document"},
      {"nested too deeply",
       "{\"schema\":" + std::string(20'000, '[') + std::string(20'000, ']') + "}", "",
       "json: JSON is nested too deeply"},
      {"number beyond a double", "{\"schema\":22e343,\"model\":\"clip\",\"files\":{}}", "",
       "json: [json.exception.out_of_range.406] number overflow parsing '22e343'"},
      {"schema 2", std::string("{\"schema\":2,\"model\":\"clip\",\"files\":{}}"), "",
       "unsupported model pack schema or model"},
      {"unknown model", "{\"schema\":1,\"model\":\"vit\",\"files\":{}}", "",
       "unsupported model pack schema or model"},
      {"siglip2 without tokenizer", PackBuilder(siglip).Remove("tokenizer.model").Manifest(), "",
       "pack missing tokenizer.model"},
      {"unknown member", stray.Manifest(), "", "invalid pack member \"extra.bin\""},
      {"bad digest",
       "{\"schema\":1,\"model\":\"clip\",\"files\":{\"image.onnx\":{\"bytes\":1,\"sha256\":\"zz\"}}"
       "}",
       "", "invalid pack member \"image.onnx\""},
      {"bytes as text",
       "{\"schema\":1,\"model\":\"clip\",\"files\":{\"image.onnx\":{\"bytes\":\"1\"}}}", "",
       "json: bytes of \"image.onnx\" is not an integer"},
      {"digest as a number",
       "{\"schema\":1,\"model\":\"clip\",\"files\":{\"text.onnx\":{\"sha256\":7}}}", "",
       "json: sha256 of \"text.onnx\" is not a string"},
      {"entry as a list", "{\"schema\":1,\"model\":\"clip\",\"files\":{\"vocab.json\":[]}}", "",
       "json: file entry \"vocab.json\" is not an object"},
      {"size zero",
       "{\"schema\":1,\"model\":\"clip\",\"files\":{\"image.onnx\":{\"bytes\":0,\"sha256\":\"" +
           std::string(64, 'A') + "\"}}}",
       "", "invalid pack member \"image.onnx\""},
  };
  for (const Case& c : cases) {
    // Malformed manifests are signed properly too. The signature is checked first, so without this
    // they would all fail there and never reach the rule under test.
    std::string sig = c.signature.empty() ? key_.Sign(c.manifest) : c.signature;
    auto pack = manifest(c.manifest, sig, key_.public_key());
    if (!c.message) {
      EXPECT_TRUE(pack) << c.name << ": " << pack.error().message();
    } else {
      ASSERT_FALSE(pack) << c.name;
      EXPECT_EQ(pack.error().message(), c.message) << c.name;
    }
  }
  // A well-formed signature over the right bytes, but by another key, must be refused.
  KeyPair other;
  EXPECT_FALSE(manifest(clip.Manifest(), other.Sign(clip.Manifest()), key_.public_key()));
  EXPECT_FALSE(manifest(clip.Manifest(), key_.Sign(clip.Manifest()), ""));
}

TEST_F(PackTest, BadArchivesAreRefusedWithoutATrace) {
  PackBuilder pack;
  std::vector<ZipEntry> good = pack.Entries(key_);
  // Both helpers take the entries by value, so the good list stays intact for the next case.
  auto with = [&](std::vector<ZipEntry> entries, ZipEntry extra) {
    entries.push_back(std::move(extra));
    return entries;
  };
  // Replacing an entry means removing it first; adding alone would leave two entries of one name.
  auto without = [&](std::vector<ZipEntry> entries, const std::string& name) {
    std::erase_if(entries, [&](const ZipEntry& e) { return e.name == name; });
    return entries;
  };
  std::vector<ZipEntry> many = good;
  // Stops at 27 entries however many the builder supplies. The added names are unlisted too, but
  // the count is refused first, as the expected message shows.
  for (int i = 0; many.size() <= 26; ++i) many.push_back({"n" + std::to_string(i), "x"});
  std::vector<ZipEntry> link = without(good, "NOTICE.txt");
  link.push_back({"NOTICE.txt", "notice text", true, /*symlink=*/true});
  PackBuilder liar;
  liar.Member("image.onnx", "right bytes");
  // The manifest lists a digest that the member's bytes do not have.
  std::string forged = liar.Manifest();
  // A digest is 64 hex digits, so the swap keeps the manifest's length and form. It is signed
  // afterwards, which leaves the member's bytes as the only contradiction.
  forged.replace(forged.find(testing::Sha256Hex("right bytes")), 64,
                 testing::Sha256Hex("wrong bytes"));
  std::vector<ZipEntry> mismatch = Signed(forged, MembersOf(liar));
  // An empty expected_model accepts either model. The huge manifest has 49153 bytes, one more than
  // kManifestLimit.
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string expected_model;
    const char* message;
  } cases[] = {
      {"folder entry", with(good, {"models/", "", true, false, true}), "",
       "invalid model ZIP entry"},
      {"path in a name", with(without(good, "image.onnx"), {"sub/image.onnx", "x"}), "",
       "invalid model ZIP entry"},
      {"symbolic link", link, "", "invalid model ZIP entry"},
      {"too many entries", many, "", "unexpected number of model files"},
      {"no signature", without(good, "manifest.sig"), "", "missing or oversized manifest.sig"},
      {"huge manifest",
       with(without(good, "manifest.json"), {"manifest.json", std::string(49153, ' ')}), "",
       "missing or oversized manifest.json"},
      {"another model", good, "siglip2", "downloaded a different model"},
      {"unlisted entry", with(good, {"vocab2.json", "x"}), "", "unexpected files in model ZIP"},
      {"listed member missing", without(good, "merges.txt"), "", "unexpected files in model ZIP"},
      {"digest mismatch", mismatch, "", "image.onnx: model checksum or size does not match"},
  };
  for (const Case& c : cases) {
    // Starts each case without a models folder, so anything found there afterwards was left by
    // this install.
    fs::remove_all(models_);
    auto result = InstallZip(Zip(c.entries), c.expected_model);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
    ExpectNoTrace();
    // The folder itself may or may not have been created, but it must be empty. This is stricter
    // than ExpectNoTrace(), which looks only for temporary install folders.
    if (fs::exists(models_)) {
      EXPECT_TRUE(fs::is_empty(models_)) << c.name;
    }
  }
}

TEST_F(PackTest, AFileThatIsNoZipIsNamed) {
  const std::string text = tmp_ / "notes.zip";
  std::ofstream(text) << "these are notes, not a model pack";
  auto result = InstallZip(text);
  ASSERT_FALSE(result);
  // The message gives the file's name without its folder, followed by the ZIP library's reason.
  EXPECT_EQ(result.error().message(), "notes.zip is not a ZIP file (Not a zip archive)");
  auto absent = InstallZip(tmp_ / "absent.zip");
  ASSERT_FALSE(absent);
  EXPECT_THAT(absent.error().message(), ::testing::StartsWith("absent.zip: "));
  ExpectNoTrace();
}

TEST_F(PackTest, AnEntryWhoseStatedSizeLiesIsRefused) {
  std::string zip = Zip(PackBuilder().Entries(key_, /*deflate=*/false));
  // The archive now states 3 bytes while the signed manifest gives the true size, so comparing the
  // two is enough to refuse it.
  testing::PatchStatedSize(zip, "image.onnx", 3);
  auto result = InstallZip(zip);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "unexpected size of image.onnx");
  ExpectNoTrace();

  // Manifest and directory agree on a size the data does not have.
  PackBuilder pack;
  std::string data = pack.members().at("image.onnx");
  std::string lying = pack.Manifest();
  // The search text is built twice, once to find it and once for its length. The new number may
  // have more digits, as when 9 becomes 10, because replace() allows a different length.
  lying.replace(lying.find("\"image.onnx\":{\"bytes\":" + std::to_string(data.size())),
                std::string("\"image.onnx\":{\"bytes\":" + std::to_string(data.size())).size(),
                "\"image.onnx\":{\"bytes\":" + std::to_string(data.size() + 1));
  zip = Zip(Signed(lying, MembersOf(pack)));
  // Both stated sizes are now one byte too large and agree, so the lie can show only when the data
  // is unpacked.
  testing::PatchStatedSize(zip, "image.onnx", uint32_t(data.size() + 1));
  result = InstallZip(zip);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(), ::testing::StartsWith("image.onnx: "));
  ExpectNoTrace();
}

TEST_F(PackTest, ValidationFindsEveryChangeToAnInstalledPack) {
  auto installed = InstallZip(Zip(PackBuilder()));
  ASSERT_TRUE(installed);
  const std::string dir = installed->directory;
  // Each undo must restore the folder exactly, since the next case starts from it. "notice texT"
  // keeps the length of the original, so only the digest reveals it.
  struct Case {
    const char* name;
    std::function<void()> change, undo;
    const char* message;
  } cases[] = {
      {"hidden extra file", [&] { std::ofstream(dir + "/.hidden") << "x"; },
       [&] { fs::remove(dir + "/.hidden"); }, "unexpected files in model directory"},
      {"changed member", [&] { std::ofstream(dir + "/NOTICE.txt") << "notice texT"; },
       [&] { std::ofstream(dir + "/NOTICE.txt") << "notice text"; },
       "NOTICE.txt: model checksum or size does not match"},
      {"link instead of a member",
       [&] {
         // The link leads to the genuine file with the right bytes, so only the file type can give
         // it away.
         fs::rename(dir + "/LICENSE.txt", tmp_ / "LICENSE.txt");
         fs::create_symlink(tmp_ / "LICENSE.txt", dir + "/LICENSE.txt");
       },
       [&] {
         fs::remove(dir + "/LICENSE.txt");
         fs::rename(tmp_ / "LICENSE.txt", dir + "/LICENSE.txt");
       },
       "pack contains a non-regular member"},
      {"renamed member", [&] { fs::rename(dir + "/merges.txt", dir + "/merges.old"); },
       [&] { fs::rename(dir + "/merges.old", dir + "/merges.txt"); }, "unexpected model file"},
  };
  for (const Case& c : cases) {
    c.change();
    auto result = ValidateDirectory(Context(), dir, key_.public_key());
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
    c.undo();
    // Shows that the refusal came from this one change and that the failed validation left the
    // folder usable.
    EXPECT_TRUE(ValidateDirectory(Context(), dir, key_.public_key())) << c.name;
  }
}

TEST(AuxPathTest, DetectorModelsLieBesideTheRuntime) {
  EXPECT_EQ(AuxPath("yunet"), RuntimeDir() + "/yunet.onnx");
  // Holds for the default folder beside the program; a build with a fixed runtime path passes only
  // if that path ends the same way.
  EXPECT_TRUE(RuntimeDir().ends_with("/runtime"));
}

}  // namespace
}  // namespace vellora::vision
