/*
 * Checks through a channel that every index runs, that the last worker closes the output even
 * after an exception, and that Wait rethrows once.
 */
#include "internal/base/worker_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "internal/base/channel.h"

namespace vellora {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

TEST(WorkerPoolTest, EveryWorkerRunsAndTheLastClosesTheOutput) {
  // Declared before the pool and so destroyed after it: the pool's destructor first joins the
  // workers that use the channel.
  Channel<int> output;
  WorkerPool pool(
      3, [&](int index) { output.Send(index); }, [&] { output.Close(); });
  std::vector<int> got;
  while (auto v = output.Receive()) got.push_back(*v);
  pool.Wait();
  // The threads race, so the order of arrival is not fixed.
  EXPECT_THAT(got, UnorderedElementsAre(0, 1, 2));
}

TEST(WorkerPoolTest, AnEscapedExceptionReachesWaitAndTheOutputStillCloses) {
  Channel<std::string> output;
  WorkerPool pool(
      2,
      [&](int index) {
        if (index == 1) throw std::runtime_error("worker broke");
        output.Send("fine");
      },
      [&] { output.Close(); });
  std::vector<std::string> got;
  while (auto v = output.Receive()) got.push_back(*v);
  EXPECT_THAT(got, ElementsAre("fine"));
  try {
    pool.Wait();
    ADD_FAILURE() << "Wait did not rethrow";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "worker broke");
  }
  EXPECT_NO_THROW(pool.Wait()) << "the exception is handed over once";
}

TEST(WorkerPoolTest, NoWorkersStillFinish) {
  bool finished = false;
  WorkerPool pool(
      0, [](int) {}, [&] { finished = true; });
  // With 0 workers, finished has already run inside the constructor; Wait has nothing to join.
  pool.Wait();
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace vellora
