#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace vellora {

// Channel hands values from producers to consumers with a small bound, so
// a fast producer waits for the consumers. Close ends it: Receive returns
// nullopt once the values sent before are taken. Any thread may use it.
template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity = 1) : capacity_(capacity) {}

  // False when the channel was closed (the value is dropped).
  bool Send(T value) {
    std::unique_lock lock(mu_);
    space_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(value));
    ready_.notify_one();
    return true;
  }
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    space_.notify_one();
    return value;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_.notify_all();
    space_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable ready_, space_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace vellora
