#pragma once
// First-in first-out queues of Any values on a DLinklist whose nodes come from
// the process-wide node pool.
//
// SyncQueue: unbounded, guarded by its own reader-writer lock; the queue of
// every task-engine group, of the queue task and of the logger's records.
// QueueMax: bounded and unlocked (its owner serialises every call); a push at
// the limit first drops the oldest value and reports it.
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <utility>

#include "base/any.h"
#include "utils/dlinklist.h"

namespace ephgate::utils {

class SyncQueue {
 public:
  SyncQueue();
  SyncQueue(const SyncQueue&) = delete;
  SyncQueue& operator=(const SyncQueue&) = delete;

  int32_t Count();
  void Push(Any v);
  // Removes the oldest value: (true, value), or (false, nil) when empty.
  std::pair<bool, Any> Pop();
  // The oldest value without removing it.
  std::pair<bool, Any> Peek();
  // Removes every value.
  void Reset();
  // Pops up to max values one at a time (each pop locks by itself) and calls
  // fn with each, until the queue is empty or fn returns false; the number of
  // values popped, the one on which fn returned false included.
  int PopTaskArgMaxFunc(int max, const std::function<bool(const Any& v)>& fn);
  // Calls fn with the values queued when the walk began, oldest first, until
  // fn returns false. A value whose remove flag fn sets is removed, but only
  // when that very entry is still queued. fn runs without the lock, so it may
  // push to or pop from this queue.
  void Range(const std::function<bool(int index, const Any& v, bool& remove)>& fn);

 private:
  std::shared_mutex lock_;
  std::shared_ptr<DLinklist> dlist_;
};

std::shared_ptr<SyncQueue> NewSyncQueue();

class QueueMax {
 public:
  using RemoveFunc = std::function<void(QueueMax& q, const Any& v)>;

  QueueMax();
  QueueMax(const QueueMax&) = delete;
  QueueMax& operator=(const QueueMax&) = delete;

  // Called with every value that leaves the queue: dropped at the limit,
  // popped, or removed during Range.
  RemoveFunc OnRemoveFunc;

  // Appends v; when the limit is 0 or more and reached, the oldest value is
  // dropped first (exactly one per push).
  void Push(Any v);
  std::pair<bool, Any> Pop();
  // The oldest value, not removed; the cursor goes to the first node.
  std::pair<bool, Any> Peek();
  // Cursor to the newest node and its value; nil when empty.
  Any FetchLast();
  // Cursor one node towards the oldest and its value; nil (cursor on the head
  // sentinel) when there is none.
  Any FetchPre();
  // Whether each of the newest n values matches its predecessor under
  // fn(older, newer), comparing from the newest pair backwards; false when
  // fewer than n values are queued or n <= 1.
  bool CheckMatchN(int n, const std::function<bool(const Any& older, const Any& newer)>& fn);
  // Visits the values oldest first; a value whose remove flag fn sets is
  // removed and reported to OnRemoveFunc; stops when fn returns false.
  void Range(const std::function<bool(int index, const Any& v, bool& remove)>& fn);
  // Every value, oldest first.
  AnyList PeekAll() const;
  AnyList PeekLast() const;
  int32_t Count() const;
  int64_t GetMaxQueueSize() const { return max_queue_size_; }
  // Sets the limit (negative: unbounded); values already queued stay.
  QueueMax& ConfigMaxQueueSize(int64_t n) {
    max_queue_size_ = n;
    return *this;
  }

 private:
  void removed(const DLinkNodePtr& node);

  std::shared_ptr<DLinklist> dlist_;
  int64_t max_queue_size_ = 0;
};

std::shared_ptr<QueueMax> NewQueueMax();

}  // namespace ephgate::utils
