#pragma once
// A mutex whose holder a debug build knows, so that code which rests on a
// lock can assert it holds it (AssertHeld) instead of saying so only in a
// comment. Release builds keep a plain std::mutex and check nothing. It is
// a Lockable: std::lock_guard and std::unique_lock take it, and
// std::condition_variable_any waits on it.
#include <atomic>
#include <cassert>
#include <mutex>
#include <thread>

namespace ephgate {

class CheckedMutex {
 public:
  void lock() {
    mu_.lock();
    held();
  }
  bool try_lock() {
    if (!mu_.try_lock()) return false;
    held();
    return true;
  }
  void unlock() {
#ifndef NDEBUG
    owner_.store(std::thread::id(), std::memory_order_relaxed);
#endif
    mu_.unlock();
  }

  // Debug builds: dies unless the calling thread holds the mutex.
  void AssertHeld() const {
#ifndef NDEBUG
    assert(owner_.load(std::memory_order_relaxed) == std::this_thread::get_id() && "the mutex is not held");
#endif
  }

 private:
  void held() {
#ifndef NDEBUG
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
#endif
  }

  std::mutex mu_;
#ifndef NDEBUG
  // Written by the holder alone; another thread may read a stale value,
  // but never its own id unless it holds the mutex.
  std::atomic<std::thread::id> owner_{};
#endif
};

}  // namespace ephgate
