/*
 * Runs body_ on a set of threads and carries the first escaped exception to Wait. Each worker
 * counts itself out in Run, and the one that brings running_ to 0 calls finished_; mu_ guards
 * running_ and escaped_.
 */
#include "internal/base/worker_pool.h"

#include <utility>

namespace vellora {

WorkerPool::WorkerPool(int workers, std::function<void(int)> body, std::function<void()> finished)
    : body_(std::move(body)), finished_(std::move(finished)), running_(workers) {
  // Without workers no Run would count down to 0, so finished_ is called here, on the constructing
  // thread.
  if (workers <= 0) {
    if (finished_) finished_();
    return;
  }
  threads_.reserve(size_t(workers));
  for (int i = 0; i < workers; ++i) threads_.emplace_back(&WorkerPool::Run, this, i);
}

WorkerPool::~WorkerPool() { Join(); }

void WorkerPool::Run(int index) {
  try {
    body_(index);
  } catch (...) {
    std::lock_guard lock(mu_);
    if (!escaped_) escaped_ = std::current_exception();
  }
  bool last;
  {
    std::lock_guard lock(mu_);
    // Decrement and test share one lock, so exactly one worker sees 0.
    last = --running_ == 0;
  }
  if (!last || !finished_) return;
  try {
    finished_();
  } catch (...) {
    std::lock_guard lock(mu_);
    if (!escaped_) escaped_ = std::current_exception();
  }
}

void WorkerPool::Join() {
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void WorkerPool::Wait() {
  Join();
  std::exception_ptr escaped;
  {
    std::lock_guard lock(mu_);
    escaped = std::exchange(escaped_, nullptr);
  }
  if (escaped) std::rethrow_exception(escaped);
}

}  // namespace vellora
