/*
 * Checks how the end of a context spreads and is reported: from a scope to its descendants, by
 * deadline, and to hooks registered with OnCancel. The tests end scopes by Cancel, by time or by
 * destruction, then read Done, Err and what the hooks changed. The withdrawal test adds a second
 * thread, so that Withdraw overlaps a hook that is still running.
 */
#include "internal/base/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vellora {
namespace {

using namespace std::chrono_literals;

TEST(CancelTest, BackgroundNeverEnds) {
  Context background;
  EXPECT_FALSE(background.Done());
  EXPECT_TRUE(background.Err());
  EXPECT_FALSE(background.Deadline());
}

TEST(CancelTest, CancelEndsScopeAndChildrenButNotParent) {
  CancelScope parent;
  CancelScope child(parent.context());
  CancelScope grandchild(child.context());
  child.Cancel();
  EXPECT_FALSE(parent.context().Done());
  EXPECT_TRUE(child.context().Done());
  EXPECT_TRUE(grandchild.context().Done());
  // Stops the test on success, because reading error() of a result that holds none is undefined.
  ASSERT_FALSE(grandchild.context().Err());
  EXPECT_TRUE(grandchild.context().Err().error().IsCancelled());
  EXPECT_TRUE(child.CancelRequested());
  EXPECT_FALSE(grandchild.CancelRequested());
}

TEST(CancelTest, DestroyingScopeEndsItsContext) {
  Context kept;
  {
    CancelScope scope;
    // The copy shares the scope's state and outlives it, so the end can still be seen after the
    // scope is gone.
    kept = scope.context();
  }
  EXPECT_TRUE(kept.Done());
}

TEST(CancelTest, DeadlineFiresHooksAndIsInherited) {
  CancelScope timed = CancelScope::WithTimeout(Context(), 30ms);
  CancelScope child(timed.context());
  ASSERT_TRUE(child.context().Deadline());
  std::atomic<bool> fired{false};
  CancelHook hook = child.context().OnCancel([&] {
    fired = true;
    fired.notify_all();
  });
  EXPECT_FALSE(child.context().SleepFor(5s));  // wakes at the deadline
  // The hook may run just after the sleep wakes; one that never runs meets ctest's limit.
  fired.wait(false);
  EXPECT_TRUE(fired);
  EXPECT_TRUE(child.context().Err().error().Is(ErrorKind::kDeadline));
}

TEST(CancelTest, HookRunsOnceAtCancelOrAtOnceWhenAlreadyEnded) {
  CancelScope scope;
  // A plain int is enough: both hooks run on this thread, one inside Cancel and the other inside
  // OnCancel.
  int calls = 0;
  CancelHook hook = scope.context().OnCancel([&] { ++calls; });
  scope.Cancel();
  scope.Cancel();
  EXPECT_EQ(calls, 1);
  CancelHook late = scope.context().OnCancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(CancelTest, WithdrawnHookIsNotCalled) {
  CancelScope scope;
  bool called = false;
  {
    CancelHook hook = scope.context().OnCancel([&] { called = true; });
  }
  scope.Cancel();
  EXPECT_FALSE(called);
}

TEST(CancelTest, WithdrawWaitsForARunningHook) {
  CancelScope scope;
  std::atomic<bool> started{false}, finished{false};
  CancelHook hook = scope.context().OnCancel([&] {
    started = true;
    // Keeps the hook busy long enough for Withdraw to be called meanwhile. A Withdraw that did not
    // wait would return with finished still false.
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceller([&] { scope.Cancel(); });
  while (!started) std::this_thread::yield();
  hook.Withdraw();
  EXPECT_TRUE(finished);
  canceller.join();
}

}  // namespace
}  // namespace vellora
