#pragma once
// Small waits for tests of worker sets: a condition polled until it holds,
// and a gate that holds tasks until the test opens it.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace testutil {

// True once cond holds, polling every 2 ms for at most ms.
template <class F>
bool PollUntil(F cond, int ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

// Tasks wait on it until it opens (at most 20 s, so a failing test ends).
class TestGate {
 public:
  // False when it timed out.
  bool Wait() {
    std::unique_lock<std::mutex> lk(mu_);
    ++waiting_;
    cv_.notify_all();
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Tasks that have come to Wait so far (also those already let through).
  int Arrived() {
    std::lock_guard<std::mutex> lk(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

}  // namespace testutil
