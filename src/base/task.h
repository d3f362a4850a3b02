#pragma once
// Tasks and the few waits they share.
//
// A task is a detached thread started through Go. WaitGroup waits for a count
// of tasks; Sleeper is a sleep that another task can end early; CondWaitFor is
// the one timed condition wait (safe for any Duration, also huge ones).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/time.h"

namespace ephgate {

// Starts fn as a new task (a detached thread). `name` (at most 15 bytes are
// kept) shows in debuggers and /proc. A panic or exception that escapes fn is
// not swallowed: it is written to standard error with its stack and the
// process aborts, as an unrecovered panic does; task bodies that must survive
// put Recover around their work. The error is set when no thread could be
// started; fn is then not run. stackBytes > 0 sets the thread's stack size
// (else the default, 8 MiB under the usual stack limit): for tasks started by
// the thousand.
Error Go(std::function<void()> fn, const std::string& name = {}, size_t stackBytes = 0);

// Waits on cv (with lk held) until pred() is true or `timeout` has passed;
// returns pred(). A timeout <= 0 only tests pred. Spurious wake-ups are handled;
// the deadline is computed on the monotonic clock without overflow.
template <class Pred>
bool CondWaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, Duration timeout, Pred pred) {
  using clock = std::chrono::steady_clock;
  if (pred()) return true;
  if (timeout.Nanoseconds() <= 0) return false;
  const int64_t now = clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
  const int64_t end = (Duration(now) + timeout).Nanoseconds();
  // Waits in steps of at most a day, so no time point arithmetic can overflow.
  constexpr int64_t kStep = int64_t(86400) * 1000000000;
  while (!pred()) {
    const int64_t t = clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
    if (t >= end) return false;
    const int64_t left = end - t;
    cv.wait_for(lk, std::chrono::nanoseconds(left < kStep ? left : kStep));
  }
  return true;
}

// Counts running work: Add before starting it, Done when it ends, Wait for zero.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds delta (may be negative). A count below zero panics with
  // "sync: negative WaitGroup counter" (overflow with "sync: WaitGroup counter
  // overflow"); the count is then unchanged.
  void Add(int64_t delta = 1);
  void Done() { Add(-1); }
  // Blocks until the count is zero.
  void Wait();
  // As Wait, for at most `timeout`; true when the count reached zero.
  bool WaitFor(Duration timeout);
  int64_t Count() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t n_ = 0;
};

// A sleep that ends early when woken; for the loops of task engines that must
// stop or react at once. A Wake that comes while nobody sleeps is kept and ends
// the next sleep at once, so a wake-up between a check and the sleep is never
// lost. Stop makes this and every later sleep return at once.
class Sleeper {
 public:
  Sleeper() = default;
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  // Sleeps for d. True when the whole time passed, false when woken or stopped
  // (a pending wake-up is consumed). d <= 0 returns at once (false only when a
  // wake-up was pending or the sleeper is stopped).
  bool SleepFor(Duration d);
  // Ends the current sleep, or the next one when nobody sleeps now.
  void Wake();
  // Ends every sleep from now on.
  void Stop();
  bool Stopped() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
  bool stopped_ = false;
};

}  // namespace ephgate
