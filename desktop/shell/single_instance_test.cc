/*
 * Plays the running program and its later launches inside one process: a second Claim with the
 * same identifier cannot bind the name, so it connects to the first instance and hands its
 * arguments over. The handler runs on the listener's thread while the test's own thread is still
 * in that later Claim, waiting for the reply. Claim returns a Result around an optional, so a true
 * outer value with an empty inner one means that the arguments were handed over.
 */
#include "desktop/shell/single_instance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>

#include "internal/base/uuid.h"

namespace vellora::shell {
namespace {

using ::testing::ElementsAre;

TEST(SingleInstanceTest, LaterLaunchHandsItsArgumentsOver) {
  // Abstract socket names are shared by the whole network namespace, so a fresh UUID keeps
  // parallel runs apart.
  std::string id = "vellora-test-" + NewUUID();
  auto first = SingleInstance::Claim(id, {});
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first);
  std::promise<std::vector<std::string>> received;
  (**first)->Listen([&](std::vector<std::string> args) { received.set_value(std::move(args)); });

  auto second = SingleInstance::Claim(id, {"vellora://asset/x", "two words", ""});
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_THAT(received.get_future().get(), ElementsAre("vellora://asset/x", "two words", ""));

  // Another identifier (another data folder) runs side by side.
  auto other = SingleInstance::Claim("vellora-test-" + NewUUID(), {});
  ASSERT_TRUE(other);
  EXPECT_TRUE(*other);
}

TEST(SingleInstanceTest, LaterLaunchEndsOnceTheFirstHasTakenItsArguments) {
  std::string id = "vellora-test-" + NewUUID();
  auto first = SingleInstance::Claim(id, {});
  ASSERT_TRUE(first && *first);
  // The handler fills received on the listener's thread, and the test reads it on its own.
  std::mutex mu;
  std::vector<std::vector<std::string>> received;
  (**first)->Listen([&](std::vector<std::string> args) {
    if (args.size() == 1 && args[0] == "throw") throw std::runtime_error("handler failed");
    std::lock_guard lock(mu);
    received.push_back(std::move(args));
  });
  for (std::string arg : {"one", "throw", "two"}) {
    // The reply is sent after the handler has returned or thrown, so an argument list is stored by
    // the time Claim has its answer.
    auto later = SingleInstance::Claim(id, {arg});
    ASSERT_TRUE(later);
    EXPECT_FALSE(*later);
  }
  // No waiting: each later launch returned after its arguments arrived,
  // and a handler that threw left the listener running.
  std::lock_guard lock(mu);
  EXPECT_THAT(received, ElementsAre(ElementsAre("one"), ElementsAre("two")));
}

// A later launch learns where the running program is, or nothing when it
// told nothing.
TEST(SingleInstanceTest, LaterLaunchReceivesWhatTheRunningOneTells) {
  std::string id = "vellora-test-" + NewUUID();
  auto first = SingleInstance::Claim(id, {});
  ASSERT_TRUE(first && *first);
  (**first)->Listen([](std::vector<std::string>) {});
  for (std::string told : {"", "Vellora is serving http://127.0.0.1:4000/?token=t"}) {
    (**first)->Tell(told);
    // Must be overwritten: Claim drops the acknowledgement byte at the front of the reply and
    // stores the rest.
    std::string answer = "unset";
    auto later = SingleInstance::Claim(id, {}, &answer);
    ASSERT_TRUE(later);
    EXPECT_FALSE(*later);
    EXPECT_EQ(answer, told);
  }
}

TEST(SingleInstanceTest, NameIsFreeAgainAfterTheFirstEnds) {
  std::string id = "vellora-test-" + NewUUID();
  {
    // Leaving the inner scope destroys the instance: its destructor wakes and joins the listener
    // thread, then the socket closes and the abstract name goes with it.
    auto first = SingleInstance::Claim(id, {});
    ASSERT_TRUE(first && *first);
    (**first)->Listen([](std::vector<std::string>) {});
  }
  auto again = SingleInstance::Claim(id, {});
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
}

}  // namespace
}  // namespace vellora::shell
