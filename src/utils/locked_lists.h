#pragma once
// Lists guarded by their own reader-writer locks.
//
// SafeList: an ordered list of Any values with set-like helpers (the logger's
// attached writers). Elements compare by kind and value (objects by identity).
// SyncCycleList: a history of entries, each the argument list of one push,
// trimmed from the front to a maximum size, with a callback for every entry
// that leaves (debug traces, warning lists, change logs).
//
// No callback runs while a lock is held: walks copy under the read lock and
// call fn afterwards, OnRemoveEvent runs after the unlink.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "base/any.h"
#include "base/format.h"
#include "utils/dlinklist.h"

namespace ephgate::utils {

class SafeList {
 public:
  SafeList();
  SafeList(const SafeList&) = delete;
  SafeList& operator=(const SafeList&) = delete;

  void Add(Any v);
  // Removes the first element equal to v, keeping the order of the others.
  bool Remove(const Any& v);
  bool Exists(const Any& v);
  // Appends v unless an equal element is there; true when it appended.
  bool AddIfNoExists(Any v);
  void Clear();
  // Calls fn with each element in order (of a copy taken under the lock).
  void ForEach(const std::function<void(const Any& v)>& fn);
  // The same, until fn returns false.
  void Range(const std::function<bool(const Any& v)>& fn);
  int64_t Count();

 private:
  AnyList copy();

  std::shared_mutex lock_;
  AnyList list_;
};

std::shared_ptr<SafeList> NewSafeList();

class SyncCycleList {
 public:
  using RemoveEvent = std::function<void(const AnyList& args)>;

  SyncCycleList();
  SyncCycleList(const SyncCycleList&) = delete;
  SyncCycleList& operator=(const SyncCycleList&) = delete;

  // Called with the arguments of every entry that leaves the list. Set it
  // before the list is shared between threads.
  RemoveEvent OnRemoveEvent;

  int32_t Count();
  // Sets the maximum number of entries (0 or less: no trimming); nothing is
  // trimmed until the next Push.
  SyncCycleList& ConfigMaxSize(int32_t n) {
    max_size_.store(n, std::memory_order_relaxed);
    return *this;
  }
  int32_t MaxSize() const { return max_size_.load(std::memory_order_relaxed); }

  // Appends one entry holding the arguments, then trims the oldest entries.
  void PushList(AnyList args);
  template <class... A>
  void Push(const A&... args) {
    PushList(AnyList{Any(args)...});
  }
  // Pushes one text: the local time in square brackets, then the message.
  template <class... A>
  void LogMsg(std::string_view format, const A&... args) {
    logText(Sprintf(format, args...));
  }
  // The oldest entry, not removed; (false, empty) when there is none.
  std::pair<bool, AnyList> PeekFirst();
  // Removes the oldest entry and reports it to OnRemoveEvent.
  std::pair<bool, AnyList> RemoveFirst();
  // Calls fn with each entry, oldest (newest) first, of a copy taken under the
  // lock, until fn returns false; the number of calls.
  int Range(const std::function<bool(const AnyList& args)>& fn);
  int RangeDesc(const std::function<bool(const AnyList& args)>& fn);
  // Removes every entry (each reported); the number removed.
  int Clear();

 private:
  void logText(const std::string& msg);
  void checkTrim();
  std::vector<Any> copyEntries();

  std::shared_mutex lock_;
  std::shared_ptr<DLinklist> dlist_;
  std::atomic<int32_t> max_size_{1024};
};

std::shared_ptr<SyncCycleList> NewSyncCycleList();

}  // namespace ephgate::utils
