/*
 * Exercises the archive round trip on real catalogs and small JPEG files in temporary folders.
 * Archives are written from store_ and, except where a test restores into its own library or a
 * separate catalog, restored into target_. A test adds content, takes the JSON from Archive, may
 * alter the files or the document, then restores and reads the outcome back through the catalog's
 * queries. Where size or order matters, the JSON text is put together by hand.
 */
#include "internal/library/archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>

#include "internal/base/files.h"
#include "internal/base/json_value.h"
#include "internal/base/test_memory.h"
#include "internal/base/uuid.h"
#include "internal/catalog/albums.h"
#include "internal/catalog/categories.h"
#include "internal/catalog/history.h"
#include "internal/catalog/test_store.h"
#include "internal/media/digest.h"
#include "internal/media/test_images.h"

namespace vellora::catalog {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// An evenly grey image of 8 by 6 pixels with three bytes each. Photos in one test get different
// shades so that their digests differ.
std::string Jpeg(uint8_t shade) {
  return media::testing::EncodeJpeg(8, 6, std::vector<uint8_t>(8 * 6 * 3, shade));
}

// Two catalogs: the one an archive is written from, with photos below a
// parent folder, and the one it is restored into, where the same files lie
// below another folder.
class TransferTest : public CatalogTest {
 protected:
  // The base class opens store_. The second catalog has a folder of its own, so the two share
  // nothing.
  void SetUp() override {
    CatalogTest::SetUp();
    auto other = Open(other_dir_.path());
    ASSERT_TRUE(other);
    target_.emplace(std::move(*other));
  }
  // A catalogued photo at path (written there), in the category.
  std::string AddPhoto(const std::string& path, uint8_t shade, const std::string& category = "",
                       bool manual = false) {
    // The photo's own folder becomes its source, so photos in different folders have different
    // roots. The path in the archive is computed from Archive's parent and not from these links.
    fs::create_directories(fs::path(path).parent_path());
    std::string bytes = Jpeg(shade);
    // The temporary stream closes at the end of the statement, so the file is complete before
    // anything reads it.
    std::ofstream(path, std::ios::binary) << bytes;
    auto root = AddRoot(*store_, {.id = NewUUID(),
                                  .path = fs::path(path).parent_path().string(),
                                  .individual = false,
                                  .available = true})
                    .value();
    // The digest is that of the bytes just written, which is what lets a restore recognise the
    // file later.
    Photo photo{.id = NewUUID(),
                .path = path,
                .name = fs::path(path).filename().string(),
                .size = int64_t(bytes.size()),
                .modified = 1,
                .digest = media::SHA(bytes),
                .status = "ready"};
    EXPECT_TRUE(SavePhoto(*store_, photo,
                          {.root_id = root.id, .photo_id = photo.id, .relative = photo.name}, ""));
    if (!category.empty()) {
      EXPECT_TRUE(Assign(*store_, photo.id, {.category = category, .manual = manual}, !manual));
    }
    return photo.id;
  }
  // Goes through the JSON text instead of handing over the Transfer, so each use tests the writer
  // together with the reader. With an empty parent no entry has a relative path.
  std::string Archive(const std::string& parent) {
    auto transfer = BuildTransfer(*store_, parent, Context());
    EXPECT_TRUE(transfer) << transfer.error().message();
    JsonWriter w;
    WriteTransfer(w, *transfer);
    return std::move(w).Finish().value();
  }
  Root Parent(const std::string& path) { return RecognizePath(path).value(); }
  std::string NewCategory(Store& store, const std::string& name, const std::string& query) {
    catalog::Category c;
    c.name = name;
    c.query = query;
    // 0.5 passes the category check, while BadArchivesAreRefusedWhole uses a clip of 3 to fail it.
    c.clip = c.siglip = 0.5;
    return SaveCategory(store, c).value();
  }
  // Compares names exactly, so finding "beach" also shows that its spelling was kept. Empty when
  // there is none.
  std::string CategoryID(Store& store, const std::string& name) {
    auto categories = Categories(store, Context()).value();
    for (const auto& c : categories) {
      if (c.name == name) return c.id;
    }
    return "";
  }

  // Archives are written relative to old_parent_ and restored below new_parent_; elsewhere_ holds
  // a photo outside both.
  TestDir other_dir_, old_parent_, new_parent_, elsewhere_;
  std::optional<Store> target_;
};

// Four photos stand for the possible outcomes: a.jpg and b.jpg are found, changed.jpg fails on its
// digest, and outside.jpg has no relative path to look for. That makes four restored, two of them
// missing.
TEST_F(TransferTest, TheOrganisationMovesToAnotherFolderAndCatalog) {
  std::string beach = NewCategory(*store_, "beach", "a sandy beach");
  ASSERT_TRUE(AddExample(*store_, beach, "shore.jpg", Jpeg(200)));
  // The only photo assigned by hand, so that the manual mark can be checked after the trip.
  std::string kept = AddPhoto(old_parent_ / "2024/a.jpg", 10, beach, true);
  AddPhoto(old_parent_ / "2024/b.jpg", 20, beach, false);
  AddPhoto(old_parent_ / "changed.jpg", 30);
  AddPhoto(elsewhere_ / "outside.jpg", 40);
  ASSERT_TRUE(AddToAlbum(*store_, "Trip", {kept}));
  ASSERT_TRUE(Remember(*store_, "sunset"));
  std::string archive = Archive(old_parent_.path());
  EXPECT_THAT(archive, ::testing::HasSubstr(R"("relative":"2024/a.jpg")"));
  EXPECT_THAT(archive,
              ::testing::HasSubstr(R"("examples":null,"images":[{"name":"shore.jpg","data":")"));

  // The files arrive below another folder; one of them was edited meanwhile.
  fs::create_directories(new_parent_ / "2024");
  fs::copy(old_parent_ / "2024/a.jpg", new_parent_ / "2024/a.jpg");
  fs::copy(old_parent_ / "2024/b.jpg", new_parent_ / "2024/b.jpg");
  // The same relative path with another shade, so the file is there but its digest does not match.
  std::ofstream(new_parent_ / "changed.jpg", std::ios::binary) << Jpeg(99);
  auto result = library::RestoreArchive(Context(), *target_, archive, Parent(new_parent_.path()));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->photos, 4);
  EXPECT_EQ(result->missing, 2);
  // The names follow the order of the archive's entries, which this test does not fix, so any
  // order will do.
  EXPECT_THAT(result->unresolved, ::testing::UnorderedElementsAre("changed.jpg", "outside.jpg"));

  // The target had nothing at this path, so the photo keeps the archive's ID and can be looked up
  // by it.
  Photo a = GetPhoto(*target_, kept, Context()).value();
  EXPECT_EQ(a.path, new_parent_ / "2024/a.jpg");
  EXPECT_EQ(a.status, "ready");
  EXPECT_TRUE(a.manual);
  EXPECT_EQ(a.category_name, "beach");
  // The archive carries no thumbnails; this one was made while the file was being found.
  EXPECT_TRUE(Thumbnail(*target_, kept, Context()));
  auto outside = FindByName(*target_, "outside.jpg", 1).value().at(0);
  EXPECT_EQ(outside.status, "unavailable");
  // A missing photo is filed under its own ID below the new parent, not under its old path.
  EXPECT_EQ(outside.path, new_parent_ / (".vellora-unresolved/" + outside.id));
  auto albums = Albums(*target_).value();
  ASSERT_EQ(albums.size(), 1u);
  EXPECT_EQ(albums[0].count, 1);
  EXPECT_EQ(History(*target_).value().at(0).text, "sunset");
  EXPECT_EQ(Examples(*target_, CategoryID(*target_, "beach")).value().size(), 1u);

  // A second restore matches every photo by its path and adds nothing.
  auto again = library::RestoreArchive(Context(), *target_, archive, Parent(new_parent_.path()));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(Selection(*target_, {})->size(), 4u);
  EXPECT_EQ(Albums(*target_)->size(), 1u);
  EXPECT_EQ(History(*target_)->size(), 1u);
  // Whatever a fresh catalog starts with is matched by name as well, so both end with the same
  // number.
  EXPECT_EQ(Categories(*target_, Context())->size(), Categories(*store_, Context())->size());
}

// An archive restored into the library it came from, with a photo whose
// file no longer reads as the archive says: the photo is there under its
// own path, so the restore is refused in words and changes nothing.
TEST_F(TransferTest, ARestoreIntoItsOwnLibraryNamesThePhotoItCannotPlace) {
  // a.jpg stays intact and is entered before the missing b.jpg fails, so the refusal also has to
  // undo a write that worked.
  AddPhoto(old_parent_ / "a.jpg", 10);
  AddPhoto(old_parent_ / "b.jpg", 20);
  std::string archive = Archive(old_parent_.path());
  // With the digest gone, b.jpg counts as missing and is given an unresolved path. That path is
  // new, but the ID belongs to the old row, a conflict which the upsert on path_key does not
  // settle.
  std::ofstream(old_parent_ / "b.jpg", std::ios::binary) << "no longer a photo";
  auto result = library::RestoreArchive(Context(), *store_, archive, Parent(old_parent_.path()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "b.jpg of the archive is already in this library as " + (old_parent_ / "b.jpg") +
                ", and the archive's copy was not found as that file under " + old_parent_.path() +
                ": nothing was imported");
  auto b = FindByName(*store_, "b.jpg", 1).value();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].path, old_parent_ / "b.jpg");
  EXPECT_EQ(Selection(*store_, {})->size(), 2u);
}

// "Beach" in the archive meets "beach" in the target. Only the lower-cased names agree; the IDs,
// texts and examples differ.
TEST_F(TransferTest, ACategoryOfTheSameNameTakesTheArchivesTextAndExamples) {
  std::string beach = NewCategory(*store_, "Beach", "sand and sea");
  catalog::Category limits;
  limits.id = beach;
  limits.name = "Beach";
  limits.query = "sand and sea";
  // Differs from the 0.5 that NewCategory gave the target, so a limit left untouched would show.
  limits.clip = 0.7;
  limits.siglip = 0.5;
  ASSERT_TRUE(SaveCategory(*store_, limits));
  ASSERT_TRUE(AddExample(*store_, beach, "one.jpg", Jpeg(1)));
  ASSERT_TRUE(AddExample(*target_, NewCategory(*target_, "beach", "old text"), "old.jpg", Jpeg(2)));
  // No photo takes part, so the empty parent and the empty folder do no harm.
  ASSERT_TRUE(
      library::RestoreArchive(Context(), *target_, Archive(""), Parent(new_parent_.path())));
  std::string restored = CategoryID(*target_, "beach");
  ASSERT_FALSE(restored.empty()) << "the name stays as it was";
  auto examples = Examples(*target_, restored).value();
  // One and not two: old.jpg had to give way to the archive's example.
  ASSERT_EQ(examples.size(), 1u);
  EXPECT_EQ(examples[0].name, "one.jpg");
  auto restored_all = Categories(*target_, Context()).value();
  for (const auto& c : restored_all) {
    if (c.id == restored) {
      EXPECT_EQ(c.query, "sand and sea");
      EXPECT_EQ(c.clip, 0.7);
    }
  }
}

// Bad archives fail whole and change nothing.
TEST_F(TransferTest, BadArchivesAreRefusedWhole) {
  std::string photo = AddPhoto(old_parent_ / "a.jpg", 10);
  // The cases made with the helper below differ from an accepted archive in one place, so that
  // place explains the refusal.
  JsonValue good = ParseJson(Archive(old_parent_.path())).value();
  // Changes a copy, so good is the same for the next case.
  auto with = [&](auto change) {
    JsonValue changed = good;
    change(changed);
    return EncodeJson(changed).value();
  };
  auto searches = JsonValue::array();
  // 21 searches are more than an archive may have. Their texts differ, so it is not a repetition
  // that is refused.
  for (int i = 0; i < 21; ++i)
    searches.push_back({{"id", NewUUID()}, {"text", "q" + std::to_string(i)}, {"at", i}});
  struct Case {
    std::string archive;
    std::string error;
  };
  // Malformed documents, wrong types and exceeded limits fail while reading. The bad categories,
  // photos and albums fail inside the catalog's transaction, so for them the checks in the loop
  // also prove the rollback.
  const Case cases[] = {
      {"{\"schema\": 1", "invalid JSON"},
      {EncodeJson(good).value() + " []", "invalid library archive"},
      {with([](JsonValue& j) { j["schema"] = 2; }), "unsupported library archive version or size"},
      {with([&](JsonValue& j) { j["history"] = searches; }),
       "unsupported library archive version or size"},
      {with([&](JsonValue& j) {
         // A valid ID that belongs to no photo of the archive. The archive's own photo has been
         // entered by then and must disappear again.
         j["albums"] = JsonValue::array({{{"name", "X"}, {"photos", {NewUUID()}}}});
       }),
       "archive album refers to an unknown photo"},
      {with([](JsonValue& j) { j["photos"][0]["category"] = NewUUID(); }),
       "archive category reference missing"},
      {with([](JsonValue& j) { j["photos"][0]["id"] = "x"; }), "invalid photo entry in archive"},
      {with([](JsonValue& j) { j["categories"][0]["clip"] = 3; }), "invalid category in archive"},
      {with([](JsonValue& j) {
         // AAAA is proper base64 for three bytes, so the refusal rests on the name.
         // CheckArchiveExamples passes over such an image and leaves the message to the restore.
         j["categories"][0]["images"] = JsonValue::array({{{"name", "a.txt"}, {"data", "AAAA"}}});
       }),
       "invalid category example in archive"},
      // Values of the wrong type are the decoder's to report.
      {with([](JsonValue& j) { j["photos"] = JsonValue::object(); }),
       "json: cannot unmarshal object into Transfer.photos of type array"},
      {"[" + EncodeJson(good).value() + "]",
       "json: cannot unmarshal array into Transfer of type object"},
      {with([](JsonValue& j) { j["schema"] = "1"; }),
       "json: cannot unmarshal string into Transfer.schema of type integer"},
      {with([](JsonValue& j) { j["photos"][0]["manual"] = "yes"; }),
       "json: cannot unmarshal string into Transfer.photos[0].manual of type boolean"},
      {with([](JsonValue& j) {
         j["albums"] = JsonValue::array({{{"name", "X"}, {"photos", 1}}});
       }),
       "json: cannot unmarshal number into Transfer.albums[0].photos of type array"},
  };
  // Taken once before the loop, since all cases share one target and none of them may change it.
  const size_t categories = Categories(*target_, Context())->size();
  for (const auto& c : cases) {
    // The old parent still holds a.jpg, so a refusal cannot come from a file that was not found.
    auto result =
        library::RestoreArchive(Context(), *target_, c.archive, Parent(old_parent_.path()));
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(Selection(*target_, {})->size(), 0u) << c.error;
    EXPECT_EQ(Categories(*target_, Context())->size(), categories) << c.error;
    // The folder source is added before the first photo is checked, so it too has to be rolled
    // back.
    EXPECT_TRUE(Roots(*target_, Context())->empty()) << c.error;
  }
  (void)photo;
}

// An archive of `photos` photo entries as a large library's archive has
// them (about 250 bytes each), one category and an album of every photo.
std::string LargeArchive(int photos) {
  const std::string category = "0d6c2f4e-1b3a-4c5d-8e9f-a0b1c2d3e4f5";
  // The album's list follows the photos in the document, so its members are gathered in the same
  // loop and appended at the end.
  std::string members;
  std::string text = R"({"schema":1,"categories":[{"id":")" + category +
                     R"(","name":"beach","query":"sand and sea","clip":1.3,"siglip":1.369,)"
                     R"("count":0,"examples":null}],"photos":[)";
  for (int i = 0; i < photos; ++i) {
    // Starting at a million keeps the number at seven digits, so the entries are nearly equal in
    // length.
    const std::string id = NewUUID(), number = std::to_string(1000000 + i);
    if (i > 0) text += ',', members += ',';
    // The digest is that of the number's text. It only has to be well formed and different each
    // time, as no file exists to compare it with.
    text += R"({"id":")" + id + R"(","name":"IMG_)" + number +
            R"(.jpg","relative":"2019/summer/IMG_)" + number + R"(.jpg","sha256":")" +
            media::SHA(number) + R"(","category":")" + category + R"(","manual":)" +
            (i % 3 == 0 ? "true" : "false") + R"(,"processed":1700000000000})";
    members += '"' + id + '"';
  }
  return text + R"(],"albums":[{"name":"All","photos":[)" + members + R"(]}],"history":[]})";
}

// The archive is decoded as it is read: a restore holds little more than
// the archive's size, not a parsed document many times larger.
TEST_F(TransferTest, ARestoreHoldsAboutTheArchivesSize) {
  // At about 250 bytes each, 100000 entries make some 25 million bytes, above the 20 MiB (20971520
  // bytes) asserted below.
  constexpr int kPhotos = 100000;
  TestDir files, catalog;
  const std::string path = files / "library.json";
  int64_t size = 0;
  {
    // The text lives in this block only, so it is released before the measuring starts.
    std::string text = LargeArchive(kPhotos);
    size = int64_t(text.size());
    std::ofstream(path, std::ios::binary) << text;
  }
  ASSERT_GT(size, int64_t(20) << 20);
  const Root parent = Parent(new_parent_.path());
  // A child process has a peak of its own. A failed assertion there would not reach this test, so
  // the function answers with a bool.
  auto growth = PeakGrowthInChild([&] {
    // The catalog is opened in the child as well, so its page cache is part of the growth, which
    // the constant below allows for.
    auto store = Open(catalog.path());
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!store || !fd.valid()) return false;
    media::FdSource source(fd.get());
    auto restored = library::RestoreArchive(Context(), *store, source, parent);
    // The parent folder is empty, so every photo is missing and the list of names stops at 100.
    // The catalog is closed here because the test opens it again afterwards.
    return restored && restored->photos == kPhotos && restored->missing == kPhotos &&
           restored->unresolved.size() == 100 && store->Close();
  });
  ASSERT_TRUE(growth) << "the restore in the child failed";
  // The constant: the catalog's page cache (64 MiB) and some room.
  const int64_t constant = int64_t(80) << 20;
  // An archive of 30 MiB, for example, may take 3 * 30 + 80 = 170 MiB.
  EXPECT_LE(*growth, 3 * size + constant)
      << "peak " << *growth / (1 << 20) << " MiB for an archive of " << size / (1 << 20) << " MiB";
  auto restored = Open(catalog.path());
  ASSERT_TRUE(restored);
  EXPECT_EQ(Selection(*restored, {})->size(), size_t(kPhotos));
  EXPECT_EQ(Albums(*restored)->at(0).count, kPhotos);
}

// The names of the missing photos a restore reports are the archive's
// first ones in its order, whatever order their IDs have; the photo found
// and every missing one are entered.
TEST_F(TransferTest, TheMissingPhotosReportedAreTheArchivesFirst) {
  const std::string bytes = Jpeg(30);
  std::ofstream(new_parent_ / "kept.jpg", std::ios::binary) << bytes;
  // More than the 200 names at which RestorePhotos cuts its list, so the test passes through one
  // cut (200 to 100) and the final sort of the 150 then left.
  constexpr int kMissing = 250;
  std::string text = R"({"schema":1,"categories":[],"photos":[)";
  std::vector<std::string> names;
  auto entry = [&](const std::string& id, const std::string& name, const std::string& digest) {
    // The text ends in a bracket only before the first entry, which therefore gets no comma.
    if (text.back() != '[') text += ',';
    text += R"({"id":")" + id + R"(","name":")" + name + R"(","relative":"sub/)" + name +
            R"(","sha256":")" + digest + R"(","category":"","manual":false,"processed":1})";
  };
  const std::string kept = NewUUID();
  for (int i = 0; i < kMissing; ++i) {
    // IDs that fall as the archive goes on.
    char id[37];
    // Fills the array with 36 characters and the closing zero. The first ID starts with 000000fa
    // (250) and the last with 00000001, so working through the IDs in order meets the archive's
    // entries backwards.
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", unsigned(kMissing - i));
    names.push_back("IMG_" + std::to_string(i) + ".jpg");
    entry(id, names.back(), media::SHA(names.back()));
    // The found photo stands among the missing ones, after entry 125, and must not appear in the
    // names.
    if (i == kMissing / 2) entry(kept, "kept.jpg", media::SHA(bytes));
  }
  text += R"(],"albums":[],"history":[]})";
  // The found photo lies at the top of the folder, not below "sub".
  text.replace(text.find("sub/kept.jpg"), 12, "kept.jpg");

  auto result = library::RestoreArchive(Context(), *target_, text, Parent(new_parent_.path()));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->photos, kMissing + 1);
  EXPECT_EQ(result->missing, kMissing);
  // IMG_0.jpg to IMG_99.jpg, the very entries that the restore reaches last.
  names.resize(100);
  EXPECT_EQ(result->unresolved, names);
  EXPECT_EQ(GetPhoto(*target_, kept, Context()).value().status, "ready");
  EXPECT_EQ(Selection(*target_, {})->size(), size_t(kMissing + 1));
}

// The archive's limits hold while it is read: more searches or photos than
// an archive may have stop the reading there, before the rest (here not
// even JSON) is read.
TEST_F(TransferTest, LimitsAreEnforcedWhileReading) {
  std::string searches = R"({"history":[)";
  // The comma at the end leaves the array open, so the text appended below stands where the next
  // entry would be.
  for (int i = 0; i < 21; ++i) searches += R"({"text":"q","at":1},)";
  std::string photos = R"({"photos":[)";
  // Empty entries are enough, as the number alone is to be refused: 250001 is one more than a
  // quarter of a million.
  for (int i = 0; i < 250001; ++i) photos += "{},";
  for (const std::string& archive : {searches, photos}) {
    // Had the reader gone on to the appended words, the message would be about the JSON and not
    // the size.
    auto refused = library::RestoreArchive(Context(), *target_, archive + "not JSON",
                                           Parent(new_parent_.path()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "unsupported library archive version or size");
  }
  EXPECT_TRUE(Roots(*target_, Context())->empty());
}

// The catalog's transaction only writes what was found before it: a file
// that FindArchivePhotos found is recorded with its facts and thumbnail even
// though it is gone by the time of the transaction, and the files it did not
// find are missing even where they are.
TEST_F(TransferTest, TheTransactionWritesWhatWasFoundBeforeIt) {
  std::string kept = AddPhoto(old_parent_ / "a.jpg", 10);
  AddPhoto(old_parent_ / "b.jpg", 20);
  // Takes the steps of library::RestoreArchive one by one, so that files can change between the
  // finding and the writing.
  auto content = ReadLibraryArchive(Archive(old_parent_.path()), Context());
  ASSERT_TRUE(content);
  const Root parent = Parent(old_parent_.path());
  auto found = library::FindArchivePhotos(Context(), *content, parent);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  // Gets only a.jpg, although b.jpg was found as well.
  FoundFiles chosen;
  auto a = found->Find(kept);
  ASSERT_TRUE(a && *a);
  // Copied now, because the record is moved into chosen below.
  const std::string thumbnail = (*a)->thumbnail;
  EXPECT_FALSE(thumbnail.empty());
  ASSERT_TRUE(chosen.Add(kept, std::move(**a)));
  // From here on the record in chosen is all that the restore has of this file.
  fs::remove(old_parent_ / "a.jpg");

  auto result = Restore(*target_, *content, parent, chosen, Context());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->photos, 2);
  EXPECT_EQ(result->missing, 1);
  // The file of b.jpg is still in the folder; Restore goes by the FoundFiles it is given and does
  // not look there.
  EXPECT_THAT(result->unresolved, ElementsAre("b.jpg"));
  Photo restored = GetPhoto(*target_, kept, Context()).value();
  EXPECT_EQ(restored.status, "ready");
  EXPECT_EQ(restored.path, old_parent_ / "a.jpg");
  // The bytes went through the spools of both found and chosen before they reached the catalog, so
  // equality checks Add and Find too.
  EXPECT_EQ(Thumbnail(*target_, kept, Context()).value(), thumbnail);
}

// Reading takes the caller's cancellation.
TEST_F(TransferTest, ACancelledRestoreReadsNothing) {
  AddPhoto(old_parent_ / "a.jpg", 10);
  std::string archive = Archive(old_parent_.path());
  CancelScope scope;
  // Cancelled before the call, so the outcome does not depend on timing.
  scope.Cancel();
  auto cancelled =
      library::RestoreArchive(scope.context(), *target_, archive, Parent(new_parent_.path()));
  ASSERT_FALSE(cancelled);
  // The error has to remain recognisable as a cancellation and not pass for a bad archive.
  EXPECT_TRUE(cancelled.error().IsCancelled());
  EXPECT_TRUE(Selection(*target_, {})->empty());
}

}  // namespace
}  // namespace vellora::catalog
