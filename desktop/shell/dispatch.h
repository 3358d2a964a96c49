#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>

namespace vellora::shell {

// Dispatcher runs each piece of work of a front end (a bridge call, an asset
// request, a drop) on a thread of its own, and lets the front end wait until
// every one has ended before the service shuts down. It is the edge where
// exceptions stop: one that escapes a piece of work is caught here and
// handed to that work's recover function, so the page still gets an answer
// and the process lives on. Run may be called from any thread; Wait and the
// destructor by the owner.
class Dispatcher {
 public:
  Dispatcher() = default;
  ~Dispatcher() { Wait(); }
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Starts work on a new thread. When work throws, or no thread can be
  // started, recover gets a short description instead (on the work's
  // thread, or on the caller's when none started).
  void Run(std::function<void()> work, std::function<void(std::string_view what)> recover);

  // Blocks until every piece of work started so far has ended.
  void Wait();

 private:
  void Ended();

  std::mutex mu_;
  std::condition_variable idle_;
  size_t running_ = 0;
};

}  // namespace vellora::shell
