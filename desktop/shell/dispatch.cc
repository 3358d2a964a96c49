#include "desktop/shell/dispatch.h"

#include <exception>
#include <string>
#include <thread>

namespace vellora::shell {
namespace {

void Recover(const std::function<void(std::string_view)>& recover, std::string_view what) {
  if (!recover) return;
  try {
    recover(what);
  } catch (...) {
    // The recovery itself failed (out of memory): nothing is left to tell.
  }
}

}  // namespace

void Dispatcher::Run(std::function<void()> work, std::function<void(std::string_view)> recover) {
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  try {
    std::thread([this, work = std::move(work), recover]() mutable {
      try {
        work();
      } catch (const std::exception& e) {
        Recover(recover, std::string("internal error: ") + e.what());
      } catch (...) {
        Recover(recover, "internal error");
      }
      // Release what the work holds before the owner may go on.
      work = nullptr;
      recover = nullptr;
      Ended();
    }).detach();
  } catch (const std::exception& e) {
    Recover(recover, std::string("cannot start a thread: ") + e.what());
    Ended();
  }
}

void Dispatcher::Ended() {
  std::lock_guard lock(mu_);
  if (--running_ == 0) idle_.notify_all();
}

void Dispatcher::Wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace vellora::shell
