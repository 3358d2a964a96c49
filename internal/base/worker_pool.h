#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vellora {

// WorkerPool runs a fixed number of threads of one function, for the
// operations that split their work over workers (import's feeder and
// readers; later runs and tagging). An exception that escapes a worker is
// caught there and handed to Wait, never lost in a thread of its own. When
// the last worker has returned, however it returned, `finished` runs on its
// thread: the place to close the channel the workers fill, so that its
// reader is never left waiting. The pool is owned by one thread; its
// workers run `body` concurrently.
class WorkerPool {
 public:
  // Starts `workers` threads, each calling body(index) with index 0, 1, ….
  WorkerPool(int workers, std::function<void(int)> body, std::function<void()> finished = nullptr);
  // Waits for the workers; an exception of theirs not taken by Wait is dropped.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Waits until every worker has returned, then rethrows the first
  // exception that escaped one of them, if any.
  void Wait();

 private:
  void Run(int index);
  void Join();

  std::function<void(int)> body_;
  std::function<void()> finished_;
  std::mutex mu_;
  int running_ = 0;
  std::exception_ptr escaped_;
  std::vector<std::thread> threads_;
};

}  // namespace vellora
