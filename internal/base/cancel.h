#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "internal/base/error.h"

namespace vellora {

namespace detail {
struct ContextState;
}

class CancelHook;

// Context is the read side of a cancellation: everything that reads files,
// runs a model or talks to a server takes one and checks it before starting
// and between items. A default-constructed Context is the background: it
// never ends. Copies share state; every method is safe from any thread.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;

  // True once the context has been cancelled or its deadline has passed.
  bool Done() const;
  // Success while the context runs; Error::Cancelled() or
  // Error::DeadlineExceeded() once it has ended.
  Status Err() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;

  // Calls fn once when the context ends, on the thread that ends it, or at
  // once on this thread when it has already ended. Blocking calls (a model
  // run, a transfer) use this to be interrupted. Destroying the returned hook
  // withdraws fn and, when fn is running on another thread, waits for it.
  [[nodiscard]] CancelHook OnCancel(std::function<void()> fn) const;

  // Waits for the duration or until the context ends; returns Err().
  Status SleepFor(std::chrono::nanoseconds duration) const;

 private:
  friend class CancelScope;
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// A registration made by Context::OnCancel; withdraws it when destroyed.
class CancelHook {
 public:
  CancelHook() = default;
  CancelHook(CancelHook&& other) noexcept;
  CancelHook& operator=(CancelHook&& other) noexcept;
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;
  ~CancelHook() { Withdraw(); }

  // Withdraws the function now (idempotent).
  void Withdraw();

 private:
  friend class Context;
  CancelHook(std::shared_ptr<detail::ContextState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::shared_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

// CancelScope owns a child context that ends when Cancel is called, when its
// deadline passes, when its parent ends, or when the scope is destroyed.
// Cancel may be called from any thread; the scope itself belongs to one owner.
class CancelScope {
 public:
  explicit CancelScope(const Context& parent = Context());
  CancelScope(const Context& parent, Context::Clock::time_point deadline);
  static CancelScope WithTimeout(const Context& parent, Context::Clock::duration timeout);

  CancelScope(CancelScope&&) noexcept;
  CancelScope& operator=(CancelScope&&) noexcept;
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;
  ~CancelScope();

  const Context& context() const { return context_; }
  void Cancel();
  // True once Cancel was called on this scope itself (not by a parent or a deadline).
  bool CancelRequested() const;

 private:
  struct Timer;
  Context context_;
  CancelHook parent_hook_;
  std::unique_ptr<Timer> timer_;
};

}  // namespace vellora
