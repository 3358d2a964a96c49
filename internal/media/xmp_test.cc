/*
 * Checks keyword reading, merging, sidecar naming and sidecar writing against hand-made bytes,
 * corpus files of other programs and ExifTool as a second reader. Photo bytes go through
 * EmbeddedXmp to ParseXmpKeywords; a merged packet goes back through ParseXmpKeywords, or through
 * WriteSidecar to disk, where ExifTool reads it. The keywords one merge reports as owned are the
 * next merge's previous ones, so the order of those calls matters. Tests that read the corpus
 * assert its directory first and so fail, not skip, without it. The permission tests do their
 * write as an unprivileged user, since folder and file modes do not stop root.
 */
#include "internal/media/xmp.h"

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "internal/base/test_dir.h"
#include "internal/media/test_exiftool.h"
#include "internal/media/test_images.h"

namespace vellora::media {
namespace {

namespace fs = std::filesystem;
using testing::CorpusDir;
using ::testing::ElementsAre;
using testing::ExiftoolFields;
using testing::ExiftoolList;

// Without a corpus directory the result is "", not a path from the file system's root.
std::string Corpus(const std::string& relative) {
  std::string dir = CorpusDir();
  return dir.empty() ? "" : dir + "/" + relative;
}

// The stream is a temporary, so the file is flushed and closed when the statement ends and the
// next reader sees all of it. Binary mode keeps image bytes as they are.
void Write(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(XmpKeywordsTest, ReadsSidecarsAndEmbeddedPacketsOfOtherPrograms) {
  ASSERT_FALSE(CorpusDir().empty()) << testing::kMissingCorpus;
  struct Case {
    std::string file;
    bool embedded;
    std::vector<std::string> subjects;
  };
  // The expected values are unescaped exactly once: a second pass would turn "&-&amp;-&" into
  // "&-&-&". The last photo must parse to an empty list, not to an error.
  const std::vector<Case> cases = {
      {"xmp/exiftool-XMP.xmp", false, {"test1", "&-&amp;-&"}},
      {"xmp/exiftool-XMP4.xmp", false, {"one", "two"}},
      {"exif-samples/jpg/xmp/BlueSquare.jpg",
       true,
       {"XMP", "Blue Square", "test file", "Photoshop", ".jpg"}},
      {"exif-samples/jpg/xmp/no_exif.jpg", true, {"tag"}},
      {"orientation/Landscape_1.jpg", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string bytes = ReadFileForTest(Corpus(c.file));
    ASSERT_FALSE(bytes.empty());
    // A sidecar is itself the packet; only a photo needs the search through its container.
    std::string packet = c.embedded ? EmbeddedXmp(bytes) : bytes;
    auto keywords = ParseXmpKeywords(packet);
    ASSERT_TRUE(keywords) << keywords.error().message();
    EXPECT_EQ(keywords->subjects, c.subjects);
    // Another reader sees the same keywords.
    EXPECT_EQ(ExiftoolList(ExiftoolFields(Corpus(c.file)), "XMP-dc:Subject"), c.subjects);
  }
}

TEST(XmpKeywordsTest, FindsThePacketAnotherProgramEmbeddedInEachFormat) {
  ASSERT_FALSE(CorpusDir().empty()) << testing::kMissingCorpus;
  TestDir dir;
  // The pixel buffers are 4 x 4 x 3 = 48 bytes for the JPEG and 4 x 4 x 4 = 64 for the PNG.
  const std::map<std::string, std::string> photos = {
      {"a.jpg", testing::EncodeJpeg(4, 4, std::vector<uint8_t>(48, 90))},
      {"a.png", testing::EncodePng(4, 4, std::vector<uint8_t>(64, 90))},
      {"a.tiff", ReadFileForTest(Corpus("exif-samples/tiff/Arbitro.tiff"))},
      {"a.heif", ReadFileForTest(Corpus("exif-samples/heic/samplefilehub.heif"))},
  };
  for (const auto& [name, bytes] : photos) {
    SCOPED_TRACE(name);
    const std::string path = dir / name;
    Write(path, bytes);
    // The photo must start without keywords, so that those found later can only be the ones
    // ExifTool adds. A photo with no packet gives "", which parses as an empty one.
    auto before = ParseXmpKeywords(EmbeddedXmp(bytes));
    ASSERT_TRUE(before);
    EXPECT_TRUE(before->subjects.empty());
    // ExifTool edits the file in place, so it is read again below. Naming the tag twice adds two
    // list items, and the quotes keep the ampersand from the shell.
    testing::CommandOutput(
        "exiftool -q -overwrite_original -XMP-dc:Subject=Alpha "
        "-XMP-dc:Subject='Beta & Gamma' " +
        testing::Quoted(path));
    auto keywords = ParseXmpKeywords(EmbeddedXmp(ReadFileForTest(path)));
    ASSERT_TRUE(keywords) << keywords.error().message();
    EXPECT_THAT(keywords->subjects, ElementsAre("Alpha", "Beta & Gamma"));
  }
  // A WebP container: its chunks, an odd-sized one padded, then the packet.
  const std::string packet = ReadFileForTest(Corpus("xmp/exiftool-XMP4.xmp"));
  // Type, little-endian length, body, then a zero byte after an odd body that the length does not
  // count: "odd" is stored with length 3 but takes 4 + 4 + 3 + 1 = 12 bytes.
  auto chunk = [](std::string_view type, std::string body) {
    std::string out(type);
    for (int i = 0; i < 4; ++i) out += char((body.size() >> (8 * i)) & 0xff);
    out += body;
    if (body.size() % 2 == 1) out += '\0';
    return out;
  };
  // The ICCP chunk starts at byte 30 and the packet's chunk at 42; a walk that forgot the padding
  // would look at 41 and miss it.
  std::string chunks =
      chunk("VP8X", std::string(10, '\0')) + chunk("ICCP", "odd") + chunk("XMP ", packet);
  // The RIFF size stays zero because the search starts at byte 12 and does not read it.
  std::string webp = "RIFF" + std::string(4, '\0') + "WEBP" + chunks;
  auto keywords = ParseXmpKeywords(EmbeddedXmp(webp));
  ASSERT_TRUE(keywords);
  EXPECT_THAT(keywords->subjects, ElementsAre("one", "two"));
  // Framing that does not add up gives no packet.
  EXPECT_EQ(EmbeddedXmp(webp.substr(0, webp.size() - 10)), "");
  // An APP1 segment that claims 65535 bytes in a file of six.
  EXPECT_EQ(EmbeddedXmp(std::string("\xff\xd8\xff\xe1\xff\xff", 6)), "");
  // The directory offset, 0x7fffffff, points far past the eight bytes there are.
  EXPECT_EQ(EmbeddedXmp(std::string("II*\0\xff\xff\xff\x7f", 8)), "");
  // The ftyp box claims 0x18 = 24 bytes but only 21 are there. The literal is split because the f
  // of "ftyp" is a hex digit and would be read as part of \x18.
  EXPECT_EQ(EmbeddedXmp(std::string("\0\0\0\x18"
                                    "ftypheic",
                                    12) +
                        "cut short"),
            "");
}

TEST(XmpKeywordsTest, RefusesTextThatIsNotXmp) {
  // The second text contains "xmpmeta", so it passes Decode's search for a sign of XMP and is
  // refused by the toolkit's parser; the other three fail that search.
  for (std::string_view text :
       {std::string_view("hello, world"), std::string_view("<x:xmpmeta><rdf:RDF"),
        std::string_view("\xff\xd8\xff\xe0 not xml at all"), std::string_view("<?xml version")}) {
    SCOPED_TRACE(text);
    auto parsed = ParseXmpKeywords(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), "not an XMP packet");
    // A merge must refuse as well, or a file that is not a sidecar would be replaced by a fresh
    // packet.
    EXPECT_FALSE(MergeSidecar(text, {.subjects = {"a"}}));
  }
  // Bytes of a format without XMP, or none at all, carry no packet.
  EXPECT_EQ(EmbeddedXmp(""), "");
  EXPECT_EQ(EmbeddedXmp("plain text"), "");
}

TEST(XmpKeywordsTest, MergingKeepsOtherProgramsKeywordsAndReplacesOnlyItsOwn) {
  ASSERT_FALSE(CorpusDir().empty()) << testing::kMissingCorpus;
  const std::string other = ReadFileForTest(Corpus("xmp/exiftool-XMP4.xmp"));
  // First write: "one" was there already and stays the other program's.
  auto first = MergeSidecar(
      other,
      {.subjects = {"Beach", "one"}, .hierarchical = {"Vellora|Category|Beach"}, .previous = {}});
  ASSERT_TRUE(first) << first.error().message();
  // Subjects come before hierarchical keywords in the owned list, and "one" is absent because the
  // sidecar already had it.
  EXPECT_THAT(first->owned, ElementsAre("Beach", "Vellora|Category|Beach"));
  auto read = ParseXmpKeywords(first->packet);
  ASSERT_TRUE(read);
  // Kept keywords hold their old order and new ones follow.
  EXPECT_THAT(read->subjects, ElementsAre("one", "two", "Beach"));
  EXPECT_THAT(read->hierarchical, ElementsAre("Vellora|Category|Beach"));

  // Second write replaces what the first added, never "one" or "two".
  auto second = MergeSidecar(first->packet, {.subjects = {"Forest"},
                                             .hierarchical = {"Vellora|Category|Forest"},
                                             .previous = first->owned});
  ASSERT_TRUE(second);
  read = ParseXmpKeywords(second->packet);
  ASSERT_TRUE(read);
  EXPECT_THAT(read->subjects, ElementsAre("one", "two", "Forest"));
  EXPECT_THAT(read->hierarchical, ElementsAre("Vellora|Category|Forest"));

  // Nothing left to write: the sidecar holds the other program's keywords only.
  auto cleared = MergeSidecar(second->packet, {.previous = second->owned});
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->owned.empty());
  read = ParseXmpKeywords(cleared->packet);
  ASSERT_TRUE(read);
  EXPECT_THAT(read->subjects, ElementsAre("one", "two"));
  EXPECT_TRUE(read->hierarchical.empty());
}

// Every field ExifTool reads, except the file's own and the keywords.
JsonValue OtherFields(JsonValue fields) {
  JsonValue kept = JsonValue::object();
  for (const auto& [key, value] : fields.items()) {
    // These describe the file or the tool that wrote the packet, so they change with a rewrite
    // even when no property does.
    if (key == "SourceFile" || key.starts_with("System:") || key.starts_with("ExifTool:") ||
        key.starts_with("File:") || key == "XMP-x:XMPToolkit" || key == "XMP-dc:Subject" ||
        key == "XMP-lr:HierarchicalSubject") {
      continue;
    }
    kept[key] = value;
  }
  return kept;
}

TEST(XmpKeywordsTest, AnotherReaderSeesTheMergedKeywordsAndEverythingElseUnchanged) {
  ASSERT_FALSE(CorpusDir().empty()) << testing::kMissingCorpus;
  TestDir dir;
  // The empty name stands for a photo without a sidecar, where the merge starts from "".
  for (std::string name : {"exiftool-XMP.xmp", "exiftool-XMP4.xmp", ""}) {
    SCOPED_TRACE(name);
    std::string existing = name.empty() ? "" : ReadFileForTest(Corpus("xmp/" + name));
    std::string path = dir / (name.empty() ? "new.xmp" : name);
    if (!name.empty()) Write(path, existing);
    // Both readings must come before WriteSidecar, which replaces the file at this same path.
    JsonValue before = name.empty() ? JsonValue::object() : OtherFields(ExiftoolFields(path));
    std::vector<std::string> others = name.empty()
                                          ? std::vector<std::string>{}
                                          : ExiftoolList(ExiftoolFields(path), "XMP-dc:Subject");
    auto merged = MergeSidecar(
        existing, {.subjects = {"Mountain", "Ski trip"},
                   .hierarchical = {"Vellora|Category|Mountain", "Vellora|Tag|Ski trip"}});
    ASSERT_TRUE(merged) << merged.error().message();
    ASSERT_TRUE(WriteSidecar(Context(), path, merged->packet));
    JsonValue after = ExiftoolFields(path);
    ASSERT_TRUE(after.is_object());
    std::vector<std::string> subjects = others;
    subjects.insert(subjects.end(), {"Mountain", "Ski trip"});
    EXPECT_EQ(ExiftoolList(after, "XMP-dc:Subject"), subjects);
    EXPECT_THAT(ExiftoolList(after, "XMP-lr:HierarchicalSubject"),
                ElementsAre("Vellora|Category|Mountain", "Vellora|Tag|Ski trip"));
    // For a new sidecar `before` is empty, so this also shows that the merge adds no property
    // beyond the keywords.
    EXPECT_EQ(OtherFields(after), before);
  }
}

TEST(XmpKeywordsTest, SidecarNameFollowsWhatTheFolderHolds) {
  struct Case {
    std::string photo;
    std::set<std::string> present;
    std::string sidecar;
  };
  // The short name wins when both exist, and a sibling photo forces the long one, its extension
  // matched in either case. Only the last dot starts an extension, and a leading dot does not, so
  // ".hidden" is its own stem.
  const std::vector<Case> cases = {
      {"/p/IMG_1.jpg", {}, "/p/IMG_1.xmp"},
      {"/p/IMG_1.jpg", {"/p/IMG_1.xmp"}, "/p/IMG_1.xmp"},
      {"/p/IMG_1.jpg", {"/p/IMG_1.jpg.xmp"}, "/p/IMG_1.jpg.xmp"},
      {"/p/IMG_1.jpg", {"/p/IMG_1.jpg.xmp", "/p/IMG_1.xmp"}, "/p/IMG_1.xmp"},
      {"/p/IMG_1.jpg", {"/p/IMG_1.png"}, "/p/IMG_1.jpg.xmp"},
      {"/p/IMG_1.JPG", {"/p/IMG_1.HEIC"}, "/p/IMG_1.JPG.xmp"},
      {"/p/a.b.jpg", {}, "/p/a.b.xmp"},
      {"/p/.hidden", {}, "/p/.hidden.xmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.photo);
    EXPECT_EQ(SidecarPath(c.photo, [&](const std::string& p) { return c.present.contains(p); }),
              c.sidecar);
  }
}

TEST(XmpKeywordsTest, WritingReplacesTheSidecarWholeAndKeepsItsPermissions) {
  TestDir dir;
  std::string path = dir / "a.xmp";
  Write(path, "old");
  ::chmod(path.c_str(), 0644);
  // A new sidecar gets mode 0600, as does the temporary file, so finding 0644 afterwards shows
  // that the old file's mode was carried over.
  ASSERT_TRUE(WriteSidecar(Context(), path, "new packet"));
  EXPECT_EQ(ReadFileForTest(path), "new packet");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Nothing but the sidecar is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  auto read = ReadSidecar(Context(), path);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "new packet");
  auto missing = ReadSidecar(Context(), dir / "none.xmp");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
  fs::create_symlink(path, dir / "link.xmp");
  // Reading fails because the open does not follow links; writing fails because lstat sees a link
  // and not a regular file. The link's target stays untouched.
  EXPECT_FALSE(ReadSidecar(Context(), dir / "link.xmp"));
  EXPECT_FALSE(WriteSidecar(Context(), dir / "link.xmp", "x"));
  EXPECT_EQ(ReadFileForTest(path), "new packet");
}

// Runs fn as the user "nobody" in a child process when the test runs as root
// (whom no folder's mode stops), else here; returns its exit status.
int AsUnprivilegedUser(const std::function<int()>& fn) {
  if (::geteuid() != 0) return fn();
  pid_t child = ::fork();
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    // The groups must go first: after setuid the process no longer has the right to change them.
    // The exit status 125 differs from those the callbacks return.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(125);
    }
    ::_exit(fn());
  }
  int status = 0;
  // A failed fork or a child killed by a signal gives -1, which no caller takes for success.
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(XmpKeywordsTest, AReadOnlyFolderRefusesTheSidecarByName) {
  TestDir dir;
  std::string folder = dir / "photos";
  fs::create_directory(folder);
  std::string path = folder + "/a.xmp";
  Write(path, "old");
  ::chmod(path.c_str(), 0644);
  // The sidecar itself is the writer's own; only its folder refuses.
  if (::geteuid() == 0 && ::chown(path.c_str(), 65534, 65534) != 0) FAIL() << "chown";
  ::chmod(folder.c_str(), 0555);
  ::chmod(dir.path().c_str(), 0755);
  // An expectation that failed in the forked child would not reach this process, so the outcome
  // travels as a number: 1 when the write succeeded, 2 when the message was wrong. The message
  // must name the sidecar, though it is the temporary file that could not be created.
  int status = AsUnprivilegedUser([&] {
    auto s = WriteSidecar(Context(), path, "new");
    if (s) return 1;
    if (s.error().message() != "create " + path + ": permission denied") return 2;
    return 0;
  });
  ::chmod(folder.c_str(), 0755);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFileForTest(path), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST(XmpKeywordsTest, AReadOnlySidecarIsLeftAsItIs) {
  TestDir dir;
  std::string folder = dir / "photos";
  fs::create_directory(folder);
  std::string path = folder + "/a.xmp";
  Write(path, "old");
  ::chmod(path.c_str(), 0444);
  ::chmod(folder.c_str(), 0777);
  ::chmod(dir.path().c_str(), 0755);
  // The folder lets anyone replace files, so a rename would succeed; only WriteSidecar's own
  // access check protects the read-only sidecar.
  int status = AsUnprivilegedUser([&] {
    auto s = WriteSidecar(Context(), path, "new");
    if (s) return 1;
    // "write" and not "create" shows that the refusal came before a temporary file was tried.
    if (s.error().message() != "write " + path + ": permission denied") return 2;
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFileForTest(path), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace vellora::media
