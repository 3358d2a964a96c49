#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace vellora::media {

// DecodeBudget bounds the memory that decoded pictures hold at once: a
// decode takes a permit for its pixel bytes before decoding and the picture
// keeps it until it is destroyed, so however many callers ask at once (the
// page, a script), the others wait. A thread that already holds a permit is
// never made to wait for itself: it is admitted at once, even over the
// budget. A request larger than the whole budget counts as the whole budget.
// Any thread may acquire; a permit may be released on any thread.
class DecodeBudget {
 public:
  explicit DecodeBudget(int64_t bytes) : capacity_(bytes) {}
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // The budget of every Decode in this process.
  static DecodeBudget& Process();

  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept { *this = std::move(other); }
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { Release(); }
    void Release();

   private:
    friend class DecodeBudget;
    DecodeBudget* budget_ = nullptr;
    int64_t bytes_ = 0;
    std::thread::id holder_;
  };

  // Waits until `bytes` fit beside the permits held by other threads.
  Permit Acquire(int64_t bytes);
  // The bytes of all permits held now.
  int64_t InUse();

 private:
  void Give(int64_t bytes, std::thread::id holder);

  const int64_t capacity_;
  std::mutex mu_;
  std::condition_variable released_;
  int64_t in_use_ = 0;
  std::map<std::thread::id, int> holders_;  // permits held, by thread
};

}  // namespace vellora::media
