/*
 * Drives a gate through a real named pipe: the fixture makes the pipe, opens the gate on it and
 * keeps a writing end, and the tests send command bytes and watch which reads pass. Whether the
 * gate is closed is checked without waiting, with a context that has already ended; reads that may
 * block run on threads of their own through std::async.
 */
#include "desktop/shell/read_gate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "internal/base/test_dir.h"

namespace vellora::shell {
namespace {

class ReadGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    auto gate = ReadGate::Open(fifo_);
    ASSERT_TRUE(gate) << gate.error().message();
    gate_ = std::move(*gate);
    // Opened after the gate, which holds the pipe for reading: a blocking open for writing waits
    // until a reader exists.
    writer_ = UniqueFd(::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(writer_.valid());
  }
  void Say(std::string_view bytes) { ASSERT_TRUE(WriteAll(writer_.get(), bytes, fifo_)); }
  // Whether a read would wait at the gate: with its context already ended
  // it then returns the context's error instead of passing.
  bool Held() {
    // Pass reads the pipe before it looks at the context, so a waiting "." would be used up here
    // and give false.
    CancelScope scope;
    scope.Cancel();
    Status passed = gate_->Pass(scope.context());
    return !passed && passed.error().IsCancelled();
  }

  TestDir dir_;
  std::string fifo_ = dir_ / "gate";
  std::unique_ptr<ReadGate> gate_;
  UniqueFd writer_;
};

TEST_F(ReadGateTest, EachDotLetsOneReadThrough) {
  EXPECT_TRUE(Held());
  Say("..");
  EXPECT_TRUE(gate_->Pass(Context()));
  EXPECT_TRUE(gate_->Pass(Context()));
  EXPECT_TRUE(Held());
}

TEST_F(ReadGateTest, OpensUntilClosedAgain) {
  Say("o");
  // The first pass takes the "o"; the later ones find the pipe empty and the gate open.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(gate_->Pass(Context()));
  Say("c");
  EXPECT_TRUE(Held());
  Say(".");
  EXPECT_TRUE(gate_->Pass(Context()));
}

TEST_F(ReadGateTest, AWaitingReadGoesOnWhenAByteArrivesOrItsContextEnds) {
  auto waiting = std::async(std::launch::async, [&] { return gate_->Pass(Context()); });
  // The byte may come before or after the read starts to wait; it stays in the pipe, so both
  // orders pass.
  Say(".");
  EXPECT_TRUE(waiting.get());
  CancelScope scope;
  auto cancelled = std::async(std::launch::async, [&] { return gate_->Pass(scope.context()); });
  scope.Cancel();
  Status ended = cancelled.get();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().IsCancelled());
}

TEST_F(ReadGateTest, OpeningLetsEveryWaitingReadThrough) {
  auto first = std::async(std::launch::async, [&] { return gate_->Pass(Context()); });
  auto second = std::async(std::launch::async, [&] { return gate_->Pass(Context()); });
  // One reader takes the byte; the other gets through on the open flag, woken by the eventfd if it
  // already waits.
  Say("o");
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
}

TEST_F(ReadGateTest, RefusesWhatIsNoPipe) {
  auto made = CreateExclusive(dir_ / "plain");
  ASSERT_TRUE(made);
  auto gate = ReadGate::Open(dir_ / "plain");
  ASSERT_FALSE(gate);
  EXPECT_NE(gate.error().message().find("is not a named pipe"), std::string::npos);
}

}  // namespace
}  // namespace vellora::shell
