/*
 * Counts the bytes of live pictures under one mutex. Acquiring adds to the total and to the
 * calling thread's permit count; releasing undoes both and wakes the waiters.
 */
#include "internal/media/decode_budget.h"

#include <algorithm>
#include <utility>

namespace vellora::media {

DecodeBudget& DecodeBudget::Process() {
  // Six 12-megapixel photos decoded in full, or one of the largest allowed
  // (48 MP) with room for small ones beside it.
  static DecodeBudget budget(int64_t(256) << 20);
  return budget;
}

DecodeBudget::Permit& DecodeBudget::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
    holder_ = other.holder_;
  }
  return *this;
}

void DecodeBudget::Permit::Release() {
  if (budget_ == nullptr) return;
  // Clearing the pointer first makes a second release do nothing.
  std::exchange(budget_, nullptr)->Give(bytes_, holder_);
  bytes_ = 0;
}

DecodeBudget::Permit DecodeBudget::Acquire(int64_t bytes) {
  // Without the cap, a request above the capacity could wait forever.
  bytes = std::clamp<int64_t>(bytes, 0, capacity_);
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock lock(mu_);
  released_.wait(lock, [&] { return in_use_ + bytes <= capacity_ || holders_.contains(self); });
  in_use_ += bytes;
  ++holders_[self];
  Permit permit;
  permit.budget_ = this;
  permit.bytes_ = bytes;
  permit.holder_ = self;
  return permit;
}

int64_t DecodeBudget::InUse() {
  std::lock_guard lock(mu_);
  return in_use_;
}

void DecodeBudget::Give(int64_t bytes, std::thread::id holder) {
  std::lock_guard lock(mu_);
  in_use_ -= bytes;
  // The count belongs to the acquiring thread, whichever thread releases. Dropping it at zero
  // matters, since mere presence in the map admits a thread without waiting.
  if (auto it = holders_.find(holder); it != holders_.end() && --it->second == 0)
    holders_.erase(it);
  released_.notify_all();
}

}  // namespace vellora::media
