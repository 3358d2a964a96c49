#include "desktop/active_model.h"

#include <gtest/gtest.h>

#include <atomic>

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

}  // namespace
}  // namespace vellora::desktop
