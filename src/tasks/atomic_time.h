#pragma once
// A point in time that one task writes and others read without a lock: kept as
// Unix nanoseconds in one atomic, read back in the local zone. The zero time
// stays the zero time.
#include <atomic>
#include <cstdint>
#include <limits>

#include "base/time.h"

namespace ephgate::tasks {

class AtomicTime {
 public:
  AtomicTime() = default;
  AtomicTime(const AtomicTime&) = delete;
  AtomicTime& operator=(const AtomicTime&) = delete;

  void Store(const Time& t) { ns_.store(t.IsZero() ? kZero : t.UnixNano(), std::memory_order_relaxed); }
  void StoreNow() { Store(Now()); }
  Time Load() const {
    const int64_t ns = ns_.load(std::memory_order_relaxed);
    if (ns == kZero) return Time();
    return Time::Unix(0, ns);
  }
  bool IsZero() const { return ns_.load(std::memory_order_relaxed) == kZero; }

 private:
  static constexpr int64_t kZero = std::numeric_limits<int64_t>::min();
  std::atomic<int64_t> ns_{kZero};
};

}  // namespace ephgate::tasks
