/*
 * Keeps each cancellable context in a shared state that ends once, for the first reason given.
 * Cancel, the parent's hook, a timer thread or a Done check past the deadline may end it. End
 * records the reason, wakes sleepers and runs the hooks, which is also how an end reaches child
 * scopes. The parent's hook and the timer hold plain pointers to the state, so a scope must
 * withdraw the one and join the other before it releases the state.
 */
#include "internal/base/cancel.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace vellora {
namespace detail {

enum EndReason : int { kRunning = 0, kCancelled = 1, kDeadline = 2 };

struct ContextState {
  std::atomic<int> reason{kRunning};
  std::atomic<bool> cancel_requested{false};
  // Changed only while the scope is being constructed, which is why it is read without the lock.
  std::optional<Context::Clock::time_point> deadline;  // own or inherited, the earliest

  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, std::function<void()>> hooks;
  // Starts at 1 because 0 means no hook, both in running_hook and in CancelHook.
  uint64_t next_id = 1;
  uint64_t running_hook = 0;
  std::thread::id running_thread;

  bool Done() {
    if (reason.load(std::memory_order_acquire) != kRunning) return true;
    if (deadline && Context::Clock::now() >= *deadline) {
      // A check can therefore run the hooks on the checking thread, which must not hold a lock
      // they need.
      End(kDeadline);
      return true;
    }
    return false;
  }

  // Ends the context for the given reason (the first reason wins) and runs
  // the hooks one at a time outside the lock.
  void End(int why) {
    std::unique_lock lock(mu);
    int expected = kRunning;
    // The reason changes under the lock, so OnCancel either adds its hook before this point or
    // sees the end and calls the function itself.
    if (!reason.compare_exchange_strong(expected, why, std::memory_order_acq_rel)) return;
    cv.notify_all();
    // Starts from the front each time, since other threads may withdraw hooks while the lock is
    // released.
    while (!hooks.empty()) {
      auto it = hooks.begin();
      running_hook = it->first;
      running_thread = std::this_thread::get_id();
      std::function<void()> fn = std::move(it->second);
      hooks.erase(it);
      lock.unlock();
      fn();
      lock.lock();
      running_hook = 0;
      cv.notify_all();
    }
  }

  void Withdraw(uint64_t id) {
    std::unique_lock lock(mu);
    if (hooks.erase(id) > 0) return;
    // A hook that withdraws itself would otherwise wait for its own return.
    if (running_thread == std::this_thread::get_id()) return;
    cv.wait(lock, [&] { return running_hook != id; });
  }
};

}  // namespace detail

using detail::ContextState;

bool Context::Done() const { return state_ && state_->Done(); }

Status Context::Err() const {
  if (!Done()) return Ok();
  if (state_->reason.load(std::memory_order_acquire) == detail::kDeadline) {
    return Fail(Error::DeadlineExceeded());
  }
  return Fail(Error::Cancelled());
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

CancelHook Context::OnCancel(std::function<void()> fn) const {
  if (!state_) return CancelHook();
  {
    std::lock_guard lock(state_->mu);
    if (state_->reason.load(std::memory_order_acquire) == detail::kRunning) {
      uint64_t id = state_->next_id++;
      state_->hooks.emplace(id, std::move(fn));
      return CancelHook(state_, id);
    }
  }
  fn();
  return CancelHook();
}

Status Context::SleepFor(std::chrono::nanoseconds duration) const {
  auto until = Clock::now() + duration;
  if (!state_) {
    std::this_thread::sleep_until(until);
    return Ok();
  }
  // Without this cap a sleep could outlast an inherited deadline for which this state has no
  // timer; Err then ends the context if nothing else has.
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_until(lock, until, [&] {
      return state_->reason.load(std::memory_order_acquire) != detail::kRunning;
    });
  }
  return Err();
}

CancelHook::CancelHook(CancelHook&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

CancelHook& CancelHook::operator=(CancelHook&& other) noexcept {
  if (this != &other) {
    // The old registration goes first, or its function could still be called with no hook left to
    // withdraw it.
    Withdraw();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void CancelHook::Withdraw() {
  if (state_ && id_ != 0) state_->Withdraw(id_);
  state_.reset();
  id_ = 0;
}

// Ends the scope's context at its deadline.
struct CancelScope::Timer {
  std::thread thread;
  // Only joins: the context must have ended before, or this blocks until the deadline.
  ~Timer() {
    if (thread.joinable()) thread.join();
  }
};

CancelScope::CancelScope(const Context& parent) : context_(std::make_shared<ContextState>()) {
  ContextState* self = context_.state_.get();
  self->deadline = parent.Deadline();
  if (parent.state_) {
    ContextState* up = parent.state_.get();
    // When the parent has already ended, the function runs right here and the scope starts out
    // ended with the parent's reason.
    parent_hook_ = parent.OnCancel([self, up] { self->End(up->reason.load()); });
  }
}

CancelScope::CancelScope(const Context& parent, Context::Clock::time_point deadline)
    : CancelScope(parent) {
  ContextState* self = context_.state_.get();
  // A deadline can only get earlier: 5 s under a parent with 30 ms left stays at 30 ms.
  if (!self->deadline || deadline < *self->deadline) self->deadline = deadline;
  auto at = *self->deadline;
  timer_ = std::make_unique<Timer>();
  timer_->thread = std::thread([self, at] {
    std::unique_lock lock(self->mu);
    bool ended = self->cv.wait_until(
        lock, at, [&] { return self->reason.load(std::memory_order_acquire) != detail::kRunning; });
    // End takes the same mutex, so it must be released first.
    lock.unlock();
    if (!ended) self->End(detail::kDeadline);
  });
}

CancelScope CancelScope::WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return CancelScope(parent, Context::Clock::now() + timeout);
}

CancelScope::CancelScope(CancelScope&&) noexcept = default;

CancelScope& CancelScope::operator=(CancelScope&& other) noexcept {
  if (this != &other) {
    // Retires the old context in the destructor's order before taking over the new one.
    if (context_.state_) context_.state_->End(detail::kCancelled);
    parent_hook_.Withdraw();
    timer_.reset();
    context_ = std::move(other.context_);
    parent_hook_ = std::move(other.parent_hook_);
    timer_ = std::move(other.timer_);
  }
  return *this;
}

CancelScope::~CancelScope() {
  if (!context_.state_) return;  // moved from
  // Ending first wakes the timer thread, so the join below is short. Withdraw then waits for a
  // parent hook that may still be using this state.
  context_.state_->End(detail::kCancelled);
  parent_hook_.Withdraw();
  timer_.reset();
}

void CancelScope::Cancel() {
  // Set before End so that the hooks already see it. It is set even if the context had ended for
  // another reason.
  context_.state_->cancel_requested.store(true, std::memory_order_release);
  context_.state_->End(detail::kCancelled);
}

bool CancelScope::CancelRequested() const {
  return context_.state_ && context_.state_->cancel_requested.load(std::memory_order_acquire);
}

}  // namespace vellora
