#include "desktop/search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "desktop/records.h"
#include "desktop/test_contract.h"
#include "desktop/test_library.h"
#include "internal/catalog/albums.h"
#include "internal/catalog/history.h"
#include "internal/media/decode.h"

namespace vellora::desktop {
namespace {

using ::testing::IsEmpty;

class SearchTest : public LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    ImportPhotos({{"red.jpg", {230, 20, 30}},
                  {"blue.jpg", {20, 30, 240}},
                  {"grey.jpg", {128, 128, 128}},
                  {"pink.jpg", {240, 120, 140}}});
  }
  // The photos were imported without a model, so they must be indexed once the pack is in.
  // ASSERT_EQ works only in a function that returns nothing; Run returns a value and so uses
  // EXPECT_TRUE.
  void IndexWithPack() {
    InstallPack();
    ASSERT_EQ(Finish(library_->models().Reindex()).state, "completed");
  }
  SearchCommands& search() { return library_->search(); }
  // A success reads as "ok", so a call that should have been refused shows up as a plain text
  // mismatch.
  std::string Error(const auto& result) { return result ? "ok" : result.error().message(); }
  // Reads the store directly, so the checks on what Search remembers do not depend on the History
  // command.
  std::vector<std::string> History() {
    std::vector<std::string> texts;
    auto history = catalog::History(*library_->db()).value();
    for (const auto& q : history) texts.push_back(q.text);
    return texts;
  }
  Results Run(const std::string& text) {
    auto results = search().Search(Context(), text, false, {}, {});
    // The message is evaluated only when the expectation fails, so error() is not called on a
    // success.
    EXPECT_TRUE(results) << results.error().message();
    return results ? *results : Results{};
  }
};

// The page's types of these records are checked against the same examples.
TEST(SearchRecordsTest, ResultsAndHistoryEncodeAsTheGoldenExamples) {
  // Only the encoding is checked, so the counts need not fit the single match. They differ from
  // each other so that swapped fields would show.
  Results results{.id = "5d2c8e1a-7b3f-4c6d-9e0a-1f2b3c4d5e6f",
                  .matches = {{"6a0f3e2b-1c4d-4e5f-8a9b-0c1d2e3f4a5b", "harbour.jpg", 0.4125}},
                  .total = 61,
                  .indexed = 118,
                  .effective = 0.9375,
                  .default_limit = 1.35};
  EXPECT_EQ(Encoded(results), Golden("search_results.json"));
  catalog::Query query{
      .id = "0e1d2c3b-4a59-4687-9a6b-5c4d3e2f1a0b", .text = "[Image Search]", .at = 1766500041000};
  EXPECT_EQ(Encoded(query), Golden("search_query.json"));
}

TEST_F(SearchTest, TextSearchRanksThePhotosAndPagesUnderTheLimit) {
  EXPECT_EQ(Error(search().Search(Context(), "red", false, {}, {})),
            "install a model before searching");
  EXPECT_EQ(Error(search().MatchPreview(Context(), {})), "install a model first");
  IndexWithPack();
  Results first = Run("  a photo of red ");
  EXPECT_EQ(first.indexed, 4);
  ASSERT_FALSE(first.matches.empty());
  EXPECT_EQ(first.matches[0].name, "red.jpg");
  EXPECT_EQ(first.default_limit, vision::FindModel("clip")->cutoff);
  EXPECT_THAT(History(), ::testing::ElementsAre("a photo of red"));

  auto all = search().SearchPage(Context(), first.id, 2.0, false, -5).value();
  EXPECT_EQ(all.total, 4);
  EXPECT_EQ(all.matches.size(), 4u);
  EXPECT_EQ(*all.effective, all.matches.back().distance);
  auto beyond = search().SearchPage(Context(), first.id, 2.0, false, 100).value();
  EXPECT_THAT(beyond.matches, IsEmpty());
  EXPECT_EQ(beyond.total, 4);
  auto none = search().SearchPage(Context(), first.id, 0, false, 0).value();
  EXPECT_EQ(none.total, 0);
  JsonWriter w;
  ToJson(w, none);
  EXPECT_THAT(*std::move(w).Finish(), ::testing::Not(::testing::HasSubstr("effective")));
  for (double limit : {2.0001, -0.1}) {
    EXPECT_EQ(Error(search().SearchPage(Context(), first.id, limit, false, 0)),
              "search results expired");
  }

  // The whole set within the limit goes into the album, not just a page.
  std::string album = search().SearchAlbum(Context(), first.id, "Reds", 2.0, false).value();
  EXPECT_EQ(library_->sources().Browse(Context(), {.album = album})->total, 4);

  Results second = Run("blue");
  EXPECT_EQ(second.matches.at(0).name, "blue.jpg");
  EXPECT_EQ(Error(search().SearchPage(Context(), first.id, 1, false, 0)), "search results expired");
  EXPECT_TRUE(search().SearchPage(Context(), second.id, 1, false, 0));

  // A pack change drops the search.
  ASSERT_EQ(Finish(library_->models().UseModel(library_->models().Models(Context())->pack)).state,
            "completed");
  EXPECT_EQ(Error(search().SearchPage(Context(), second.id, 1, false, 0)),
            "search results expired");
}

// Once a model is active its vector index is filled without waiting for a
// search, and the writes of indexing keep it in step, so the first search
// builds nothing.
TEST_F(SearchTest, TheVectorIndexIsFilledOnceAModelIsActive) {
  library::VectorIndex& index = library_->service().reviews.vectors();
  EXPECT_EQ(index.rebuilds(), 0);
  IndexWithPack();
  library_->service().AwaitIndexFill();
  const int64_t filled = index.rebuilds();
  EXPECT_GE(filled, 1);
  EXPECT_EQ(Run("red").matches.at(0).name, "red.jpg");
  EXPECT_EQ(index.rebuilds(), filled);
}

// Holds the vector index's fill between its steps until opened; the end
// of the fill's context lets it go at once.
class FillGate {
 public:
  library::VectorIndex::Pace Pace() {
    return {.step_rows = 1, .between = [this](const Context& ctx) { return pass(ctx); }};
  }
  void Open(bool open) {
    std::lock_guard lock(mu_);
    open_ = open;
    changed_.notify_all();
  }
  // Waits until fills have been held `times` times in all.
  void AwaitHeld(int times) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return held_ >= times; });
  }
  int cancelled() {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

 private:
  Status pass(const Context& ctx) {
    CancelHook hook = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    if (open_) return Ok();
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_ || ctx.Done(); });
    if (!ctx.Done()) return Ok();
    ++cancelled_;
    return ctx.Err();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  int held_ = 0, cancelled_ = 0;
};

// A library indexed with the pack, started again with the fill of its
// index held after its first photo (one photo a step).
class FillTest : public SearchTest {
 protected:
  void SetUp() override {
    gate_.Open(true);
    index_pace_ = gate_.Pace();
    SearchTest::SetUp();
    ColourCategories({"red"});
    IndexWithPack();
    Stop();
    gate_.Open(false);
    Start();
    library_->Bind(commands_);
    gate_.AwaitHeld(1);
    // The fill starts as the saved pack becomes active; the pack's job
    // ends without waiting for it.
    const std::vector<catalog::Job> jobs = library_->sources().Jobs(Context()).value();
    for (const auto& job : jobs) {
      if (job.state == "running") {
        EXPECT_EQ(Finish(Result<catalog::Job>(job)).state, "completed");
      }
    }
  }
  // What the page's poll reads.
  std::string Filling() {
    return commands_.Call(Context(), "IndexFill", JsonValue::array()).value();
  }

  FillGate gate_;
  bridge::Commands commands_;
};

TEST_F(FillTest, SearchAndReviewAskedDuringTheFillAnswerWhenItEnds) {
  EXPECT_EQ(Filling(), R"({"read":1,"total":4})");
  auto searched = std::async(std::launch::async, [&] { return Run("red"); });
  auto reviewed = std::async(std::launch::async, [&] {
    return library_->categories().Triage(Context(), {.sort = "best", .limit = 24}, "", "");
  });
  // Held, the fill cannot end: neither can answer yet.
  EXPECT_EQ(searched.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(reviewed.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(Filling(), R"({"read":1,"total":4})") << "the status answers while the fill holds";

  gate_.Open(true);
  Results found = searched.get();
  EXPECT_EQ(found.indexed, 4);
  EXPECT_EQ(found.matches.at(0).name, "red.jpg");
  auto queue = reviewed.get();
  ASSERT_TRUE(queue) << queue.error().message();
  ASSERT_EQ(queue->cards.size(), 3u) << "all but red.jpg";
  for (const auto& card : queue->cards) EXPECT_EQ(card.suggestions.size(), 1u) << card.photo.name;
  library_->service().AwaitIndexFill();
  EXPECT_EQ(Filling(), "null");
  EXPECT_EQ(gate_.cancelled(), 0);
}

// A model change during the fill cancels it and fills for the new model;
// closing the library cancels that one, without waiting for the gate.
TEST_F(FillTest, AModelChangeOrCloseDuringTheFillCancelsIt) {
  ASSERT_EQ(Finish(library_->models().UseModel(library_->models().Models(Context())->pack)).state,
            "completed");
  EXPECT_EQ(gate_.cancelled(), 1);
  gate_.AwaitHeld(2);
  EXPECT_EQ(Filling(), R"({"read":1,"total":4})");
  Stop();
  EXPECT_EQ(gate_.cancelled(), 2);
}

// Closing the library ends the fill before the running job: an import
// that writes an embedding waits for the index the fill holds, so the
// close would otherwise wait for the whole fill.
TEST_F(FillTest, CloseEndsTheFillBeforeTheRunningJob) {
  std::mutex mu;
  std::condition_variable changed;
  bool started = false;
  int fills_cancelled_first = -1;
  ASSERT_TRUE(library_->service().StartJob(
      "import", JsonValue(nullptr),
      [&](const Context& ctx, catalog::Store&, catalog::Job&, const library::Progress&) {
        CancelHook hook = ctx.OnCancel([&] {
          std::lock_guard lock(mu);
          changed.notify_all();
        });
        std::unique_lock lock(mu);
        started = true;
        changed.notify_all();
        changed.wait(lock, [&] { return ctx.Done(); });
        fills_cancelled_first = gate_.cancelled();
        return ctx.Err();
      }));
  {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return started; });
  }
  Stop();
  EXPECT_EQ(fills_cancelled_first, 1);
}

TEST_F(SearchTest, AReferenceImageAndItsCropMakeACategory) {
  IndexWithPack();
  // Blank text without an image gives the encoder nothing to work on. Like the missing reference
  // below, it fails before the query would be remembered.
  EXPECT_EQ(Error(search().Search(Context(), "   ", false, {}, {})), "no inputs to embed");
  EXPECT_EQ(Error(search().Search(Context(), "", true, {}, {})), "choose a reference photo first");
  EXPECT_THAT(History(), IsEmpty());

  // The reference: half blue, half red; its left half is what matters.
  std::vector<uint8_t> rgb;
  // Builds the pixels row by row, three bytes each, in the same colours as blue.jpg and red.jpg:
  // columns 0 to 19 are blue and 20 to 39 red.
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 40; ++x) {
      if (x < 20)
        rgb.insert(rgb.end(), {20, 30, 240});
      else
        rgb.insert(rgb.end(), {230, 20, 30});
    }
  }
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // command reads it.
  std::ofstream(data_ / "reference.jpg", std::ios::binary)
      << media::testing::EncodeJpeg(40, 20, rgb);
  // The first answer is a folder, which must be refused, and the second the image itself.
  dialogs_.answers = {std::vector<std::string>{data_.path()},
                      std::vector<std::string>{data_ / "reference.jpg"}};
  EXPECT_EQ(Error(search().Reference(Context())), "choose an image");
  EXPECT_EQ(search().Reference(Context()).value(), "reference.jpg");
  EXPECT_EQ(dialogs_.shown.back().title, "Choose a search reference");
  shell::Response preview;
  library_->asset(Context(),
                  {.method = "GET", .path = "/media/reference/" + PhotoNamed("red.jpg").id},
                  preview);
  EXPECT_EQ(preview.status, 200);

  // Blank text is allowed once an image is given. The crop keeps only the blue half, so blue.jpg
  // must come first.
  auto left = search().Search(Context(), " ", true, {.x = 0, .y = 0, .w = 0.5, .h = 1}, {}).value();
  EXPECT_EQ(left.matches.at(0).name, "blue.jpg");
  EXPECT_THAT(History(), ::testing::ElementsAre("[Image Search]"));
  // The crop would reach from 0.6 to 1.2 of the width, past the right edge.
  EXPECT_EQ(Error(search().Search(Context(), "", true, {.x = 0.6, .y = 0, .w = 0.6, .h = 1}, {})),
            "invalid normalized crop");

  std::string id =
      search().SaveSearchCategory(Context(), left.id, "Sky", "a clear sky", 1.2).value();
  auto categories = library_->categories().Categories(Context()).value();
  auto made =
      std::find_if(categories.begin(), categories.end(), [&](const auto& c) { return c.id == id; });
  ASSERT_NE(made, categories.end());
  EXPECT_EQ(made->query, "a clear sky") << "an image search takes the given description";
  // The limit lands in the field of the active model, while the other field gets its fixed value.
  EXPECT_EQ(made->clip, 1.2);
  EXPECT_EQ(made->siglip, 1.369);
  ASSERT_EQ(made->examples.size(), 1u);
  EXPECT_EQ(made->examples[0].name, "Search reference.jpg");
  auto example = catalog::Examples(*library_->db(), id).value().at(0);
  auto decoded = media::Decode(
      std::string_view(reinterpret_cast<const char*>(example.data.data()), example.data.size()),
      "x.jpg");
  ASSERT_TRUE(decoded);
  // Half of the 40 pixel width; the uncropped reference would give 40.
  EXPECT_EQ(decoded->image.Width(), 20) << "the example is the cropped reference";
  EXPECT_EQ(Error(search().SaveSearchCategory(Context(), "another", "Sky 2", "", 1)),
            "search results expired");
}

}  // namespace
}  // namespace vellora::desktop
