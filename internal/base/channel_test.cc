/*
 * Checks the order, blocking and closing behaviour of a bounded Channel<int>. The tests with a
 * second thread hold for either scheduling order: whichever side runs first, the expected result
 * is the same.
 */
#include "internal/base/channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vellora {
namespace {

using ::testing::ElementsAre;

TEST(ChannelTest, ValuesArriveInOrderAndCloseDrainsThem) {
  Channel<int> channel(2);
  EXPECT_TRUE(channel.Send(1));
  EXPECT_TRUE(channel.Send(2));
  channel.Close();
  EXPECT_FALSE(channel.Send(3)) << "a closed channel takes nothing";
  std::vector<int> got;
  while (auto v = channel.Receive()) got.push_back(*v);
  EXPECT_THAT(got, ElementsAre(1, 2));
}

TEST(ChannelTest, AFullChannelHoldsTheSenderUntilAValueIsTaken) {
  Channel<int> channel(1);
  ASSERT_TRUE(channel.Send(1));
  std::atomic<bool> taken{false};
  std::atomic<bool> sent_after_take{false};
  std::thread sender([&] {
    channel.Send(2);
    sent_after_take = taken.load();
  });
  // Set before the Receive that frees the single slot, so a Send that really waited can only read
  // true afterwards.
  taken = true;
  EXPECT_EQ(channel.Receive(), 1);
  EXPECT_EQ(channel.Receive(), 2);
  sender.join();
  EXPECT_TRUE(sent_after_take);
}

TEST(ChannelTest, CloseReleasesAWaitingSender) {
  Channel<int> channel(1);
  ASSERT_TRUE(channel.Send(1));
  // Send must return false whether Close runs before it or while it waits.
  std::thread sender([&] { EXPECT_FALSE(channel.Send(2)); });
  channel.Close();
  sender.join();
}

}  // namespace
}  // namespace vellora
