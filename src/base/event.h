// A settable flag that threads can wait on, for stop signals.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace corvane {

class Event {
 public:
  void set() {
    { std::lock_guard lock(mutex_); flag_ = true; }
    cv_.notify_all();
  }
  void clear() { std::lock_guard lock(mutex_); flag_ = false; }
  bool is_set() const { std::lock_guard lock(mutex_); return flag_; }
  // Waits up to `seconds`; true when the event is set.
  bool wait(double seconds) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return flag_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool flag_ = false;
};

}  // namespace corvane
