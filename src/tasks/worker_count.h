#pragma once
// WorkerCount: the running count of an elastic worker set (task pool, queue
// task, polling workers).
//
// A start counts the new worker first and takes the count back when it would
// pass the maximum, so the count never exceeds the maximum however many tasks
// ask for growth at once. An idle worker above the minimum ends itself only
// through TryLeaveAbove, a compare-and-swap that never takes the count below
// the minimum, so two idle workers deciding at the same moment cannot both go
// when only one is surplus.
#include <atomic>
#include <cstdint>
#include <functional>

#include "base/error.h"

namespace ephgate::tasks {

class WorkerCount {
 public:
  WorkerCount() = default;
  WorkerCount(const WorkerCount&) = delete;
  WorkerCount& operator=(const WorkerCount&) = delete;

  int32_t Load() const { return n_.load(); }

  // Counts one more worker; false (nothing counted) when that would pass max.
  bool TryJoin(int64_t max) {
    const int32_t n = n_.fetch_add(1) + 1;
    if (n > max) {
      n_.fetch_sub(1);
      return false;
    }
    return true;
  }

  // Counts a worker and starts it with start; false when the maximum is
  // reached or start reported an error (the count is then taken back).
  bool Start(int64_t max, const std::function<Error()>& start) {
    if (!TryJoin(max)) return false;
    if (start()) {
      Leave();
      return false;
    }
    return true;
  }

  // A worker ends.
  void Leave() { n_.fetch_sub(1); }

  // An idle worker asks to end: true (and counted out) only while more than
  // min workers run.
  bool TryLeaveAbove(int64_t min) {
    int32_t n = n_.load();
    while (n > min) {
      if (n_.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
  }

 private:
  std::atomic<int32_t> n_{0};
};

}  // namespace ephgate::tasks
