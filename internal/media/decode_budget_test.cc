#include "internal/media/decode_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/media/decode.h"
#include "internal/media/test_images.h"

namespace vellora::media {
namespace {

TEST(DecodeBudgetTest, OthersWaitUntilTheBytesAreGivenBack) {
  DecodeBudget budget(100);
  auto held = budget.Acquire(80);
  EXPECT_EQ(budget.InUse(), 80);
  std::atomic<bool> given_back{false};
  std::promise<bool> admitted;
  std::thread other([&] {
    auto permit = budget.Acquire(50);
    admitted.set_value(given_back.load());
  });
  given_back = true;
  held.Release();
  EXPECT_TRUE(admitted.get_future().get()) << "admitted before the bytes were given back";
  other.join();
  EXPECT_EQ(budget.InUse(), 0);
}

TEST(DecodeBudgetTest, AHolderIsNeverMadeToWaitForItself) {
  DecodeBudget budget(100);
  auto first = budget.Acquire(80);
  auto second = budget.Acquire(50);  // over the budget, but the same thread
  EXPECT_EQ(budget.InUse(), 130);
  // More than the whole budget counts as the whole budget.
  second.Release();
  first.Release();
  auto huge = budget.Acquire(1000);
  EXPECT_EQ(budget.InUse(), 100);
  // A moved permit gives its bytes back once.
  DecodeBudget::Permit moved = std::move(huge);
  huge.Release();
  EXPECT_EQ(budget.InUse(), 100);
  moved = DecodeBudget::Permit();
  EXPECT_EQ(budget.InUse(), 0);
}

TEST(DecodeBudgetTest, ADecodedPictureHoldsItsPixelsShareUntilDestroyed) {
  std::vector<uint8_t> rgb(640 * 480 * 3, 90);
  std::string jpeg = testing::EncodeJpeg(640, 480, rgb);
  int64_t before = DecodeBudget::Process().InUse();
  {
    auto full = Decode(jpeg, "a.jpg");
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(DecodeBudget::Process().InUse() - before, 640 * 480 * 4);
    // A reduced decode for a small preview holds only its smaller pixels.
    auto reduced = Decode(jpeg, "a.jpg", {.preview_edge = 80});
    ASSERT_TRUE(reduced);
    EXPECT_EQ(DecodeBudget::Process().InUse() - before, 640 * 480 * 4 + 160 * 120 * 4);
  }
  EXPECT_EQ(DecodeBudget::Process().InUse(), before);
  EXPECT_FALSE(Decode("not an image", "b.jpg"));
  EXPECT_EQ(DecodeBudget::Process().InUse(), before);
}

}  // namespace
}  // namespace vellora::media
