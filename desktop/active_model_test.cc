#include "desktop/active_model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "desktop/links.h"
#include "desktop/test_library.h"

namespace vellora::desktop {
namespace {

// An encoder that only counts how often it was closed.
class ClosingEncoder final : public vision::Encoder {
 public:
  explicit ClosingEncoder(std::atomic<int>& closes) : closes_(closes) {}
  Status Close() override {
    ++closes_;
    return Ok();
  }
  const vision::Descriptor& descriptor() const override { return vision::Models().front(); }
  Result<vision::Vector> Image(const Context&, const media::OrientedImage&) override {
    return Fail("not an encoder");
  }
  Result<vision::Vector> ImagePixels(const Context&, const std::vector<float>&) override {
    return Fail("not an encoder");
  }
  const std::string& Space() const override { return space_; }
  Result<vision::Vector> Text(const Context&, std::string_view) override {
    return Fail("not an encoder");
  }

 private:
  std::atomic<int>& closes_;
  std::string space_ = "space";
};

std::shared_ptr<const ActiveModel> Closing(std::atomic<int>& closes, std::string pack_id) {
  vision::Pack pack;
  pack.id = std::move(pack_id);
  return std::make_shared<const ActiveModel>(std::make_unique<ClosingEncoder>(closes),
                                             std::move(pack));
}

TEST(ModelSlotTest, ASnapshotKeepsItsEncoderOpenUntilItsLastHolderLetsGo) {
  ModelSlot slot;
  EXPECT_EQ(slot.Get(), nullptr);
  std::atomic<int> first_closes = 0, second_closes = 0;
  slot.Replace(Closing(first_closes, "first"));
  auto held = slot.Get();
  slot.Replace(Closing(second_closes, "second"));
  EXPECT_EQ(slot.Get()->pack().id, "second");
  EXPECT_EQ(held->pack().id, "first");
  EXPECT_EQ(first_closes, 0);
  held.reset();
  EXPECT_EQ(first_closes, 1);
  // Replacing a model that nobody else holds closes it at once.
  slot.Replace(nullptr);
  EXPECT_EQ(slot.Get(), nullptr);
  EXPECT_EQ(second_closes, 1);
}

TEST(ModelSlotTest, ANewModelClearsTheLoadError) {
  ModelSlot slot;
  slot.SetError("pack directory does not match its signed manifest");
  EXPECT_EQ(slot.Error(), "pack directory does not match its signed manifest");
  std::atomic<int> closes = 0;
  slot.Replace(Closing(closes, "pack"));
  EXPECT_EQ(slot.Error(), "");
}

// Holds one image encoding of the real encoder in the middle: once armed,
// the call after the first `pass` ones waits until the test opens the gate
// (or the call is cancelled).
class ImageGate {
 public:
  void Arm(int pass) {
    std::lock_guard lock(mu_);
    armed_ = true;
    pass_ = pass;
  }
  Status Pass(const Context& ctx) {
    {
      std::lock_guard lock(mu_);
      if (!armed_ || pass_-- > 0) return Ok();
      armed_ = false;
      holding_ = true;
      changed_.notify_all();
    }
    // A cancelled job (a failed test's shutdown) is let go as well.
    CancelHook hook = ctx.OnCancel([this] {
      std::lock_guard cancelled(mu_);
      changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return open_ || ctx.Done(); });
    holding_ = false;
    return ctx.Err();
  }
  void AwaitHeld() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return holding_; });
  }
  bool Holding() {
    std::lock_guard lock(mu_);
    return holding_;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool armed_ = false, holding_ = false, open_ = false;
  int pass_ = 0;
};

class GatedEncoder final : public vision::Encoder {
 public:
  GatedEncoder(std::unique_ptr<vision::Encoder> inner, ImageGate& gate)
      : inner_(std::move(inner)), gate_(gate) {}
  Status Close() override { return inner_->Close(); }
  const vision::Descriptor& descriptor() const override { return inner_->descriptor(); }
  Result<vision::Vector> Image(const Context& ctx, const media::OrientedImage& image) override {
    if (auto s = gate_.Pass(ctx); !s) return Fail(s.error());
    return inner_->Image(ctx, image);
  }
  Result<vision::Vector> ImagePixels(const Context& ctx,
                                     const std::vector<float>& pixels) override {
    if (auto s = gate_.Pass(ctx); !s) return Fail(s.error());
    return inner_->ImagePixels(ctx, pixels);
  }
  const std::string& Space() const override { return inner_->Space(); }
  Result<vision::Vector> Text(const Context& ctx, std::string_view text) override {
    return inner_->Text(ctx, text);
  }

 private:
  std::unique_ptr<vision::Encoder> inner_;
  ImageGate& gate_;
};

// The colour pack on the real runtime, its image encodings passing the gate.
class HeldIndexTest : public LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    library_->models().SetEncoderOpener(
        [this](const Context& ctx,
               const vision::Pack& pack) -> Result<std::unique_ptr<vision::Encoder>> {
          auto inner = vision::OpenEncoder(ctx, VELLORA_TEST_RUNTIME, pack);
          if (!inner) return Fail(inner.error());
          return std::make_unique<GatedEncoder>(std::move(*inner), gate_);
        });
  }

  ImageGate gate_;
  TestDir destination_;
};

// An index job holds the model for its whole run; the commands that read
// the model or the service's state answer meanwhile, each from the catalog
// as the job has written it so far.
TEST_F(HeldIndexTest, CommandsAnswerWhileAnIndexJobIsHeldInTheMiddle) {
  ImportPhotos(
      {{"red.jpg", {220, 20, 20}}, {"lime.jpg", {20, 220, 20}}, {"blue.jpg", {20, 20, 220}}});
  InstallPack();
  ColourCategories({"red", "lime", "blue"});
  const std::string red = PhotoNamed("red.jpg").id;

  gate_.Arm(1);
  auto index = library_->models().Reindex();
  ASSERT_TRUE(index) << index.error().message();
  gate_.AwaitHeld();

  library_->ApplyLaunchLink({PhotoLink(red)});
  EXPECT_EQ(library_->photos().LaunchPhoto(), red);

  auto text = library_->search().Search(Context(), "red", false, {}, {});
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(text->indexed, 1);  // the photo the index finished before it was held
  EXPECT_TRUE(library_->search().SearchPage(Context(), text->id, 2.0, false, 0));

  dialogs_.answers.push_back(std::vector<std::string>{photos_ / "red.jpg"});
  ASSERT_EQ(library_->search().Reference(Context()).value_or("failed"), "red.jpg");
  auto by_reference = library_->search().Search(Context(), "", true, {}, {});
  ASSERT_TRUE(by_reference) << by_reference.error().message();
  EXPECT_EQ(by_reference->indexed, 1);

  dialogs_.answers.push_back(std::vector<std::string>{destination_.path()});
  auto preview = library_->exports().PreviewExport(Context(), {}, std::nullopt, false, false);
  ASSERT_TRUE(preview && *preview) << (preview ? "cancelled" : preview.error().message());
  EXPECT_EQ((*preview)->total, 3);

  EXPECT_TRUE(gate_.Holding());
  EXPECT_TRUE(library_->runner()->Busy());
  gate_.Open();
  auto done = Finish(index);
  EXPECT_EQ(done.state, "completed") << done.detail;
  EXPECT_EQ(done.processed, 3);
  auto after = library_->search().Search(Context(), "red", false, {}, {});
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->indexed, 3);
}

// A search keeps encoding with the model it started with while the pack is
// removed under it, and then says that its results belong to a model that
// is gone rather than keeping them.
TEST_F(HeldIndexTest, ASearchHeldWhileItsModelIsRemovedAsksToSearchAgain) {
  ImportPhotos({{"red.jpg", {220, 20, 20}}});
  InstallPack();
  ASSERT_EQ(Finish(library_->models().Reindex()).state, "completed");
  const std::string pack = library_->models().Models(Context()).value().pack;
  dialogs_.answers.push_back(std::vector<std::string>{photos_ / "red.jpg"});
  ASSERT_EQ(library_->search().Reference(Context()).value_or("failed"), "red.jpg");

  gate_.Arm(0);
  auto search = std::async(std::launch::async,
                           [&] { return library_->search().Search(Context(), "", true, {}, {}); });
  gate_.AwaitHeld();
  EXPECT_TRUE(library_->models().RemoveModel(Context(), pack));
  EXPECT_EQ(library_->models().Models(Context()).value().pack, "");
  gate_.Open();
  auto answer = search.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "the active model changed; search again");
}

}  // namespace
}  // namespace vellora::desktop
