/*
 * Exercises ReadArchive on small hand-written documents, and PackedList also on its own. Read runs
 * a text through a MemorySource and a media::Reader, Refusal reduces the outcome to its error
 * message, and Repeated builds lists long enough to reach a limit. The cases cover which error is
 * reported, how nulls and repeated keys are taken, what a packed photo keeps, and where the limits
 * stop the reading. Trickle feeds a document byte by byte and can end in a failure.
 */
#include "internal/catalog/archive_reader.h"

#include <gtest/gtest.h>

#include "internal/base/json_value.h"

namespace vellora::catalog {
namespace {

// The default Context is a temporary that lives until the full expression with the call ends. The
// reader exists only inside this function, so its reference to the context stays valid.
Result<ArchiveContent> Read(std::string_view text, const Context& ctx = Context()) {
  media::MemorySource source(text);
  media::Reader reader(ctx, source);
  return ReadArchive(reader);
}

// Keeps a table case down to one string comparison; a document that is accepted by mistake shows
// up as a mismatch with the expected message.
std::string Refusal(std::string_view text) {
  auto read = Read(text);
  return read ? "" : read.error().message();
}

// Joins with commas and leaves no trailing one, so the caller adds the brackets: Repeated("{}", 3)
// gives "{},{},{}".
std::string Repeated(std::string_view item, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += std::string(i ? "," : "") + std::string(item);
  return out;
}

// Each message must name the full path to the value, with list indexes counted from 0. An integer
// field refuses 1.0 although its value is whole, and 9223372036854775808 because it is one above
// INT64_MAX; both messages quote the number. A category's count is type-checked although
// ArchiveCategory has no field for it.
TEST(ArchiveReaderTest, ValuesOfTheWrongTypeFailWithTheDecodersError) {
  struct Case {
    std::string archive, message;
  } cases[] = {
      {"[]", "json: cannot unmarshal array into Transfer of type object"},
      {"7", "json: cannot unmarshal number into Transfer of type object"},
      {R"({"schema":"1"})", "json: cannot unmarshal string into Transfer.schema of type integer"},
      {R"({"schema":1.0})",
       "json: cannot unmarshal number 1.0 into Transfer.schema of type integer"},
      {R"({"schema":true})", "json: cannot unmarshal bool into Transfer.schema of type integer"},
      {R"({"photos":{}})", "json: cannot unmarshal object into Transfer.photos of type array"},
      {R"({"photos":[{},7]})",
       "json: cannot unmarshal number into Transfer.photos[1] of type object"},
      {R"({"photos":[{"manual":"yes"}]})",
       "json: cannot unmarshal string into Transfer.photos[0].manual of type boolean"},
      {R"({"photos":[{"id":5}]})",
       "json: cannot unmarshal number into Transfer.photos[0].id of type string"},
      {R"({"photos":[{"processed":1.5}]})",
       "json: cannot unmarshal number 1.5 into Transfer.photos[0].processed of type integer"},
      {R"({"photos":[{"processed":9223372036854775808}]})",
       "json: cannot unmarshal number 9223372036854775808 into Transfer.photos[0].processed of "
       "type integer"},
      {R"({"categories":[{"clip":"0.5"}]})",
       "json: cannot unmarshal string into Transfer.categories[0].clip of type number"},
      {R"({"categories":[{"count":"3"}]})",
       "json: cannot unmarshal string into Transfer.categories[0].count of type integer"},
      {R"({"categories":[{"examples":[{"name":[]}]}]})",
       "json: cannot unmarshal array into Transfer.categories[0].examples[0].name of type string"},
      {R"({"categories":[{"images":{}}]})",
       "json: cannot unmarshal object into Transfer.categories[0].images of type array"},
      {R"({"categories":[{},{"images":[{"data":5}]}]})",
       "json: cannot unmarshal number into Transfer.categories[1].images[0].data of type string"},
      {R"({"albums":[{"name":"a","photos":["x",1]}]})",
       "json: cannot unmarshal number into Transfer.albums[0].photos[1] of type string"},
      {R"({"history":"recent"})",
       "json: cannot unmarshal string into Transfer.history of type array"},
      {R"({"history":[{"at":"now"}]})",
       "json: cannot unmarshal string into Transfer.history[0].at of type integer"},
      // The first wrong value is reported; a syntax error anywhere wins.
      {R"({"schema":"1","photos":{}})",
       "json: cannot unmarshal string into Transfer.schema of type integer"},
      {R"({"schema":"1","photos":{})", "invalid JSON"},
      {R"({"schema":"1"} [])",
       "json: cannot unmarshal string into Transfer.schema of type integer"},
      // And content after a valid document is an error of its own.
      {R"({"schema":1} [])", "invalid library archive"},
      {R"({"schema":1} x)", "invalid library archive"},
      {"", "invalid JSON"},
      {"[" + std::string(300, '[') + std::string(301, ']'), std::string(kJsonTooDeep)},
  };
  // The last case opens 301 arrays and closes 301, so the text is balanced and only its depth is
  // at fault. It must report the depth, not the array that stands where an object belongs.
  for (const Case& c : cases) EXPECT_EQ(Refusal(c.archive), c.message) << c.archive;
}

// The keys inside "note" would have the wrong type if they were taken for the archive's own, so
// they show that an unknown value is skipped whole. White space before and after the document is
// not extra content.
TEST(ArchiveReaderTest, UnknownKeysNullsAndRepeatedKeys) {
  auto read = Read(R"( {"note": {"photos": {"deep": [1, {"schema": "no"}]}}, "schema": 1,
      "photos": [{"id": "a"}], "photos": [null, {"id": "b", "extra": [true]}],
      "history": [{"text": "q"}], "history": null,
      "albums": [{"name": "A", "photos": ["a"], "photos": ["b", null]}],
      "categories": [{"id": "c", "clip": 1, "siglip": 1.5, "count": 3, "examples": null,
                      "images": [{"name": "x.jpg", "data": "AAAA"}],
                      "images": [{"name": "y.jpg"}, null]}]} )"
                   "\n\t");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->schema, 1);
  // Both entries come from the second "photos" list; the "a" of the first is replaced, not added
  // to.
  ASSERT_EQ(read->photos.size(), 2u);
  std::vector<std::string> ids;
  ASSERT_TRUE(read->photos.ForEach([&](std::string_view packed) -> Status {
    ids.push_back(UnpackPhoto(packed).id);
    return Ok();
  }));
  // A null in the list still makes an entry, with blank fields, so the positions of the others do
  // not shift.
  EXPECT_EQ(ids, (std::vector<std::string>{"", "b"}));
  // The null is the last occurrence of the key, so it empties the list read before it.
  EXPECT_TRUE(read->history.empty());
  ASSERT_EQ(read->albums.size(), 1u);
  std::vector<std::string> members;
  ASSERT_TRUE(read->albums[0].photos.ForEach([&](std::string_view id) -> Status {
    members.emplace_back(id);
    return Ok();
  }));
  // The last occurrence also wins inside an album, and a null photo ID is kept as an empty entry.
  EXPECT_EQ(members, (std::vector<std::string>{"b", ""}));
  ASSERT_EQ(read->categories.size(), 1u);
  const ArchiveCategory& c = read->categories[0];
  EXPECT_EQ(c.id, "c");
  // A whole number without a fraction is accepted where a distance is expected. Exact comparison
  // works here because 1 and 1.5 have exact binary forms.
  EXPECT_EQ(c.clip, 1);
  EXPECT_EQ(c.siglip, 1.5);
  // x.jpg went with the first "images" list; y.jpg and the null make the two.
  ASSERT_EQ(c.images.size(), 2u);
  EXPECT_EQ(c.images[0].name, "y.jpg");
  EXPECT_EQ(c.images[1].name, "");
}

// The name of 70000 bytes is longer than a 16-bit length could express, and the times -5 and
// INT64_MAX check the sign and the full width of the packed number.
TEST(ArchiveReaderTest, PhotoEntriesKeepEveryField) {
  auto read = Read(R"({"photos":[{"id":"i","name":"caf\u00e9.jpg","relative":"a/b.jpg",
      "sha256":"d","category":"c","manual":true,"photoKit":true,"processed":-5},
      {"name":")" + std::string(70000, 'n') +
                   R"(","processed":9223372036854775807}]})");
  ASSERT_TRUE(read) << read.error().message();
  std::vector<TransferPhoto> photos;
  ASSERT_TRUE(read->photos.ForEach([&](std::string_view packed) -> Status {
    photos.push_back(UnpackPhoto(packed));
    return Ok();
  }));
  ASSERT_EQ(photos.size(), 2u);
  EXPECT_EQ(photos[0].id, "i");
  EXPECT_EQ(photos[0].name, "caf\xC3\xA9.jpg");
  EXPECT_EQ(photos[0].relative, "a/b.jpg");
  EXPECT_EQ(photos[0].sha256, "d");
  EXPECT_EQ(photos[0].category, "c");
  EXPECT_TRUE(photos[0].manual);
  EXPECT_TRUE(photos[0].photo_kit);
  EXPECT_EQ(photos[0].processed, -5);
  EXPECT_EQ(photos[1].name, std::string(70000, 'n'));
  // The second photo leaves "manual" out after a first one that set it, so a value carried over
  // between entries would show here.
  EXPECT_FALSE(photos[1].manual);
  EXPECT_EQ(photos[1].processed, INT64_MAX);
}

// kMaxImageText is (16777216 / 3 + 1) * 4 = 22369624 characters. The big image has four more, one
// Base64 group above the limit.
TEST(ArchiveReaderTest, ImagesBeyondTheTenthAndOversizedDataAreOnlyCounted) {
  const std::string image = R"({"name":"a.jpg","data":"AAAA"})";
  const std::string big =
      R"({"name":"b.jpg","data":")" + std::string(kMaxImageText + 4, 'A') + R"("})";
  auto read = Read(R"({"categories":[{"images":[)" + big + "," + Repeated(image, 11) + "]}]}");
  ASSERT_TRUE(read) << read.error().message();
  const ArchiveCategory& c = read->categories.at(0);
  // One big image and 11 small ones are counted, while only the first ten are kept. The oversized
  // one takes up one of those ten places, with its name but without its text.
  EXPECT_EQ(c.image_count, 12u);
  ASSERT_EQ(c.images.size(), kMaxArchiveImages);
  EXPECT_TRUE(c.images[0].oversized);
  EXPECT_TRUE(c.images[0].data.empty());
  EXPECT_FALSE(c.images[1].oversized);
  EXPECT_EQ(c.images[1].data, "AAAA");
}

TEST(ArchiveReaderTest, TheLimitsStopTheReadingAtOnce) {
  // Text that is not JSON follows the entry that breaks the limit. A reader that went on would
  // report "invalid JSON", so getting the limit's error proves that it stopped.
  const std::string rest = ",not JSON";
  const std::string too_large = "unsupported library archive version or size";
  EXPECT_EQ(Refusal(R"({"photos":[)" + Repeated("{}", 250001) + rest), too_large);
  // Null entries count towards a limit like any other.
  EXPECT_EQ(Refusal(R"({"categories":[)" + Repeated("null", 501) + rest), too_large);
  EXPECT_EQ(Refusal(R"({"albums":[)" + Repeated("{}", 10001) + rest), too_large);
  EXPECT_EQ(Refusal(R"({"history":[)" + Repeated("{}", 21) + rest), too_large);
  // Exactly 250000 photos and 20 searches must still be accepted; the refusals above are each one
  // more than allowed.
  auto full = Read(R"({"photos":[)" + Repeated("{}", 250000) + R"(],"history":[)" +
                   Repeated("{}", 20) + "]}");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->photos.size(), 250000u);
  EXPECT_EQ(full->history.size(), 20u);
}

// A source that gives its bytes one at a time, then fails if asked to.
class Trickle final : public media::ByteSource {
 public:
  Trickle(std::string bytes, bool fail) : bytes_(std::move(bytes)), fail_(fail) {}
  Result<size_t> Read(void* buffer, size_t size) override {
    // This test comes before the one for a zero size, so a failing source that is used up reports
    // its failure whatever size is asked for.
    if (at_ == bytes_.size()) {
      if (fail_) return Fail("read /archive: input/output error");
      return size_t(0);
    }
    if (size == 0) return size_t(0);
    // One byte per call puts a boundary between reads inside each key, string and longer token of
    // the document.
    static_cast<char*>(buffer)[0] = bytes_[at_++];
    return size_t(1);
  }

 private:
  std::string bytes_;
  bool fail_;
  size_t at_ = 0;
};

TEST(ArchiveReaderTest, ReadsInAnyPiecesAndPassesReadFailuresOn) {
  const std::string archive = R"({"schema":1,"history":[{"id":"h","text":"sunset","at":7}]})";
  const Context background;  // outlives the readers, which keep a reference
  Trickle whole(archive, false);
  media::Reader reader(background, whole);
  auto read = ReadArchive(reader);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->history.size(), 1u);
  EXPECT_EQ(read->history[0].text, "sunset");
  EXPECT_EQ(read->history[0].at, 7);

  // The first 20 bytes end inside the key "history", before its closing quote. The source's
  // failure must be returned, not the "invalid JSON" that the cut text alone would give.
  Trickle broken(archive.substr(0, 20), true);
  media::Reader failing(background, broken);
  EXPECT_EQ(ReadArchive(failing).error().message(), "read /archive: input/output error");

  CancelScope scope;
  // Cancelled before the first read, so the error must be the cancellation although the document
  // itself is valid.
  scope.Cancel();
  auto cancelled = Read(archive, scope.context());
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().IsCancelled());
}

TEST(ArchiveReaderTest, PackedListsKeepEntriesOfAnySizeInOrder) {
  PackedList list;
  std::vector<std::string> entries;
  // Lengths run from 0 to 299 and start over, so empty entries occur at the front and in between.
  for (int i = 0; i < 5000; ++i)
    entries.push_back(std::string(size_t(i % 300), char('a' + i % 26)));
  entries.push_back(std::string(3 << 20, 'z'));  // larger than a block
  // An empty entry right after the 3 MiB one adds no bytes of its own, yet must be counted and
  // visited.
  entries.push_back("");
  for (const auto& e : entries) list.Add(e);
  EXPECT_EQ(list.size(), entries.size());
  size_t at = 0;
  ASSERT_TRUE(list.ForEach([&](std::string_view e) -> Status {
    EXPECT_EQ(e, entries[at]) << at;
    ++at;
    return Ok();
  }));
  // The comparisons inside the callback cannot notice entries that are never visited; this one
  // does.
  EXPECT_EQ(at, entries.size());
  list.Clear();
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace vellora::catalog
